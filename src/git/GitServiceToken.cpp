// GitService: the GitHub token of authenticated runs, whether GitHub refused it, and what a refusal
// does to the sign-in.
#include "git/GitOutputText.hpp"
#include "git/GitService.hpp"

namespace pelko {

bool GitService::ensureAuthenticated(const std::string& operation, bool suppressError) {
    if (authProvider_ && authProvider_->hasToken() && authProvider_->loadToken()) return true;
    if (!suppressError) {
        std::string message = operation + " を実行するには GitHub にサインインしてください";
        send([&](GitServiceEventSink& sink) { sink.gitServiceDidFail(message); });
    }
    return false;
}

bool GitService::addsHeadersOfItsOwn(const ProjectMetadata& project) {
    auto result = runGit({"config", "--get-regexp", R"(^http\..*extraheader$)"}, project, false, true);
    return result.ok() && !GitOutputText::trim(result.value()).empty();
}

bool GitService::isAuthenticationFailure(const GitCredentialRun& run, const ProjectMetadata& project) {
    // git erases the credential it was given only after the server's 401, and every URL of an
    // authenticated run is GitHub's, so the refusal is GitHub's; what a hook or a commit prints is
    // never looked at.
    return credentialBroker_->wasRefused(run) && !addsHeadersOfItsOwn(project);
}

std::optional<GitOAuthAccountPayload> GitService::accountPayload(
    const std::optional<OAuthTokenRecord>& record) {
    if (!record || !record->accountLogin) return std::nullopt;
    return GitOAuthAccountPayload{*record->accountLogin, record->accountAvatarURL};
}

std::optional<OAuthTokenRecord> GitService::tokenAfterRefusal(const std::string& accessToken) {
    auto renewal = authProvider_->renewRefusedToken(accessToken);
    if (renewal.retryWith) return renewal.retryWith;
    if (renewal.revoke) revokeRejectedToken(accessToken);
    return std::nullopt;
}

void GitService::revokeRejectedToken(const std::string& accessToken) {
    // Only the refused token goes: one stored meanwhile (a refresh, a new sign-in) stays. The check
    // and the deletion are one step of the token store.
    auto current = authProvider_->loadToken();
    if (!authProvider_->deleteTokenIfCurrent(accessToken)) return;
    GitOAuthStatusPayload status;
    status.status = "disconnected";
    if (current && current->accessToken == accessToken) status.account = accountPayload(current);
    status.reason = "tokenInvalid";
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidUpdateOAuthStatus(status); });
}

}  // namespace pelko
