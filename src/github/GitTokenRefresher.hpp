#pragma once
// GitTokenRefresher: keeps an expiring GitHub token alive. While running, a check every 60 seconds
// (the first one 60 seconds after `start`) refreshes the stored token when it expires within 300
// seconds and has a refresh token. Those about to send the token ask too, whether or not the checks
// run: `freshToken` refreshes a token within that margin before it is sent, and `renewRefusedToken`
// refreshes once a token GitHub refused (a 401), for one more try.
//
// One refresh at a time: a check or a request that comes while one is under way waits for it (at most
// `refreshWaitLimit`; the OAuth client's own limits end it sooner) and takes its outcome instead of
// sending a refresh token of its own, and the record is read again before the refresh token goes
// out, so one that a refresh has spent is never sent. A refresh runs on the thread that asked first;
// the main thread never asks (it gets the stored record as it is). A refreshed record is stored only while
// the stored record still holds the refresh token that was sent, so a sign-out (or a rejected token deleted
// by Git) or a new sign-in during the request stays as it is. GitHub's new pair spends the refresh
// token sent, so a pair the keyring did not take (it refused the write, was locked, or did not
// answer) is held in memory; only a keyring that answers with no record (a sign-out) or with another
// refresh token (a new sign-in, a refresh stored elsewhere) shows the pair overtaken. While the
// keyring still holds the spent refresh token, the pair held stands for the stored record (requests
// get its access token, a refresh sends its refresh token, the spent one is never sent again), and
// each check offers it to the keyring again.
//
// Only GitHub's refusal of the grant (`refreshTokenRefused`) deletes the stored token, under the same
// condition. Any other failure (no network, a server error, a rate limit, a page that is not GitHub's
// answer) keeps it: a later check tries again, and the delegate hears of it once per run of such
// failures of one refresh token, as it does of a new pair the keyring did not take (the pair held is
// the stored token then, and `DidRefresh` follows once the keyring takes it). Requests do not send a
// refresh token that failed so within the last `requestPause`; the checks do.
//
// The delegate (held weakly) hears, on the thread that ran the refresh, only about refreshes that took
// effect and failures that met the stored token, never about those overtaken. A refresh token GitHub
// refused and the keyring kept is remembered (in memory only, one at a time): it is not sent again
// and its failure is reported once; a record stored since with another refresh token is checked
// afresh. Once the end of the process has begun (ProcessEnd), no refresh starts, and a refresh that
// fails then deletes nothing, remembers nothing and reports nothing: the end cut it off. A new pair
// GitHub has already sent is still stored and reported then, as an errand the end waits for.
// `start` and `stop` are callable from any thread.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "github/GitAuthManager.hpp"
#include "github/GitHubOAuthHTTPClient.hpp"
#include "github/GitTokenRefreshing.hpp"
#include "github/RefreshScheduler.hpp"
#include "platform/SerialQueue.hpp"

namespace pelko {

class GitTokenRefresher final : public GitTokenRefreshing,
                                public std::enable_shared_from_this<GitTokenRefresher> {
  public:
    static constexpr std::chrono::seconds checkInterval{60};
    static constexpr std::int64_t refreshMarginSeconds = 300;
    static constexpr std::int64_t requestPauseSeconds = 10;
    // Beyond the OAuth client's own limit for one exchange.
    static constexpr std::chrono::seconds refreshWaitLimit{150};

    static std::shared_ptr<GitTokenRefresher> create(std::shared_ptr<GitAuthManager> authManager,
                                                     std::shared_ptr<GitHubOAuthHTTPClient> client,
                                                     std::shared_ptr<RefreshScheduler> scheduler,
                                                     OAuthTokenRecord::Clock clock = Date::now);

    void setDelegate(std::weak_ptr<GitTokenRefresherDelegate> delegate) override;
    void start();
    void stop() override;
    bool isRunning() const { return running_; }
    // One check, on the calling thread.
    void evaluateRefresh();
    // For the application's end, before it begins: a pair GitHub sent that the keyring has not taken
    // yet is offered to the keyring once more, on `queue` (behind a refresh still running there), as an
    // errand, so a keyring that opened since the last check keeps the pair instead of the spent token.
    void storeHeldPairBeforeTheEnd(SerialQueue& queue);

    // The record to send, given the one just read from the keyring: that one, unless it expires within
    // the margin and can be refreshed; then the record the refresh stored, or what is stored after a
    // refresh that did not take effect (nothing when GitHub refused the grant).
    std::optional<OAuthTokenRecord> freshToken(const OAuthTokenRecord& stored);
    // See GitAuthProviding.
    GitAuthProviding::RefusedTokenRenewal renewRefusedToken(const std::string& accessToken);

  private:
    enum class Ending { refreshed, kept, refused, overtaken, unfinished };
    struct Outcome {
        Ending ending = Ending::unfinished;
        std::optional<OAuthTokenRecord> record;  // the record stored or held, when refreshed
    };
    struct Flight;

    GitTokenRefresher(std::shared_ptr<GitAuthManager> authManager,
                      std::shared_ptr<GitHubOAuthHTTPClient> client,
                      std::shared_ptr<RefreshScheduler> scheduler, OAuthTokenRecord::Clock clock);
    std::shared_ptr<GitTokenRefresherDelegate> delegate() const;

    bool expiresWithinMargin(const OAuthTokenRecord& record) const;
    // The record in effect, given the one read from the keyring: the pair held for it, if any.
    std::optional<OAuthTokenRecord> inEffect(std::optional<OAuthTokenRecord> stored);
    void hold(const OAuthTokenRecord& pair, const std::string& storedRefreshToken);
    // The keyring took `record`: nothing is held for it, no failure runs, and the delegate hears of it.
    void keyringTook(const OAuthTokenRecord& record);
    // Not one GitHub refused whose record the keyring kept; seeing another one forgets that one.
    bool maySend(const std::string& refreshToken);
    bool pausedAfterFailure(const std::string& refreshToken) const;
    // Refreshes `record`, or waits for the refresh under way and takes its outcome.
    Outcome refresh(const OAuthTokenRecord& record);
    Outcome exchange(const OAuthTokenRecord& seen);
    Ending keep(const std::string& sentRefreshToken, const std::string& storedRefreshToken,
                const std::string& failure);
    // Reports a failure that kept the token, once per run of failures while the keyring holds
    // `refreshToken`.
    void noteFailure(const std::string& refreshToken, const std::string& failure);

    std::shared_ptr<GitAuthManager> authManager_;
    std::shared_ptr<GitHubOAuthHTTPClient> client_;
    std::shared_ptr<RefreshScheduler> scheduler_;
    OAuthTokenRecord::Clock clock_;
    std::atomic<bool> running_{false};
    std::mutex startLock_;
    mutable std::mutex delegateLock_;
    std::weak_ptr<GitTokenRefresherDelegate> delegate_;

    std::mutex flightLock_;
    std::condition_variable flightEnded_;
    std::shared_ptr<Flight> flight_;  // the refresh under way

    mutable std::mutex stateLock_;
    // The refresh token of the last refusal whose record the keyring kept; empty when none.
    std::string deadRefreshToken_;
    // The refresh token the keyring held at the failures that kept the token, since the last success,
    // and the last failure's time; empty when none.
    std::string failingRefreshToken_;
    Date lastFailureAt_;
    // A pair GitHub sent that the keyring did not take, and the spent refresh token the keyring
    // holds instead; none when empty.
    std::optional<OAuthTokenRecord> unstored_;
    std::string unstoredReplaces_;
    // The access token a refusal's refresh gave: refused in its turn, it is not refreshed again.
    std::string renewedAfterRefusal_;
};

}  // namespace pelko
