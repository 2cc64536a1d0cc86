/*
 * Builds one page of a project's commit history by putting the local unpushed commits first and
 * then filling the remaining room with commits from a GitHub GraphQL history query. When no remote
 * request is made, it fails, or it yields nothing, the room is filled from the full local history
 * instead. Each project keeps a state between pages: commits fetched but not yet delivered, the
 * oids already delivered, and the fallback read position. A call without a cursor starts a new
 * paging and a new generation. A state is stored back only if its generation is still current, so
 * a page from a paging that has since been restarted cannot overwrite the newer state.
 */
#include "git/GitCommitHistoryPager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "git/GitHubHistoryQueries.hpp"
#include "git/GitHubHistoryResponse.hpp"
#include "github/GitHubGraphQLClientError.hpp"

namespace pelko {
namespace {

// True only for a GraphQL error whose messages mention the 'files' field, which means the server
// rejects that field rather than failing for some other reason.
bool refusesFilesField(const GitHubGraphQLClientError& error) {
    if (error.code() != GitHubGraphQLClientError::Code::graphqlErrors) return false;
    const auto& messages = error.messages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find("Field 'files'") != std::string::npos;
    });
}

// Linear scan by oid; pages are small, so no index is kept.
bool holds(const std::vector<GitCommitEdgePayload>& edges, const std::string& oid) {
    return std::any_of(edges.begin(), edges.end(), [&](const auto& edge) { return edge.oid == oid; });
}

}  // namespace

GitCommitHistoryPager::GitCommitHistoryPager(std::shared_ptr<GitLocalHistoryProviding> localHistoryProvider,
                                             std::shared_ptr<const GitHubGraphQLClient> graphQLClient)
    : localHistoryProvider_(std::move(localHistoryProvider)), graphQLClient_(std::move(graphQLClient)) {}

// Always replaces the project's state with an empty one under a new generation, so a store from
// any earlier paging of this project is then ignored.
GitCommitHistoryPager::RemoteHistoryState GitCommitHistoryPager::resetRemoteHistoryState(
    const Uuid& projectId) {
    std::lock_guard lock(remoteHistoryStateLock_);
    RemoteHistoryState fresh;
    fresh.generation = nextGeneration_++;
    remoteHistoryStates_[projectId] = fresh;
    return fresh;
}

// Returns a copy of the stored state, creating and registering a fresh generation when the project
// has none yet.
GitCommitHistoryPager::RemoteHistoryState GitCommitHistoryPager::loadRemoteHistoryState(
    const Uuid& projectId) {
    std::lock_guard lock(remoteHistoryStateLock_);
    auto found = remoteHistoryStates_.find(projectId);
    if (found != remoteHistoryStates_.end()) return found->second;
    RemoteHistoryState fresh;
    fresh.generation = nextGeneration_++;
    remoteHistoryStates_[projectId] = fresh;
    return fresh;
}

// Writes the state only while its generation matches the stored one; a state read before a reset
// carries the old generation and is dropped.
void GitCommitHistoryPager::storeRemoteHistoryState(RemoteHistoryState state, const Uuid& projectId) {
    std::lock_guard lock(remoteHistoryStateLock_);
    auto& stored = remoteHistoryStates_[projectId];
    if (stored.generation == state.generation) stored = std::move(state);
}

GitCommitHistoryPager::Result GitCommitHistoryPager::loadPage(const ProjectMetadata& metadata,
                                                              const Request& request,
                                                              const RemoteAccessProvider& remoteAccess,
                                                              const TokenRenewal& renewToken) {
    const std::string projectId = metadata.id.string();
    const std::int64_t pageSize = request.pageSize;

    // An empty cursor text, or an empty remote cursor inside one, means no cursor.
    const bool hasCursor = request.cursor && !request.cursor->empty();
    std::optional<std::string> remoteCursor;
    std::int64_t localOffset = 0;
    if (hasCursor) {
        // Cursor text that does not parse as a combined cursor is taken whole as a remote cursor,
        // and the local offset stays 0; a negative parsed offset is clamped to 0.
        if (auto cursor = GitCommitHistoryCursor::parse(*request.cursor)) {
            remoteCursor = cursor->remoteCursor;
            localOffset = std::max<std::int64_t>(0, cursor->localOffset);
        } else {
            remoteCursor = request.cursor;
        }
        if (remoteCursor && remoteCursor->empty()) remoteCursor.reset();
    }
    logger_.debug(fmt::format("commitHistory request project={} remoteCursor={} localOffset={}", projectId,
                              remoteCursor.value_or("nil"), localOffset));

    RemoteHistoryState state =
        hasCursor ? loadRemoteHistoryState(metadata.id) : resetRemoteHistoryState(metadata.id);
    // Read before the remote part, because a successful remote page clears the fallback flag while
    // the fallback branch still needs to know how the previous page was made.
    const bool wasUsingFallback = state.usingFallback;
    // Commits fetched on earlier pages but not delivered yet; they are served before anything
    // newly fetched.
    std::deque<GitCommitEdgePayload> buffer(state.bufferedEdges.begin(), state.bufferedEdges.end());
    auto buffered = [&](const std::string& oid) {
        return std::any_of(buffer.begin(), buffer.end(), [&](const auto& edge) { return edge.oid == oid; });
    };

    // Local part: unpushed commits not delivered yet in this paging.
    GitLocalHistoryPage local = localHistoryProvider_->loadUnpushedHistory(metadata, localOffset, pageSize);
    // Clamped so the offset never passes the total, even if the provider reports more listed
    // commits than remain.
    const std::int64_t nextLocalOffset = std::min(localOffset + local.listedCount, local.totalCount);
    std::vector<GitCommitEdgePayload> edges;
    for (auto& edge : local.edges) {
        if (!state.deliveredOids.contains(edge.oid)) edges.push_back(std::move(edge));
    }
    // Used to drop remote and fallback commits that are already on this page, waiting in the
    // buffer, or delivered earlier.
    auto known = [&](const std::string& oid) {
        return holds(edges, oid) || buffered(oid) || state.deliveredOids.contains(oid);
    };

    // Remote part.
    Result result;
    bool requested = false;
    std::optional<std::string> nextRemoteCursor;
    // Remote access is asked for only when the local history names a branch; without access the
    // remote side is treated as exhausted.
    std::optional<RemoteAccess> access = local.branch ? remoteAccess() : std::nullopt;
    if (!access) {
        state.lastRemoteCursor.reset();
        state.hasNextPage = false;
    } else {
        requested = true;
        try {
            Json variables = GitHubHistoryQueries::historyVariables(access->owner, access->name,
                                                                    *local.branch, pageSize, remoteCursor);
            auto execute = [&](bool files) {
                auto query = files ? GitHubHistoryQueries::commitHistory
                                   : GitHubHistoryQueries::commitHistoryWithoutFiles;
                return graphQLClient_->execute(std::string(query), variables, access->token);
            };
            // Requests commit files only if the caller allows it and the server has not refused
            // the field before. On such a refusal the flag is cleared for all later calls and the
            // query is sent once more without files.
            auto query = [&] {
                bool withFiles = request.allowFiles && supportsCommitFilesField_.load();
                try {
                    return execute(withFiles);
                } catch (const GitHubGraphQLClientError& error) {
                    if (!withFiles || !refusesFilesField(error)) throw;
                    supportsCommitFilesField_.store(false);
                    return execute(false);
                }
            };
            Json data;
            try {
                data = query();
            } catch (const GitHubGraphQLClientError& error) {
                if (error.code() != GitHubGraphQLClientError::Code::unauthorized || !renewToken) throw;
                auto renewed = renewToken(access->token);
                if (!renewed) throw;
                access->token = *renewed;
                data = query();
            }
            auto response = GitHubHistoryResponse::decode(data, true);
            const auto* history = response.refHistory();
            if (!history) history = response.defaultBranchHistory();
            // With neither ref nor default-branch history, the remote side ends here and the
            // request's cursor is echoed back unchanged.
            if (!history) {
                state.hasNextPage = false;
                state.lastRemoteCursor = remoteCursor;
                buffer.clear();
                nextRemoteCursor = remoteCursor;
            } else {
                const auto& pageInfo = *history->pageInfo;
                // A missing endCursor keeps the incoming cursor for the response, while the stored
                // last cursor is then empty.
                nextRemoteCursor = pageInfo.endCursor ? pageInfo.endCursor : remoteCursor;
                state.hasNextPage = pageInfo.hasNextPage;
                state.lastRemoteCursor = pageInfo.endCursor;
                state.usingFallback = false;
                state.fallbackOffset = 0;
                state.fallbackTotalCount = 0;
                for (const auto& edge : history->edges) {
                    if (!known(edge.node.oid)) buffer.push_back(makeCommitEdgePayload(edge.node, "remote"));
                }
            }
        } catch (const std::exception& error) {
            // Any failure empties the buffer and keeps the incoming cursor, so the same page can
            // be asked for again; only GraphQL errors can set the unauthorized flag.
            if (const auto* graphQLError = dynamic_cast<const GitHubGraphQLClientError*>(&error)) {
                result.failure = graphQLError->errorDescription();
                result.unauthorized = graphQLError->code() == GitHubGraphQLClientError::Code::unauthorized;
            } else {
                result.failure = error.what();
            }
            logger_.error(
                fmt::format("commitHistory remote error project={} error={}", projectId, *result.failure));
            buffer.clear();
            state.hasNextPage = false;
            state.lastRemoteCursor = remoteCursor;
            nextRemoteCursor = remoteCursor;
        }
    }

    // Fallback is used when no request was made, it failed, or it gave no cursor, no new commits
    // and no next page.
    const bool fallback =
        !requested || result.failure || (!nextRemoteCursor && buffer.empty() && !state.hasNextPage);
    std::int64_t remaining = pageSize - static_cast<std::int64_t>(edges.size());
    if (fallback) {
        // A fallback read continues only when this request has a cursor and the previous page was
        // also a fallback; otherwise it restarts at offset 0 with an empty buffer.
        if (!(hasCursor && wasUsingFallback)) {
            buffer.clear();
            state.fallbackOffset = 0;
            state.fallbackTotalCount = 0;
        }
        state.usingFallback = true;
        // Without an upstream the unpushed commits already are the whole history. One commit more than
        // this page holds is read ahead, so a page that ends where the history goes on says so.
        bool readHistory = local.upstream.has_value();
        // Reads until the buffer holds one commit more than the room left. For example, with 3
        // slots free it stops at 4 buffered commits, so the leftover shows that the history goes
        // on.
        while (readHistory && static_cast<std::int64_t>(buffer.size()) <= remaining) {
            GitLocalHistoryPage page =
                localHistoryProvider_->loadHistory(metadata, state.fallbackOffset, pageSize);
            if (page.listedCount == 0) {
                state.fallbackTotalCount = page.totalCount;
                break;
            }
            std::int64_t reached = state.fallbackOffset + page.listedCount;
            state.fallbackOffset = std::min(reached, page.totalCount);
            state.fallbackTotalCount = page.totalCount;
            for (auto& edge : page.edges) {
                if (known(edge.oid)) continue;
                edge.origin = "remote";
                buffer.push_back(std::move(edge));
            }
            // A short page or reaching the reported total means the local history is exhausted.
            if (page.listedCount < pageSize || reached >= page.totalCount) break;
        }
        state.hasNextPage = state.fallbackOffset < state.fallbackTotalCount;
        // Fallback pages carry no remote cursor; the next page continues from the stored fallback
        // offset and buffer.
        nextRemoteCursor.reset();
    } else {
        state.usingFallback = false;
        state.fallbackOffset = 0;
        state.fallbackTotalCount = 0;
    }

    // Assembly: the local commits, then buffered ones while room is left.
    const std::size_t localCount = edges.size();
    // Duplicates are checked again here because buffered commits from earlier pages may since have
    // been delivered.
    while (remaining > 0 && !buffer.empty()) {
        GitCommitEdgePayload edge = std::move(buffer.front());
        buffer.pop_front();
        if (holds(edges, edge.oid) || state.deliveredOids.contains(edge.oid)) continue;
        edges.push_back(std::move(edge));
        --remaining;
    }
    // Every commit on this page, local or remote, is recorded so later pages never repeat it.
    for (const auto& edge : edges) state.deliveredOids.insert(edge.oid);

    auto& payload = result.payload;
    payload.projectId = projectId;
    // More pages exist if the remote side or fallback has more, unpushed commits remain past the
    // new offset, or buffered commits were left over.
    payload.pageInfo.hasNextPage = state.hasNextPage || nextLocalOffset < local.totalCount || !buffer.empty();
    payload.pageInfo.endCursor = nextRemoteCursor;
    payload.requestId = request.requestId;
    payload.remoteCursor = nextRemoteCursor;
    payload.localOffset = nextLocalOffset;
    payload.cursorPayload = GitCommitHistoryCursor{nextRemoteCursor, nextLocalOffset}.text();
    payload.remoteRemainingCount = static_cast<std::int64_t>(buffer.size());
    logger_.debug(fmt::format("commitHistory response project={} localCount={} remoteCount={} hasNext={}",
                              projectId, localCount, edges.size() - localCount,
                              payload.pageInfo.hasNextPage));
    payload.edges = std::move(edges);

    // The leftover buffer is saved for the next page; the store is discarded if the paging was
    // reset in the meantime.
    state.bufferedEdges.assign(std::make_move_iterator(buffer.begin()),
                               std::make_move_iterator(buffer.end()));
    storeRemoteHistoryState(std::move(state), metadata.id);
    return result;
}

}  // namespace pelko
