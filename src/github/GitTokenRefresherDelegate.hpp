#pragma once
// GitTokenRefresherDelegate: how the token refresher reports a refresh.
//
// Called on the thread that ran the refresh (the timer queue, or one that was about to send the
// token): after the refreshed token was stored, or after a failed refresh. GitHub refused the grant:
// with the error's description when the stored token was deleted, with "keychainDeleteFailed" when
// the keyring kept it (still signed in; once for that refresh token, which is not tried again). Any
// other failure keeps the stored token (still signed in) and is told by `...DidFailKeepingToken`
// with its description, once per run of failures of that refresh token. A refresh overtaken by a
// sign-out or a new sign-in is dropped and not reported. Held weakly.
#include <string>

#include "github/OAuthTokenRecord.hpp"

namespace pelko {

class GitTokenRefreshing;

class GitTokenRefresherDelegate {
  public:
    virtual ~GitTokenRefresherDelegate() = default;
    virtual void gitTokenRefresherDidRefresh(GitTokenRefreshing& refresher,
                                             const OAuthTokenRecord& record) = 0;
    virtual void gitTokenRefresherDidFail(GitTokenRefreshing& refresher,
                                          const std::string& errorDescription) = 0;
    virtual void gitTokenRefresherDidFailKeepingToken(GitTokenRefreshing& refresher,
                                                      const std::string& errorDescription) = 0;
};

}  // namespace pelko
