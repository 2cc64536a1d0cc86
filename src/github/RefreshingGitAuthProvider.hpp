#pragma once
// RefreshingGitAuthProvider: the stored GitHub token for those who send it to GitHub (the Git service,
// the dashboard's languages). Reads and deletions are the token manager's, each going to the keyring;
// with a token refresher attached (GitHub sign-in configured), `loadToken` hands out a record that
// expires within the refresh margin only after refreshing it, and `renewRefusedToken` refreshes a
// token GitHub refused once, for one more try (GitTokenRefresher: one refresh at a time, for all who
// wait). Callable from any thread; a call on the main thread never waits for a refresh. Holds the
// refresher weakly: it never outlives its owners because of this provider.
#include <memory>
#include <mutex>

#include "github/GitAuthManager.hpp"

namespace pelko {

class GitTokenRefresher;

class RefreshingGitAuthProvider final : public GitAuthProviding {
  public:
    explicit RefreshingGitAuthProvider(std::shared_ptr<GitAuthManager> authManager);

    // From now on records are refreshed through `refresher`.
    void attach(const std::shared_ptr<GitTokenRefresher>& refresher);

    bool hasToken() const override;
    std::optional<OAuthTokenRecord> loadToken() const override;
    bool deleteToken() override;
    bool deleteTokenIfCurrent(const std::string& accessToken) override;
    RefusedTokenRenewal renewRefusedToken(const std::string& accessToken) override;

  private:
    std::shared_ptr<GitTokenRefresher> refresher() const;

    std::shared_ptr<GitAuthManager> authManager_;
    mutable std::mutex refresherLock_;
    std::weak_ptr<GitTokenRefresher> refresher_;
};

}  // namespace pelko
