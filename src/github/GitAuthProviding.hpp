#pragma once
// GitAuthProviding: the stored GitHub token, read from and deleted in the keychain.
//
// Every call goes to the keychain (there is no in-memory copy) and is synchronous; callable from any
// thread. `loadToken` yields nothing when there is no item or it does not decode; its failures are
// never reported. `deleteToken` reports whether the token is gone (false when the keychain kept it,
// such as a locked item it would not delete). `deleteTokenIfCurrent` deletes the stored token only
// while it still holds that access token (a token refreshed or signed in meanwhile stays); the token
// manager checks and deletes under the lock of its writes. Implemented by the token manager, and for
// those who send the token to GitHub by the refreshing provider, whose `loadToken` may first refresh
// a token about to expire (blocking the calling thread, never the main one, for the refresh).
//
// `renewRefusedToken`: GitHub refused `accessToken` (a 401) on its first use. The answer says whether to
// send once more with another record (a refresh made now, or a token stored meanwhile), or to delete
// the refused token as before (`deleteTokenIfCurrent`, when nothing can renew it), or neither (the
// refresh failed for a reason that says nothing about the grant, or GitHub refused the grant and the
// refresher has already ended the sign-in). The caller deletes the token it retried with when GitHub
// refuses that one too; it never asks twice for one request.
#include <optional>
#include <string>

#include "github/OAuthTokenRecord.hpp"

namespace pelko {

class GitAuthProviding {
  public:
    struct RefusedTokenRenewal {
        std::optional<OAuthTokenRecord> retryWith;
        bool revoke = true;
    };

    virtual ~GitAuthProviding() = default;
    virtual bool hasToken() const = 0;
    virtual std::optional<OAuthTokenRecord> loadToken() const = 0;
    virtual bool deleteToken() = 0;
    // True when it deleted. This default is for stand-ins without writes of their own to race with.
    virtual bool deleteTokenIfCurrent(const std::string& accessToken) {
        auto current = loadToken();
        if (!current || current->accessToken != accessToken) return false;
        return deleteToken();
    }
    // This default renews nothing: the refused token is deleted, as for a token without refresh token.
    virtual RefusedTokenRenewal renewRefusedToken(const std::string& /*accessToken*/) { return {}; }
};

}  // namespace pelko
