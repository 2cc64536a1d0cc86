// GitService: the commit graph of the GitHub repository's default branch, on the serial queue.
#include "git/GitCommitGraphPayload.hpp"
#include "git/GitHubHistoryQueries.hpp"
#include "git/GitService.hpp"
#include "github/GitHubGraphQLClientError.hpp"

namespace pelko {
namespace {

// An answer without data or one that does not decode will not improve: the project gets no more
// graph requests.
bool shouldDisableCommitGraph(const std::exception& error) {
    // A GraphQL client error disables the graph only when its code is emptyData; every other
    // client code, unauthorized included, leaves the project free to be asked again.
    if (const auto* graphQLError = dynamic_cast<const GitHubGraphQLClientError*>(&error)) {
        return graphQLError->code() == GitHubGraphQLClientError::Code::emptyData;
    }
    return dynamic_cast<const DecodeError*>(&error) != nullptr;
}

}  // namespace

// The work runs later through enqueue, which hands the closure the service and the project.
// pageSize is captured by value because the call returns before the request runs.
void GitService::fetchCommitGraph(const Uuid& projectID, std::int64_t pageSize) {
    enqueue(projectID, Refusal::result, "git remote get-url",
            [pageSize](GitService& self, const Project& project) { self.runCommitGraph(project, pageSize); });
}

void GitService::runCommitGraph(const Project& project, std::int64_t pageSize) {
    // The graph starts with the project id and two empty members, so every early return still
    // sends an empty graph to the sink rather than nothing.
    GitCommitGraphPayload graph{project.id.string(), {}, {}};
    // Both lambdas capture graph by reference, so sendGraph sends whatever graph holds at the
    // moment it is called, including the payload built after decoding.
    auto sendGraph = [&] {
        send([&](GitServiceEventSink& sink) { sink.gitServiceDidLoadCommitGraph(graph); });
    };
    bool unavailable = false;
    {
        // The same mutex guards the insertion in the catch block, because other queued work may
        // read or change the set.
        std::lock_guard lock(projectSetsMutex_);
        unavailable = commitGraphUnavailableProjects_.contains(project.id);
    }
    if (unavailable) return sendGraph();
    auto access = gitHubAccess(project.metadata);
    // With no client, no auth provider, no GitHub remote or no token, the caller still receives an
    // empty graph.
    if (!access) return sendGraph();

    // Set once the token provider answered a refusal without a token to try again with.
    bool refusalAnswered = false;
    try {
        auto execute = [&] {
            return graphQLClient_->execute(
                std::string(GitHubHistoryQueries::commitGraph),
                GitHubHistoryQueries::graphVariables(access->owner, access->name, pageSize), access->token);
        };
        Json data;
        try {
            data = execute();
        } catch (const GitHubGraphQLClientError& error) {
            // Only unauthorized gets one retry with a renewed token; a failure of the retried
            // execute escapes this handler and reaches the outer catch.
            if (error.code() != GitHubGraphQLClientError::Code::unauthorized) throw;
            auto renewed = tokenAfterRefusal(access->token);
            if (!renewed) {
                refusalAnswered = true;
                throw;
            }
            access->token = renewed->accessToken;
            data = execute();
        }
        auto response = GitHubHistoryResponse::decode(data, false);
        // A response without default-branch history leaves graph empty, and it is still sent.
        if (const auto* history = response.defaultBranchHistory()) {
            std::vector<GitHubHistoryResponse::CommitNode> commits;
            for (const auto& edge : history->edges) commits.push_back(edge.node);
            graph = buildCommitGraphPayload(project.id.string(), commits);
        }
        sendGraph();
    } catch (const std::exception& error) {
        if (shouldDisableCommitGraph(error)) {
            {
                std::lock_guard lock(projectSetsMutex_);
                commitGraphUnavailableProjects_.insert(project.id);
            }
            return sendGraph();
        }
        const auto* graphQLError = dynamic_cast<const GitHubGraphQLClientError*>(&error);
        if (graphQLError && graphQLError->code() == GitHubGraphQLClientError::Code::unauthorized &&
            !refusalAnswered) {
            // access->token holds the renewed token when the retry was refused, so that token, not
            // the first one, is revoked.
            revokeRejectedToken(access->token);
        }
        // Failures reach the sink only as gitServiceDidFail here; no graph event is sent for this
        // request.
        std::string message = std::string("コミットグラフの取得に失敗しました: ") + error.what();
        send([&](GitServiceEventSink& sink) { sink.gitServiceDidFail(message); });
    }
}

}  // namespace pelko
