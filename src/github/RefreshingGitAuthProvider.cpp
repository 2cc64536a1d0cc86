/*
 * Hands token reads and deletions straight to the GitAuthManager, but passes each stored record
 * through the attached refresher, while it still exists, so that one close to expiry comes back
 * refreshed. The refresher is held weakly under `refresherLock_`, so `attach` and calls from other
 * threads may overlap.
 */
#include "github/RefreshingGitAuthProvider.hpp"

#include "github/GitTokenRefresher.hpp"

namespace pelko {

RefreshingGitAuthProvider::RefreshingGitAuthProvider(std::shared_ptr<GitAuthManager> authManager)
    : authManager_(std::move(authManager)) {}

void RefreshingGitAuthProvider::attach(const std::shared_ptr<GitTokenRefresher>& refresher) {
    std::lock_guard lock(refresherLock_);
    refresher_ = refresher;
}

std::shared_ptr<GitTokenRefresher> RefreshingGitAuthProvider::refresher() const {
    std::lock_guard lock(refresherLock_);
    // Empty once the refresher is gone; callers then fall back to the stored record, or to a
    // default renewal.
    return refresher_.lock();
}

bool RefreshingGitAuthProvider::hasToken() const {
    return authManager_->hasToken();
}

std::optional<OAuthTokenRecord> RefreshingGitAuthProvider::loadToken() const {
    auto stored = authManager_->loadToken();
    // No stored token: there is nothing to refresh, so the refresher is not asked.
    if (!stored) return stored;
    if (auto target = refresher()) return target->freshToken(*stored);
    return stored;
}

bool RefreshingGitAuthProvider::deleteToken() {
    return authManager_->deleteToken();
}

bool RefreshingGitAuthProvider::deleteTokenIfCurrent(const std::string& accessToken) {
    return authManager_->deleteTokenIfCurrent(accessToken);
}

GitAuthProviding::RefusedTokenRenewal RefreshingGitAuthProvider::renewRefusedToken(
    const std::string& accessToken) {
    if (auto target = refresher()) return target->renewRefusedToken(accessToken);
    // With no live refresher, a default-constructed renewal is returned.
    return RefusedTokenRenewal{};
}

}  // namespace pelko
