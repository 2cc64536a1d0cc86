// GitService: commit history pages, on the concurrent history queue.
#include "git/GitService.hpp"

namespace pelko {

void GitService::fetchCommitHistory(const Uuid& projectID, const std::optional<std::string>& cursor,
                                    std::int64_t pageSize, const std::optional<std::string>& requestId) {
    // While stopping, or with no history queue, the request is dropped and no event is ever sent.
    if (stopping_ || !historyQueue_) return;
    // The metadata is read on the calling thread and moved into the task, so the task works on
    // that snapshot.
    auto project = metadata(projectID);
    if (!project) return;
    historyQueue_->async(
        [weak = weak_from_this(), project = std::move(*project), cursor, pageSize, requestId] {
            auto self = weak.lock();
            if (!self || self->stopping_) return;
            self->runCommitHistory(project, cursor, pageSize, requestId,
                                   self->historyPager_.supportsCommitFilesField());
        });
}

std::optional<GitCommitHistoryPager::RemoteAccess> GitService::gitHubAccess(const ProjectMetadata& project) {
    if (!graphQLClient_ || !authProvider_) return std::nullopt;
    // The token is read (and refreshed, when it is about to expire) only for a project whose history
    // GitHub holds: another's history never waits for GitHub.
    auto url = remoteURL(project);
    // A missing remote URL, or one that does not parse as a GitHub remote, returns before
    // loadToken is called.
    auto coordinates = url ? parseGitHubRemoteURL(*url) : std::nullopt;
    if (!coordinates) return std::nullopt;
    auto token = authProvider_->loadToken();
    if (!token) return std::nullopt;
    return GitCommitHistoryPager::RemoteAccess{token->accessToken, coordinates->owner, coordinates->name};
}

void GitService::runCommitHistory(const Project& project, const std::optional<std::string>& cursor,
                                  std::int64_t pageSize, const std::optional<std::string>& requestId,
                                  bool allowFiles) {
    // usedToken follows the latest token handed to the pager, from gitHubAccess or from renew, so
    // any revoke targets the last one sent.
    std::optional<std::string> usedToken;
    // Set once a refusal was answered by the token provider without a token to try again with.
    bool refusalAnswered = false;
    auto renew = [&](const std::string& refused) -> std::optional<std::string> {
        auto renewed = tokenAfterRefusal(refused);
        if (!renewed) {
            refusalAnswered = true;
            return std::nullopt;
        }
        usedToken = renewed->accessToken;
        return renewed->accessToken;
    };
    auto result = historyPager_.loadPage(
        project.metadata, {cursor, pageSize, requestId, allowFiles},
        [&] {
            auto access = gitHubAccess(project.metadata);
            if (access) usedToken = access->token;
            return access;
        },
        renew);
    // The token is revoked only when the pager reports unauthorized, a token was actually used,
    // and the provider did not already answer the refusal.
    if (result.unauthorized && usedToken && !refusalAnswered) revokeRejectedToken(*usedToken);
    // The payload is sent even on failure, and it goes out before the two failure events.
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidLoadCommitHistory(result.payload); });
    if (!result.failure) return;
    send([&](GitServiceEventSink& sink) {
        sink.gitServiceDidFail("コミット履歴の取得に失敗しました: " + *result.failure);
    });
    // The error payload carries requestId so the receiver can match the failure to its request.
    GitCommitHistoryErrorPayload error{result.payload.projectId, *result.failure, requestId};
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidFailCommitHistory(error); });
}

}  // namespace pelko
