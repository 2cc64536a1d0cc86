#pragma once
// SignInMessages: the page's GitHub sign-in requests ("github/oauth/*") and the sign-in status the
// bridge sends, over GitAuthProviding (the stored token), GitHubOAuthCoordinating, GitTokenRefreshing
// and SecurityEventLogging. Main thread; the keyring is read and written on the bridge's keyring queue
// (BridgeContext::onKeyringQueue), and what follows from it (the refresher, the events) runs on the
// main queue, the events in the place of the request that asked for them. Every security log line
// takes one path: queued on the keyring queue as its request or report arrives and stamped then,
// never waiting for the main queue, so lines are in the order of what they record; written there
// after the read that names the account, or the deletion a line records. A report's line (a token
// stored, a refresh or sign-in failed, a token the Git service found invalid) and a sign-out's are
// errands (ProcessEnd::Errand) from then on. So what the end of the process still carries out (a
// sign-out asked for before it, a refresh GitHub answered or refused) is on record though the main
// queue runs no more. The coordinator's and refresher's reports, which arrive on any thread (reading
// only the sign-in fields BridgeContext fixes at wiring) and send their events from a later turn of
// the main queue, are defined beside it.
#include <optional>
#include <string>

#include "bridge/ProjectFileOperations.hpp"
#include "github/OAuthTokenRecord.hpp"
#include "platform/Date.hpp"
#include "platform/Json.hpp"

namespace pelko {

class BridgeContext;

struct SignInMessages {
    static void handle(BridgeContext& context, const std::string& type, const Json* payload);
    // "github/oauth/status" for the token, or "disconnected" without one.
    static BridgeEvent statusEvent(const std::optional<OAuthTokenRecord>& record, bool refreshed,
                                   const std::optional<std::string>& reason);
    // The status of the stored token, read on the keyring queue.
    static void dispatchStoredStatus(BridgeContext& context);
    // A token without expiry: the distant future, or any date after the year 2099.
    static bool isNonExpiring(const Date& date);
};

}  // namespace pelko
