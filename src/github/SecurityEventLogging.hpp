#pragma once
// SecurityEventLogging: the security event log of GitHub sign-in events (one JSON line per event).
//
// `log` returns at once from any thread; the implementation writes on its own queue, in call order.
// Each line carries the time its event was reported (`reportedAt`), which the caller takes as it is
// told of the event, so that a line queued behind others is not stamped later than what it records.
// Callers never pass tokens or secrets: only the account login and short metadata texts.
#include <map>
#include <optional>
#include <string>

#include "platform/Date.hpp"

namespace pelko {

enum class SecurityEventAction {
    oauthStart,
    oauthSuccess,
    oauthFailure,
    oauthLogout,
    oauthRefreshSuccess,
    oauthRefreshFailure,
    oauthTokenInvalid,
};

class SecurityEventLogging {
  public:
    using Metadata = std::map<std::string, std::string>;

    virtual ~SecurityEventLogging() = default;
    virtual void log(SecurityEventAction action, const std::optional<std::string>& login,
                     const std::optional<Metadata>& metadata, const Date& reportedAt) = 0;
};

}  // namespace pelko
