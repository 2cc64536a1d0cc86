/*
 * Takes page requests for git work, queues it on per-project sequences, keeps barriers in order
 * and runs git itself. `enqueue` and `queueFollowUpRefresh` wrap work in a `Job` through
 * `refusedAs` and post it with `postLocked`, which counts it in `work_`; each posted closure ends
 * in `workFinished`, which drops the project's entry once its count reaches zero.
 * `reachRefreshBarrier` puts markers on every busy project, and `barrierMarkerRan`,
 * `answerReachedLocked` and `releaseHeldLocked` answer the barriers in order and let held
 * refreshes go. All of this is guarded by `workMutex_`, and jobs refused under it are answered
 * only after it is released, through `runRefused`. `runGit` and its variants build the environment
 * and credentials for one git run, and `handleGitError` turns failures into the messages sent to
 * the sink.
 */
#include "git/GitService.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "git/GitBranchMapProvider.hpp"
#include "git/GitLocalHistoryProvider.hpp"
#include "git/GitOutputText.hpp"
#include "git/ProcessGitProcessRunner.hpp"
#include "platform/MainQueue.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {

namespace {

// The missing-remote notice. `meansMissingRemote` recognises a failure by comparing against this
// exact text, so the two must stay the same string.
constexpr const char* missingRemoteText = "リモートリポジトリがないプロジェクトです";

// Runs built with this carry no credential options before the arguments.
std::vector<std::string> gitCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"git"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace

// The later initialisers read `options_` and `processRunner_`, not the moved-from parameters; this
// holds because those members are declared before the ones that use them. Default providers share
// the service's process runner and environment.
GitService::GitService(std::shared_ptr<GitProjectProviding> configProvider,
                       std::shared_ptr<GitAuthProviding> authProvider,
                       std::shared_ptr<GitCredentialBroking> credentialBroker,
                       std::shared_ptr<GitProcessRunning> processRunner,
                       std::shared_ptr<GitHubGraphQLClient> graphQLClient, Options options)
    : configProvider_(std::move(configProvider)),
      authProvider_(std::move(authProvider)),
      credentialBroker_(std::move(credentialBroker)),
      processRunner_(std::move(processRunner)),
      graphQLClient_(std::move(graphQLClient)),
      options_(std::move(options)),
      gitHubHost_(GitRemoteURL::hostOf(options_.gitHubWebBase)),
      gitHubOrigin_(GitHubWebOrigin::fromBase(options_.gitHubWebBase)),
      localHistoryProvider_(options_.localHistoryProvider ? options_.localHistoryProvider
                                                          : std::make_shared<GitLocalHistoryProvider>(
                                                                processRunner_, options_.environment)),
      branchMapProvider_(options_.branchMapProvider
                             ? options_.branchMapProvider
                             : std::make_shared<GitBranchMapProvider>(processRunner_, options_.environment)),
      historyPager_(localHistoryProvider_, graphQLClient_),
      historyQueue_(std::make_unique<ConcurrentQueue>("app.pelko.git-service.history", 4)),
      pool_(std::make_unique<SequencedWorkerPool>(SequencedWorkerPool::Options{
          .label = "app.pelko.git-service", .startThread = options_.startThread})) {}

GitService::~GitService() {
    // Set before the pool stops, so a job that still starts skips its work but still reaches
    // `workFinished`.
    stopping_ = true;
    pool_->shutdown();
}

void GitService::setEventSink(std::weak_ptr<GitServiceEventSink> sink) {
    std::lock_guard lock(sinkMutex_);
    eventSink_ = std::move(sink);
}

// The strong pointer is taken under the lock and the event runs outside it, so the sink stays
// alive during the call, and a sink that calls `setEventSink` does not deadlock. With no sink, or
// an expired one, nothing happens.
void GitService::send(const std::function<void(GitServiceEventSink&)>& event) const {
    std::shared_ptr<GitServiceEventSink> sink;
    {
        std::lock_guard lock(sinkMutex_);
        sink = eventSink_.lock();
    }
    if (sink) event(*sink);
}

// An explicit identifier wins; the active project is used only without one, and an identifier with
// no configured project gives nullopt.
std::optional<GitService::Project> GitService::metadata(const std::optional<Uuid>& projectID) const {
    std::optional<Uuid> id = projectID;
    if (!id) id = configProvider_->config().activeProjectID;
    if (!id) return std::nullopt;
    auto project = configProvider_->project(*id);
    if (!project) return std::nullopt;
    return Project{std::move(*project), *id};
}

void GitService::sendLater(std::function<void(GitServiceEventSink&)> event) const {
    // The weak pointer drops the event if the service is gone by the time the main queue runs it.
    MainQueue::shared().async([weak = weak_from_this(), event = std::move(event)] {
        if (auto self = weak.lock()) self->send(event);
    });
}

// `run` keeps a copy of the project, so the work sees the metadata as it was at the request.
// `refused` sends "<command> の起動に失敗: <reason>" through the main queue. A branch-map refusal gets
// only the branch map's failure, a status refusal also gets the placeholder status, and
// `Refusal::result` gets only the failure.
GitService::Job GitService::refusedAs(Refusal refusal, std::string commandDescription, const Project& project,
                                      Work work) {
    Job job;
    job.run = [project, work = std::move(work)](GitService& self) { work(self, project); };
    job.refused = [refusal, commandDescription = std::move(commandDescription), id = project.id](
                      GitService& self, const std::string& reason) {
        std::string message = commandDescription + " の起動に失敗: " + reason;
        self.sendLater([refusal, message, id](GitServiceEventSink& sink) {
            if (refusal == Refusal::branchMapError) {
                sink.gitServiceDidFailBranchMap({id.string(), message});
                return;
            }
            sink.gitServiceDidFail(message);
            if (refusal == Refusal::statusWithPlaceholder)
                sink.gitServiceDidUpdateStatus(GitStatusPayload::placeholder(id));
        });
    };
    return job;
}

// The caller holds `workMutex_`. `run` is copied, so the caller still has the whole job to refuse
// if posting fails. Only a successful post is counted, and the closure calls `workFinished` even
// while stopping, so every count is matched. A destroyed service runs and counts nothing.
std::error_code GitService::postLocked(const Uuid& projectID, Job& job) {
    auto code = pool_->post(projectID.string(), [weak = weak_from_this(), projectID, run = job.run] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->stopping_) run(*self);
        self->workFinished(projectID);
    });
    if (!code) ++work_[projectID].outstanding;
    return code;
}

void GitService::workFinished(const Uuid& projectID) {
    bool ended = false;
    {
        std::lock_guard lock(workMutex_);
        // The entry may be missing after `shutdown` cleared `work_`.
        auto entry = work_.find(projectID);
        if (entry != work_.end() && --entry->second.outstanding == 0) {
            work_.erase(entry);
            ended = true;
        }
        if (work_.empty()) workIdle_.notify_all();
    }
    // Swept outside `workMutex_`, so the two locks are never held together here.
    if (ended) sweepMissingRemotes();
}

// Must run without `workMutex_`: a refused barrier marker calls `barrierMarkerRan`, which takes
// that lock.
void GitService::runRefused(std::vector<RefusedJob>& refused) {
    // At the end nothing is answered any more: the pool refuses because it has stopped.
    if (!stopping_) {
        for (auto& [job, reason] : refused) job.refused(*this, reason);
    }
    refused.clear();
}

bool GitService::enqueue(const std::optional<Uuid>& projectID, Refusal refusal,
                         std::string commandDescription, Work work, std::optional<std::string> mergeKey) {
    // A stopping service reports the request as handled; false is only for an unresolved project.
    if (stopping_) return true;
    auto project = metadata(projectID);
    if (!project) return false;
    const Uuid id = project->id;
    Job job = refusedAs(refusal, std::move(commandDescription), *project, std::move(work));
    std::vector<RefusedJob> refused;
    {
        std::lock_guard lock(workMutex_);
        auto& entry = work_[id];
        std::optional<std::uint64_t> sequence;
        if (mergeKey) {
            // Joins only work with nothing but diffs queued after it: its run then answers for both from a
            // tree at least as new as this request's (a commit queued in between would make it stale).
            // Diffs change nothing, so they are not counted.
            if (auto pending = entry.pendingDiffs.find(*mergeKey);
                pending != entry.pendingDiffs.end() && pending->second == entry.changes) {
                return true;
            }
            sequence = entry.changes;
            entry.pendingDiffs[*mergeKey] = *sequence;
            // Out as the run starts: a request made while it runs may see a newer tree, so it runs again.
            job.run = [id, key = *mergeKey, sequence = *sequence,
                       run = std::move(job.run)](GitService& self) {
                {
                    std::lock_guard lock(self.workMutex_);
                    auto& pendingDiffs = self.work_[id].pendingDiffs;
                    auto pending = pendingDiffs.find(key);
                    // Erased only if the entry is still this run's, so a later copy of the same
                    // key queued with a newer count keeps its entry.
                    if (pending != pendingDiffs.end() && pending->second == sequence)
                        pendingDiffs.erase(pending);
                }
                run(self);
            };
        } else {
            ++entry.changes;
        }
        // `work_[id]` may have been created just above, so a refused first job must not leave an
        // empty entry behind.
        if (auto code = postLocked(id, job)) {
            auto& left = work_[id];
            if (mergeKey) left.pendingDiffs.erase(*mergeKey);
            if (left.outstanding == 0) work_.erase(id);
            refused.push_back({std::move(job), code.message()});
        }
    }
    runRefused(refused);
    return true;
}

void GitService::queueFollowUpRefresh(const Project& project) {
    // Called from a worker once a commit, push, pull or fetch has finished.
    Job job = refusedAs(Refusal::statusWithPlaceholder, "git status", project,
                        [](GitService& self, const Project& project) { self.runRefreshStatus(project); });
    std::vector<RefusedJob> refused;
    {
        std::lock_guard lock(workMutex_);
        auto& entry = work_[project.id];
        ++entry.changes;
        // A held job counts as outstanding, so the project keeps its entry and later barriers
        // queue their markers behind it. With held jobs but no pending barrier, the gate is 0, and
        // the job still waits behind the ones already held, keeping their order.
        if (!pendingBarriers_.empty() || !entry.held.empty()) {
            // A page that asked for a barrier before this finished hears it before this refresh, even
            // while the barrier still waits for another project.
            std::uint64_t gate = pendingBarriers_.empty() ? 0 : pendingBarriers_.rbegin()->first;
            entry.held.push_back({gate, std::move(job)});
            ++entry.outstanding;
        } else if (auto code = postLocked(project.id, job)) {
            refused.push_back({std::move(job), code.message()});
        }
    }
    runRefused(refused);
}

void GitService::waitUntilIdle() {
    {
        std::unique_lock lock(workMutex_);
        // Wakes on `workIdle_` and checks the condition again, since `workFinished` notifies
        // without knowing about barriers.
        workIdle_.wait(lock, [&] { return stopping_ || (work_.empty() && pendingBarriers_.empty()); });
        // Ended: its barriers are never answered, and the end itself waits for whatever still runs.
        if (stopping_) return;
    }
    if (historyQueue_) historyQueue_->barrier();
    // Skipped on the main thread, where waiting on the main queue would wait on itself.
    if (!MainQueue::isMainThread()) MainQueue::shared().sync([] {});
}

std::size_t GitService::projectsWithWork() const {
    std::lock_guard lock(workMutex_);
    return work_.size();
}

void GitService::shutdown() {
    // `exchange` lets only the first call go on.
    if (stopping_.exchange(true)) return;
    // Running git ends at once, so the workers come back quickly; work not started is dropped.
    processRunner_->stopAll();
    pool_->shutdown();
    historyQueue_.reset();
    // Cleared last, then waiters are woken; the predicate in `waitUntilIdle` returns at once on
    // `stopping_`.
    std::lock_guard lock(workMutex_);
    work_.clear();
    pendingBarriers_.clear();
    workIdle_.notify_all();
}

void GitService::reachRefreshBarrier(const Uuid& projectID, const std::string& requestId) {
    // A marker goes on the sequence of every project with work outstanding (behind what it holds back,
    // if anything), in the same step as the barrier is numbered; the marker that runs last answers.
    // A marker holds nothing up behind it, so a stalled project delays barriers, never another project's
    // work, and a barrier costs nothing for projects without work.
    if (stopping_) return;
    std::vector<RefusedJob> refused;
    {
        std::lock_guard lock(workMutex_);
        // Numbering starts at 1 (`nextBarrier_`), which leaves 0 free to mean "no gate" in
        // `HeldJob`.
        const std::uint64_t sequence = nextBarrier_++;
        PendingBarrier barrier{{projectID.string(), requestId}, 0};
        Job marker;
        marker.run = [sequence](GitService& self) { self.barrierMarkerRan(sequence); };
        marker.refused = [sequence](GitService& self, const std::string&) {
            self.barrierMarkerRan(sequence);
        };
        for (auto& [id, entry] : work_) {
            ++entry.changes;  // a diff asked for after the barrier never joins one asked for before it
            if (!entry.held.empty()) {
                // A project with held jobs gets its marker at the end of the held queue, so it
                // runs after them.
                entry.held.push_back({0, marker});
                ++entry.outstanding;
                ++barrier.waiting;
            } else if (!postLocked(id, marker)) {
                ++barrier.waiting;
            }
        }
        pendingBarriers_.emplace(sequence, std::move(barrier));
        answerReachedLocked(refused);
    }
    runRefused(refused);
}

void GitService::barrierMarkerRan(std::uint64_t sequence) {
    std::vector<RefusedJob> refused;
    {
        std::lock_guard lock(workMutex_);
        if (auto barrier = pendingBarriers_.find(sequence); barrier != pendingBarriers_.end())
            --barrier->second.waiting;
        answerReachedLocked(refused);
    }
    runRefused(refused);
}

void GitService::answerReachedLocked(std::vector<RefusedJob>& refused) {
    // Answered under the lock, so two workers never send barriers out of their order; from the main
    // thread through the main queue, behind the events workers handed over before.
    bool answered = false;
    // Only the front barrier can be answered. With barrier 1 still waiting on one marker and
    // barrier 2 waiting on none, nothing is sent; when barrier 1's marker runs, both go out, 1
    // then 2.
    while (!pendingBarriers_.empty() && pendingBarriers_.begin()->second.waiting == 0) {
        // Moved out before the erase invalidates the entry.
        GitRefreshBarrierPayload payload = std::move(pendingBarriers_.begin()->second.payload);
        pendingBarriers_.erase(pendingBarriers_.begin());
        if (MainQueue::isMainThread()) {
            sendLater(
                [payload](GitServiceEventSink& sink) { sink.gitServiceDidReachRefreshBarrier(payload); });
        } else {
            // On a worker the sink is called at once, still under `workMutex_`, so the payload can
            // be captured by reference.
            send([&](GitServiceEventSink& sink) { sink.gitServiceDidReachRefreshBarrier(payload); });
        }
        answered = true;
    }
    if (answered) releaseHeldLocked(refused);
    if (work_.empty() && pendingBarriers_.empty()) workIdle_.notify_all();
}

void GitService::releaseHeldLocked(std::vector<RefusedJob>& refused) {
    // Released once every barrier up to its gate has been answered. With gate 3, pending barriers
    // {4, 5} release it, while pending {3} keeps it.
    auto released = [&](const HeldJob& held) {
        return held.gate == 0 || pendingBarriers_.empty() || pendingBarriers_.begin()->first > held.gate;
    };
    for (auto entry = work_.begin(); entry != work_.end();) {
        auto& held = entry->second.held;
        // Stops at the first job still gated, so a marker or refresh behind it keeps its place.
        while (!held.empty() && released(held.front())) {
            Job job = std::move(held.front().job);
            held.pop_front();
            // The hold is uncounted before `postLocked` counts the post; a refused job is not
            // counted again.
            --entry->second.outstanding;
            if (auto code = postLocked(entry->first, job))
                refused.push_back({std::move(job), code.message()});
        }
        if (entry->second.outstanding == 0) {
            entry = work_.erase(entry);
        } else {
            ++entry;
        }
    }
}

std::filesystem::path GitService::folder(const ProjectMetadata& project) const {
    return project.rootFolder();
}

Environment::Map GitService::baseEnvironment(bool readOnly) const {
    Environment::Map environment = options_.environment;
    // Keeps git from prompting on a terminal for credentials.
    environment["GIT_TERMINAL_PROMPT"] = "0";
    // Read-only runs skip git's optional locks, such as the index refresh that `status` would
    // write.
    if (readOnly) environment["GIT_OPTIONAL_LOCKS"] = "0";
    return environment;
}

GitResult<std::string> GitService::runGit(const std::vector<std::string>& arguments,
                                          const ProjectMetadata& project, bool requiresAuth, bool readOnly,
                                          const GitProcessLimits* network,
                                          const std::optional<OAuthTokenRecord>& retryToken) {
    Environment::Map environment = baseEnvironment(readOnly);
    std::vector<std::string> command{"git"};
    std::optional<OAuthTokenRecord> token;
    GitCredentialRun run;
    if (requiresAuth) {
        // A retry uses the renewed record it was given; otherwise the stored token is loaded.
        token = retryToken ? retryToken : authProvider_ ? authProvider_->loadToken() : std::nullopt;
        // Without a token or a usable GitHub origin, git is never started.
        if (!token || !gitHubOrigin_) return GitError::authenticationRequired();
        try {
            run = credentialBroker_->prepareEnvironment(token->accessToken, *gitHubOrigin_);
        } catch (const std::exception& error) {
            return GitError::launchFailed(error.what());
        }
        for (const auto& [key, value] : run.environment) environment[key] = value;
        environment["GITHUB_TOKEN"] = token->accessToken;
        environment["GH_TOKEN"] = token->accessToken;
        // Only the broker's helper is asked for credentials; submodules, which may live anywhere, are
        // left alone.
        command.insert(command.end(), run.options.begin(), run.options.end());
        command.insert(command.end(),
                       {"-c", "submodule.recurse=false", "-c", "fetch.recurseSubmodules=false"});
    }

    command.insert(command.end(), arguments.begin(), arguments.end());
    GitProcessExecutionResult result =
        network ? processRunner_->runWithin(command, folder(project), environment, *network)
                : processRunner_->run(command, folder(project), environment);
    // Decided before the broker's `cleanup` of the run.
    const bool refused = requiresAuth && result.status != 0 && isAuthenticationFailure(run, project);
    if (requiresAuth) credentialBroker_->cleanup(run);

    // On success only standard output is kept.
    if (result.status == 0) return std::move(result.stdout);
    if (refused) {
        // A refused request changed nothing at GitHub, so a renewed token may make it once more.
        if (retryToken) {
            revokeRejectedToken(token->accessToken);
        } else if (auto renewed = tokenAfterRefusal(token->accessToken)) {
            return runGit(arguments, project, requiresAuth, readOnly, network, renewed);
        }
        return GitError::authenticationFailed(result.stderr);
    }
    return GitError::commandFailed(std::string(GitOutputText::trim(result.stderr)));
}

// Read-only and unauthenticated.
GitResult<GitService::BoundedOutput> GitService::runGitBounded(const std::vector<std::string>& arguments,
                                                               const ProjectMetadata& project,
                                                               std::size_t maxStdout,
                                                               std::chrono::milliseconds overall) {
    GitProcessLimits limits;
    limits.maxStdout = maxStdout;
    limits.overall = overall;
    auto result =
        processRunner_->runWithin(gitCommand(arguments), folder(project), baseEnvironment(true), limits);
    // Checked before the status, so a run ended by the output limit still returns its cut text
    // rather than failing.
    if (result.stdoutOverLimit) return BoundedOutput{std::move(result.stdout), true};
    if (result.status == 0) return BoundedOutput{std::move(result.stdout), false};
    return GitError::commandFailed(std::string(GitOutputText::trim(result.stderr)));
}

GitResult<std::string> GitService::runGitWithInput(const std::vector<std::string>& arguments,
                                                   const ProjectMetadata& project, const std::string& input) {
    auto result = processRunner_->runWithInput(gitCommand(arguments), folder(project), baseEnvironment(false),
                                               input, GitProcessLimits{});
    if (result.status == 0) return std::move(result.stdout);
    // A commit with nothing to commit gives its reason on standard output only, where it closes git's
    // report: a long report keeps its end, from the start of a line.
    std::string_view reason = GitOutputText::trim(result.stderr);
    if (reason.empty()) {
        reason = GitOutputText::trim(result.stdout);
        if (reason.size() > ProcessGitProcessRunner::keptStderrEnd) {
            reason.remove_prefix(reason.size() - ProcessGitProcessRunner::keptStderrEnd);
            if (std::size_t line = reason.find('\n'); line != std::string_view::npos)
                reason.remove_prefix(line + 1);
        }
    }
    return GitError::commandFailed(std::string(reason));
}

void GitService::handleGitError(const GitError& error, const std::string& commandDescription,
                                const std::optional<Uuid>& projectId) {
    std::string message;
    switch (error.kind()) {
        case GitError::Kind::launchFailed:
            message = commandDescription + " の起動に失敗: " + error.text();
            break;
        case GitError::Kind::commandFailed:
            // A missing remote, with a project to name, gets the once-a-second notice instead of
            // the general failure.
            if (projectId && meansMissingRemote(error, commandDescription)) {
                notifyMissingRemoteIfNeeded(*projectId);
                return;
            }
            // Falls back from the friendly message to git's own text, then to a generic "<command>
            // で不明なエラー".
            if (auto friendly = friendlyMessageForGitCommandFailure(commandDescription, error.text())) {
                message = *friendly;
            } else if (!error.text().empty()) {
                message = error.text();
            } else {
                message = commandDescription + " で不明なエラー";
            }
            break;
        case GitError::Kind::authenticationFailed:
            message = "Git 認証に失敗しました。再度 GitHub にサインインしてください。";
            if (!error.text().empty()) message += "\n" + error.text();
            break;
        case GitError::Kind::authenticationRequired:
            message = commandDescription + " を実行するには GitHub にサインインしてください";
            break;
    }
    // Sent at once from the calling thread.
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidFail(message); });
}

std::chrono::steady_clock::time_point GitService::now() const {
    // The clock can be set through `Options`; otherwise the steady clock is used.
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void GitService::notifyMissingRemoteIfNeeded(const Uuid& projectId) {
    // Sweeping first lets a notice older than a second be sent again. Told at 0 s, a call at 0.5 s
    // stays silent; at 1.2 s the old entry is swept and the notice goes out again.
    sweepMissingRemotes();
    {
        std::lock_guard lock(projectSetsMutex_);
        if (!missingRemoteProjects_.emplace(projectId, now()).second) return;
    }
    send([](GitServiceEventSink& sink) { sink.gitServiceDidFail(missingRemoteText); });
}

void GitService::sweepMissingRemotes() {
    // The cutoff is inclusive: an entry exactly one second old is swept.
    const auto cutoff = now() - std::chrono::seconds(1);
    std::lock_guard lock(projectSetsMutex_);
    std::erase_if(missingRemoteProjects_, [&](const auto& entry) { return entry.second <= cutoff; });
}

bool GitService::isMissingRemote(const Uuid& projectId) const {
    std::lock_guard lock(projectSetsMutex_);
    auto entry = missingRemoteProjects_.find(projectId);
    // Freshness is checked here too, so an entry not yet swept but older than a second counts as
    // no missing remote.
    return entry != missingRemoteProjects_.end() && entry->second > now() - std::chrono::seconds(1);
}

bool GitService::meansMissingRemote(const GitError& error, const std::string& commandDescription) {
    return error.kind() == GitError::Kind::commandFailed &&
           friendlyMessageForGitCommandFailure(commandDescription, error.text()) == missingRemoteText;
}

void GitService::clearMissingRemote(const Uuid& projectId) {
    std::lock_guard lock(projectSetsMutex_);
    missingRemoteProjects_.erase(projectId);
}

std::optional<std::string> GitService::friendlyMessageForGitCommandFailure(const std::string&,
                                                                           const std::string& reason) {
    static const char* const noRemoteTexts[] = {"no remote repository",
                                                "no configured push destination",
                                                "no remote configured",
                                                "no remote refs",
                                                "no such remote",
                                                "no upstream configured",
                                                "no tracking information for the current branch",
                                                "no tracking information",
                                                "no upstream",
                                                "not a git repository",
                                                "is outside repository",
                                                "unknown option `cached'"};
    std::string text = GitOutputText::lowercased(reason);
    for (const char* needle : noRemoteTexts) {
        if (text.find(needle) != std::string::npos) return missingRemoteText;
    }
    return std::nullopt;
}

}  // namespace pelko
