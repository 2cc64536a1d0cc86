/*
 * Runs GitHub's browser sign-in with PKCE (Proof Key for Code Exchange). startAuthorization makes
 * a random state and code verifier, keeps them under lock_, builds the authorize URL and opens a
 * session window that reports to sessionDidEnd. A callback URL from that session goes to
 * handleCallback on a serial queue. handleCallback checks the state, exchanges the code for a
 * token record, adds the account fields if the user lookup answers, saves the record and starts or
 * stops the refresher. attempt_ ties each session's completion to the latest start, and failures
 * reach the delegate as text.
 */
#include "github/GitHubOAuthCoordinator.hpp"

#include <glib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "github/GitHubOAuthCoordinatorError.hpp"
#include "github/UrlEncoding.hpp"
#include "platform/Base64.hpp"
#include "platform/Uuid.hpp"

namespace pelko {
namespace {

using Error = GitHubOAuthCoordinatorError;

// The redirect address's scheme as the session's callback scheme ("pelko" of "pelko://oauth/callback");
// nothing when it has none, or when it is one the web view loads itself: a session that waited for
// "https" would take GitHub's own pages for the callback.
std::optional<std::string> callbackSchemeOf(const std::string& address) {
    size_t colon = address.find(':');
    if (colon == 0 || colon == std::string::npos || !g_ascii_isalpha(address[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string scheme = address.substr(0, colon);
    // Lowercased so that "HTTPS:" also meets the built-in list below, and the session gets one
    // spelling of the scheme.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return g_ascii_tolower(c); });
    for (const char* builtIn : {"http", "https", "file", "about", "data", "blob", "javascript"})
        if (scheme == builtIn) return std::nullopt;
    return scheme;
}

// The first query item of that name: nothing when absent, an empty optional value for "name" alone.
std::optional<std::optional<std::string>> queryItem(const std::string& url, const std::string& name) {
    // The query runs from the first '?' to the next '#': in "x?a&state=s#f" the items are "a" (no
    // '=', so its name is "a") and "state=s", which returns the decoded "s".
    size_t question = url.find('?');
    if (question == std::string::npos) return std::nullopt;
    size_t end = url.find('#', question);
    std::string query =
        url.substr(question + 1, end == std::string::npos ? std::string::npos : end - question - 1);
    size_t position = 0;
    // The `<=` still checks the empty item after a trailing '&'; the loop leaves through the break
    // once no '&' is left.
    while (position <= query.size()) {
        size_t amp = query.find('&', position);
        std::string item =
            query.substr(position, amp == std::string::npos ? std::string::npos : amp - position);
        size_t equals = item.find('=');
        if (urlencoding::decode(item.substr(0, equals)) == name) {
            if (equals == std::string::npos) return std::optional<std::string>();
            return std::optional<std::string>(urlencoding::decode(item.substr(equals + 1)));
        }
        if (amp == std::string::npos) break;
        position = amp + 1;
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    // Single spaces between the items and none at the ends: {"repo","user"} gives "repo user".
    for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

}  // namespace

std::shared_ptr<GitHubOAuthCoordinator> GitHubOAuthCoordinator::create(
    Configuration configuration, GitHubEndpoints endpoints, std::shared_ptr<GitAuthManager> authManager,
    std::shared_ptr<GitHubOAuthHTTPClient> httpClient, std::shared_ptr<GitTokenRefresher> tokenRefresher,
    std::shared_ptr<OAuthSessionFactory> sessionFactory, OAuthTokenRecord::Clock clock) {
    // Always handed out as a shared_ptr, since weak_from_this in startAuthorization and
    // sessionDidEnd needs shared ownership.
    return std::shared_ptr<GitHubOAuthCoordinator>(new GitHubOAuthCoordinator(
        std::move(configuration), std::move(endpoints), std::move(authManager), std::move(httpClient),
        std::move(tokenRefresher), std::move(sessionFactory), std::move(clock)));
}

GitHubOAuthCoordinator::GitHubOAuthCoordinator(Configuration configuration, GitHubEndpoints endpoints,
                                               std::shared_ptr<GitAuthManager> authManager,
                                               std::shared_ptr<GitHubOAuthHTTPClient> httpClient,
                                               std::shared_ptr<GitTokenRefresher> tokenRefresher,
                                               std::shared_ptr<OAuthSessionFactory> sessionFactory,
                                               OAuthTokenRecord::Clock clock)
    : configuration_(std::move(configuration)),
      endpoints_(std::move(endpoints)),
      authManager_(std::move(authManager)),
      httpClient_(std::move(httpClient)),
      tokenRefresher_(std::move(tokenRefresher)),
      sessionFactory_(std::move(sessionFactory)),
      clock_(std::move(clock)),
      callbackQueue_(std::make_shared<SerialQueue>("app.pelko.oauth-signin")) {}

void GitHubOAuthCoordinator::setDelegate(std::weak_ptr<GitHubOAuthCoordinatorDelegate> delegate) {
    // lock_ guards delegate_ because the queued callback reads it while setDelegate may run on
    // another thread.
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<GitHubOAuthCoordinatorDelegate> GitHubOAuthCoordinator::delegate() const {
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

void GitHubOAuthCoordinator::reportFailure(const std::string& description) {
    // The delegate is held weakly: once it is gone, the failure text is dropped.
    if (auto target = delegate()) target->gitHubOAuthCoordinatorDidFail(*this, description);
}

// Reports first, then throws, so the caller never gets past this call.
void GitHubOAuthCoordinator::fail(GitHubOAuthCoordinatorError::Code code) {
    GitHubOAuthCoordinatorError error(code);
    reportFailure(error.what());
    throw error;
}

std::string GitHubOAuthCoordinator::randomCodeVerifier() {
    std::array<std::uint8_t, 32> bytes{};
    // A failing random source throws instead of giving a verifier that could be guessed.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("secure random bytes unavailable");
    return base64::encodeUrl(bytes);
}

std::string GitHubOAuthCoordinator::codeChallengeS256(const std::string& verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // The challenge is the unpadded-or-not base64url form from base64::encodeUrl of SHA-256 over
    // the verifier's own characters, which is what "S256" below announces.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64::encodeUrl(digest);
}

// Keeps the first of each scope and drops empty ones, then adds offline_access when absent:
// {"repo","","repo"} gives {"repo","offline_access"}.
std::vector<std::string> GitHubOAuthCoordinator::normalizeScopes(const std::vector<std::string>& scopes) {
    std::vector<std::string> normalized;
    for (const auto& scope : scopes) {
        if (scope.empty() || std::find(normalized.begin(), normalized.end(), scope) != normalized.end())
            continue;
        normalized.push_back(scope);
    }
    if (std::find(normalized.begin(), normalized.end(), "offline_access") == normalized.end())
        normalized.push_back("offline_access");
    return normalized;
}

void GitHubOAuthCoordinator::startAuthorization(Initiator) {
    // One window at a time: the previous attempt's window closes and its completion is ignored.
    ++attempt_;
    if (auto previous = std::exchange(currentSession_, nullptr)) previous->cancel();

    std::string state = Uuid::random().string();
    std::string verifier;
    try {
        verifier = randomCodeVerifier();
    } catch (const std::exception& error) {
        reportFailure(error.what());
        return;
    }
    {
        std::lock_guard lock(lock_);
        // Stored before the URL is built; the new values replace any earlier pending ones, so a
        // late callback of an earlier window fails the state check.
        pendingState_ = state;
        pendingCodeVerifier_ = verifier;
    }

    auto callbackScheme = callbackSchemeOf(configuration_.redirectURI);
    // oauthBase must start with "http"; either failure opens no window, though the pending state
    // stays stored.
    if (!callbackScheme || endpoints_.oauthBase.rfind("http", 0) != 0) {
        reportFailure(Error(Error::Code::invalidRedirect).what());
        return;
    }
    std::string url =
        endpoints_.authorizeURL() + "?client_id=" + urlencoding::encode(configuration_.clientID) +
        "&redirect_uri=" + urlencoding::encode(configuration_.redirectURI) +
        "&scope=" + urlencoding::encode(joined(normalizeScopes(configuration_.scopes))) +
        "&state=" + urlencoding::encode(state) +
        "&code_challenge=" + urlencoding::encode(codeChallengeS256(verifier)) + "&code_challenge_method=S256";

    // The completion holds only a weak pointer and this attempt's number, so it keeps nothing
    // alive and cannot be taken for a later attempt.
    auto session = sessionFactory_->makeSession(
        url, *callbackScheme,
        [weak = weak_from_this(), attempt = attempt_](const OAuthSessionOutcome& outcome) {
            if (auto self = weak.lock()) self->sessionDidEnd(attempt, outcome);
        });
    // Kept before start so that the next startAuthorization can cancel this window.
    currentSession_ = session;
    session->start();
}

void GitHubOAuthCoordinator::sessionDidEnd(std::uint64_t attempt, const OAuthSessionOutcome& outcome) {
    // A stale attempt returns here without touching currentSession_, which belongs to the newer
    // window.
    if (attempt != attempt_) return;
    currentSession_.reset();
    if (!outcome.callbackURL) {
        // No callback URL: the session's own error text, or invalidRedirect when it gave none.
        reportFailure(outcome.error ? outcome.error->what() : Error(Error::Code::invalidRedirect).what());
        return;
    }
    // The URL is copied into the task; exceptions end here because handleCallback has reported
    // them already.
    callbackQueue_->async([weak = weak_from_this(), url = *outcome.callbackURL] {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->handleCallback(url);
        } catch (const std::exception&) {
            // handleCallback has already told the delegate.
        }
    });
}

OAuthTokenRecord GitHubOAuthCoordinator::handleCallback(const std::string& url) {
    std::string expectedState;
    std::string verifier;
    bool pending;
    {
        std::lock_guard lock(lock_);
        // Copied under the lock, then used without it, so the HTTP calls below never hold lock_.
        pending = pendingState_ && pendingCodeVerifier_;
        if (pending) {
            expectedState = *pendingState_;
            verifier = *pendingCodeVerifier_;
        }
    }
    if (!pending) fail(Error::Code::missingState);
    // Clears only while the pending state is still this callback's, so values of a sign-in started
    // meanwhile survive.
    auto clearPendingIfStill = [&] {
        std::lock_guard lock(lock_);
        if (pendingState_ == expectedState) {
            pendingState_.reset();
            pendingCodeVerifier_.reset();
        }
    };

    auto state = queryItem(url, "state");
    // Both a missing "state" and a bare "state" without '=' fail here, with the pending values
    // left in place.
    if (!state || !*state) fail(Error::Code::missingState);
    if (**state != expectedState) {
        clearPendingIfStill();
        fail(Error::Code::stateMismatch);
    }
    auto code = queryItem(url, "code");
    // GitHub's Cancel button lands here (error=access_denied): the page must hear of it.
    if (!code || !*code) fail(Error::Code::missingCode);

    OAuthTokenRecord record;
    try {
        // The code goes out with the stored verifier; a failed exchange or an unreadable answer is
        // reported and rethrown, and pending stays.
        record = OAuthTokenRecord::fromResponse(httpClient_->exchangeCode(**code, verifier), clock_);
    } catch (const std::exception& error) {
        reportFailure(error.what());
        throw;
    }
    try {
        GitHubUser user = httpClient_->fetchUser(record.accessToken);
        record.accountLogin = user.login;
        record.accountAvatarURL = user.avatarURL;
    } catch (const std::exception&) {
        // Sign-in goes on without the account fields.
    }
    try {
        // A failed save is reported and rethrown, so neither the refresher nor the completion
        // hears of an unsaved record.
        authManager_->saveToken(record);
    } catch (const std::exception& error) {
        reportFailure(error.what());
        throw;
    }

    // The refresher runs only for a record with a refresh token; otherwise any running checks
    // stop.
    if (!record.refreshToken.empty())
        tokenRefresher_->start();
    else
        tokenRefresher_->stop();
    // The delegate hears of success before the pending values are cleared.
    if (auto target = delegate()) target->gitHubOAuthCoordinatorDidComplete(*this, record);
    clearPendingIfStill();
    return record;
}

}  // namespace pelko
