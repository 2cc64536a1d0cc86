#include "bridge/SignInMessages.hpp"

#include <time.h>

#include "bridge/BridgeContext.hpp"
#include "bridge/GitOAuthErrorPayload.hpp"
#include "bridge/WebBridge.hpp"
#include "github/GitAuthManager.hpp"
#include "github/GitOAuthStatusPayload.hpp"
#include "platform/ProcessEnd.hpp"

namespace pelko {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) result += separator;
        result += parts[i];
    }
    return result;
}

// The description of a delete the keyring refused, as the token manager and the refresher report it.
std::string keychainDeleteFailure() {
    return GitAuthManagerError(GitAuthManagerError::Code::keychainDeleteFailed).what();
}

BridgeEvent errorEvent(const std::string& description) {
    return BridgeEvent{"github/oauth/error", GitOAuthErrorPayload{description, true}.toJson()};
}

std::optional<std::string> loginOf(const std::optional<OAuthTokenRecord>& record) {
    return record ? record->accountLogin : std::nullopt;
}

void send(BridgeContext& context, const std::vector<BridgeEvent>& events) {
    for (const auto& event : events) context.dispatchEvent(event.type, event.payload);
}

// Every security line takes one path: it is queued on the keyring queue as its event is reported and
// stamped then, so that lines keep the order of the reports and their place among the keyring's reads
// and deletions; the logger's own queue keeps that order. Called on the keyring queue.
void logTo(const std::shared_ptr<SecurityEventLogging>& logger, SecurityEventAction action,
           const std::optional<std::string>& login,
           const std::optional<SecurityEventLogging::Metadata>& metadata, const Date& reportedAt) {
    if (logger) logger->log(action, login, metadata, reportedAt);
}

// A line whose account is known as it is reported. It is an errand from now on, so the end of the
// process waits for it.
void logInKeyringOrder(const BridgeContext& context, SecurityEventAction action,
                       const std::optional<std::string>& login,
                       const std::optional<SecurityEventLogging::Metadata>& metadata) {
    if (!context.securityLogger) return;
    context.keyringQueue->async([logger = context.securityLogger, action, login, metadata,
                                 reportedAt = Date::now(), errand = std::make_shared<ProcessEnd::Errand>()] {
        logTo(logger, action, login, metadata, reportedAt);
    });
}

// A security log line that names the stored token's account, stamped as it is reported.
struct StoredAccountLine {
    SecurityEventAction action;
    SecurityEventLogging::Metadata metadata;
    Date reportedAt = Date::now();
};

// A failure that was reported, from any thread: an errand until written, whose read of the stored
// account the end lets through within its grace. A read the grace no longer let through names no
// account: no line then.
void logFailureInKeyringOrder(const BridgeContext& context, StoredAccountLine line) {
    if (!context.securityLogger) return;
    if (!context.authManager) {
        logInKeyringOrder(context, line.action, std::nullopt, line.metadata);
        return;
    }
    context.keyringQueue->async([auth = context.authManager, logger = context.securityLogger,
                                 line = std::move(line), errand = std::make_shared<ProcessEnd::Errand>()] {
        const auto record = errand->run([&] { return auth->loadToken(); });
        if (record || ProcessEnd::errandTimeLeft() > std::chrono::milliseconds(0))
            logTo(logger, line.action, loginOf(record), line.metadata, line.reportedAt);
    });
}

// Reads the stored token on the keyring queue, writes `line` there with its account, and hands the
// token to `finish` on the main queue; without a token store there is nothing to read, and both run
// at once. A read the end of the process cut off found nothing, which names no account: no line then.
void withStoredToken(
    BridgeContext& context, std::optional<StoredAccountLine> line,
    std::function<std::vector<BridgeEvent>(BridgeContext&, const std::optional<OAuthTokenRecord>&)> finish) {
    if (!context.authManager) {
        if (line) logInKeyringOrder(context, line->action, std::nullopt, line->metadata);
        send(context, finish(context, std::nullopt));
        return;
    }
    context.onKeyringQueue([auth = context.authManager, logger = context.securityLogger,
                            line = std::move(line), finish = std::move(finish)] {
        auto record = auth->loadToken();
        if (line && (record || !ProcessEnd::hasBegun()))
            logTo(logger, line->action, loginOf(record), line->metadata, line->reportedAt);
        return BridgeContext::KeyringFinish(
            [record, finish](BridgeContext& self) { return finish(self, record); });
    });
}

// The line of a sign-out, written where the deletion was asked, so that it is on record even when the
// end of the process has begun meanwhile and the main queue runs no more. A deletion that failed once
// the errands' grace was over was cut off by the end, not refused by the keyring: nothing was done,
// and nothing is written.
void recordLogout(const std::shared_ptr<SecurityEventLogging>& logger,
                  const std::optional<OAuthTokenRecord>& before, bool deleted, const Date& reportedAt) {
    if (deleted) {
        logTo(logger, SecurityEventAction::oauthLogout, loginOf(before), std::nullopt, reportedAt);
    } else if (ProcessEnd::errandTimeLeft() > std::chrono::milliseconds(0)) {
        logTo(logger, SecurityEventAction::oauthLogout, loginOf(before),
              SecurityEventLogging::Metadata{{"error", keychainDeleteFailure()}}, reportedAt);
    }
}

// A token the keyring kept (a locked item) is still signed in: the page is told the status it had and
// an error, never "disconnected".
std::vector<BridgeEvent> finishLogout(BridgeContext& self, bool deleted,
                                      const std::optional<OAuthTokenRecord>& after) {
    if (!deleted) {
        std::vector<BridgeEvent> events;
        if (after) events.push_back(SignInMessages::statusEvent(after, false, std::nullopt));
        events.push_back(errorEvent(keychainDeleteFailure()));
        return events;
    }
    if (self.tokenRefresher) self.tokenRefresher->stop();
    return {SignInMessages::statusEvent(after, false, "userLogout")};
}

// The status and error of a failed refresh, from a later turn of the main queue. A token that was
// kept is still signed in, even when it cannot be read (a locked item): never "disconnected" for it.
void reportRefreshFailure(BridgeContext& bridgeContext, const std::string& errorDescription, bool tokenKept) {
    bridgeContext.runOnMainLater([errorDescription, tokenKept](BridgeContext& context) {
        withStoredToken(
            context, std::nullopt,
            [errorDescription, tokenKept](BridgeContext&, const std::optional<OAuthTokenRecord>& stored) {
                std::vector<BridgeEvent> events;
                if (stored || !tokenKept)
                    events.push_back(SignInMessages::statusEvent(stored, false, "refreshFailed"));
                events.push_back(errorEvent(errorDescription));
                return events;
            });
    });
}

void logout(BridgeContext& context) {
    if (!context.authManager) {
        logInKeyringOrder(context, SecurityEventAction::oauthLogout, std::nullopt, std::nullopt);
        send(context, finishLogout(context, true, std::nullopt));
        return;
    }
    // Asked for before the end began, the sign-out is done even if the end begins meanwhile: left
    // undone, the next start would be signed in again.
    context.onKeyringQueue(
        [auth = context.authManager, logger = context.securityLogger, reportedAt = Date::now()] {
            auto before = auth->loadToken();
            bool deleted = auth->deleteToken();
            auto after = auth->loadToken();
            recordLogout(logger, before, deleted, reportedAt);
            return BridgeContext::KeyringFinish(
                [deleted, after](BridgeContext& self) { return finishLogout(self, deleted, after); });
        },
        BridgeContext::AtTheEnd::kept);
}

}  // namespace

bool SignInMessages::isNonExpiring(const Date& date) {
    if (date == Date::distantFuture()) return true;
    time_t seconds = static_cast<time_t>(date.seconds());
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return false;
    return local.tm_year + 1900 > 2099;
}

BridgeEvent SignInMessages::statusEvent(const std::optional<OAuthTokenRecord>& record, bool refreshed,
                                        const std::optional<std::string>& reason) {
    GitOAuthStatusPayload payload;
    if (record) {
        payload.status = "connected";
        if (record->accountLogin)
            payload.account = GitOAuthAccountPayload{*record->accountLogin, record->accountAvatarURL};
        if (!isNonExpiring(record->expiresAt)) payload.expiresAt = record->expiresAt.isoMilliseconds();
        if (refreshed) payload.refreshed = true;
    } else {
        payload.status = "disconnected";
    }
    payload.reason = reason;
    return BridgeEvent{"github/oauth/status", payload.toJson()};
}

void SignInMessages::dispatchStoredStatus(BridgeContext& context) {
    withStoredToken(context, std::nullopt, [](BridgeContext&, const std::optional<OAuthTokenRecord>& record) {
        return std::vector<BridgeEvent>{statusEvent(record, false, std::nullopt)};
    });
}

void SignInMessages::handle(BridgeContext& context, const std::string& type, const Json*) {
    if (type == "github/oauth/start") {
        // The log line needs the stored account; the coordinator does not wait for it.
        if (context.securityLogger) {
            withStoredToken(context,
                            StoredAccountLine{SecurityEventAction::oauthStart, {{"initiator", "user"}}},
                            [](BridgeContext&, const std::optional<OAuthTokenRecord>&) {
                                return std::vector<BridgeEvent>{};
                            });
        }
        // Always a later turn of the main queue, so the page's message handling has finished first.
        context.runOnMainLater([](BridgeContext& self) {
            if (self.oauthCoordinator) {
                self.oauthCoordinator->startAuthorization(GitHubOAuthCoordinating::Initiator::user);
            }
        });
    } else if (type == "github/oauth/logout") {
        logout(context);
    } else if (type == "github/oauth/requestStatus") {
        dispatchStoredStatus(context);
    }
}

// ---------------------------------------------------------------------------------------------------
// Reports of the sign-in coordinator and the token refresher (any thread). Each is put on record as it
// is reported, on the keyring queue, so that a failure and a success keep their order and the line is
// written even when the end of the process has begun and the main queue runs no more; a failure's line
// names the stored account, read first. The events follow from a later turn of the main queue.

void WebBridge::gitHubOAuthCoordinatorDidComplete(GitHubOAuthCoordinating&, const OAuthTokenRecord& record) {
    logInKeyringOrder(*context_, SecurityEventAction::oauthSuccess, record.accountLogin,
                      SecurityEventLogging::Metadata{{"expiresAt", record.expiresAt.isoMilliseconds()},
                                                     {"scopes", joined(record.scope, " ")}});
    context_->runOnMainLater([](BridgeContext& context) {
        withStoredToken(
            context, std::nullopt, [](BridgeContext&, const std::optional<OAuthTokenRecord>& stored) {
                return std::vector<BridgeEvent>{SignInMessages::statusEvent(stored, false, std::nullopt)};
            });
    });
}

void WebBridge::gitHubOAuthCoordinatorDidFail(GitHubOAuthCoordinating&, const std::string& errorDescription) {
    // Once the end has begun, a sign-in that fails was cut off by it: nothing was done, nothing to record.
    if (!ProcessEnd::hasBegun()) {
        logFailureInKeyringOrder(
            *context_, StoredAccountLine{SecurityEventAction::oauthFailure, {{"error", errorDescription}}});
    }
    context_->runOnMainLater([errorDescription](BridgeContext& context) {
        withStoredToken(context, std::nullopt,
                        [errorDescription](BridgeContext&, const std::optional<OAuthTokenRecord>&) {
                            return std::vector<BridgeEvent>{errorEvent(errorDescription)};
                        });
    });
}

void WebBridge::gitTokenRefresherDidRefresh(GitTokenRefreshing&, const OAuthTokenRecord& record) {
    logInKeyringOrder(*context_, SecurityEventAction::oauthRefreshSuccess, record.accountLogin,
                      SecurityEventLogging::Metadata{{"expiresAt", record.expiresAt.isoMilliseconds()}});
    context_->runOnMainLater([](BridgeContext& context) {
        withStoredToken(
            context, std::nullopt, [](BridgeContext&, const std::optional<OAuthTokenRecord>& stored) {
                return std::vector<BridgeEvent>{SignInMessages::statusEvent(stored, true, std::nullopt)};
            });
    });
}

void WebBridge::gitTokenRefresherDidFail(GitTokenRefreshing&, const std::string& errorDescription) {
    logFailureInKeyringOrder(*context_, StoredAccountLine{SecurityEventAction::oauthRefreshFailure,
                                                          {{"error", errorDescription}}});
    reportRefreshFailure(*context_, errorDescription, errorDescription == keychainDeleteFailure());
}

// A failure that said nothing about the grant: the token stays, and the line says so.
void WebBridge::gitTokenRefresherDidFailKeepingToken(GitTokenRefreshing&,
                                                     const std::string& errorDescription) {
    logFailureInKeyringOrder(*context_, StoredAccountLine{SecurityEventAction::oauthRefreshFailure,
                                                          {{"error", errorDescription}, {"token", "kept"}}});
    reportRefreshFailure(*context_, errorDescription, true);
}

void WebBridge::gitServiceDidUpdateOAuthStatus(const GitOAuthStatusPayload& payload) {
    if (payload.status == "disconnected" && payload.reason == "tokenInvalid") {
        logInKeyringOrder(*context_, SecurityEventAction::oauthTokenInvalid,
                          payload.account ? std::optional<std::string>(payload.account->login) : std::nullopt,
                          SecurityEventLogging::Metadata{{"reason", *payload.reason}});
    }
    dispatchEvent("github/oauth/status", payload.toJson());
}

}  // namespace pelko
