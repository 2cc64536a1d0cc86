/*
 * Builds a branch map of one git repository by running git commands through a GitProcessRunning
 * and turning their output into a GitBranchMapPayload. A Computation is made for each call and
 * used once: `run` takes HEAD, remotes and refs, picks a base branch, decides each ref's merge
 * state, counts and changed files, ranks and bounds the nodes, then completes only the shown ones
 * with subjects, overlaps and parents. Three budgets are shared by all steps: `runsLeft_` for
 * commands run per branch, `work_` for in-memory graph walks, and `subjectReadingsLeft_`. An
 * exhausted budget leaves answers undetermined rather than failing the map.
 */
#include "git/GitBranchMapProvider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "git/GitBranchAnalysis.hpp"
#include "git/GitBranchAnalysisContainment.hpp"
#include "git/GitBranchAnalysisUnmerged.hpp"
#include "git/GitBranchMapRanking.hpp"
#include "git/GitCurrentBranch.hpp"
#include "git/GitOutputText.hpp"
#include "platform/CutText.hpp"
#include "platform/Date.hpp"

namespace pelko {
namespace {

using Analysis = GitBranchAnalysis;
using Ranking = GitBranchMapRanking;
using Text = GitOutputText;

// Standard output of a query whose answer is a line or two.
constexpr std::size_t smallOutput = std::size_t{64} * 1024;
// Command-line bytes of commit ids or ref names in one batch, well inside the kernel's limits.
constexpr std::size_t batchArgumentBytes = std::size_t{96} * 1024;
// Standard output of one subject reading: a subject longer than what is shown ends the reading there.
constexpr std::size_t subjectOutput = std::size_t{1024} * 1024;
// Standard output of one branch's changed files.
constexpr std::size_t diffOutput = std::size_t{4} * 1024 * 1024;
// Separates records in `git log` output; it matches the `%x1e` that starts each record in the
// format used by loadChangedFiles.
constexpr std::string_view recordMark = "\x1e";

// What one branch's merge analysis learned before its state is decided.
struct Counts {
    // Commits the branch has that the base lacks; empty until some count succeeds.
    std::optional<std::int64_t> ahead;
    // Commits the base has that the branch lacks, filled in from the shared count for its
    // `behindKey`.
    std::optional<std::int64_t> behind;
    // The reason the counts are missing: "commandFailed" or "historyTooLong".
    const char* missing = "commandFailed";
    // The commits `rev-list --count <base> --not …` takes for the behind count.
    std::optional<std::string> behindKey;
    // Known only when the walk's boundary settles it; otherwise decideMergeState asks `git
    // merge-base`.
    std::optional<std::string> mergeBase;
    // No merge base exists (nothing in common with the base).
    bool noMergeBase = false;
    // The branch's only commit the base lacks sits right on its merge base: its own change is the diff.
    bool singleCommit = false;
};

// One branch-map computation: the folder, the environment and what the earlier steps found.
class Computation {
  public:
    // Copies the caller's environment so the overrides below never reach the provider's own map;
    // the per-branch run budget starts at `limits.branchRuns`.
    Computation(GitProcessRunning& runner, const Environment::Map& environment,
                const ProjectMetadata& metadata, const SystemLogger& logger,
                const GitBranchMapProvider::Limits& limits)
        : runner_(runner),
          logger_(logger),
          limits_(limits),
          folder_(metadata.rootFolder()),
          environment_(environment),
          runsLeft_(limits.branchRuns) {
        // Keeps git from waiting on a credential prompt, which would hold the run until its time
        // limit.
        environment_["GIT_TERMINAL_PROMPT"] = "0";
        // Lets read-only commands skip taking optional locks such as the index lock.
        environment_["GIT_OPTIONAL_LOCKS"] = "0";
        // Unlocalized output, since every answer is parsed as text.
        environment_["LC_ALL"] = "C";
        payload_.projectId = metadata.id.string();
    }

    // Steps run in order, each reading members that earlier steps filled; an early return still
    // goes through `finish`, so the payload always carries a state and a time.
    GitBranchMapPayload run(std::int64_t limit) {
        if (git({"rev-parse", "--is-inside-work-tree"}).status != 0) return finish("notARepository");
        auto head = git({"rev-parse", "HEAD"});
        if (head.status != 0) return finish("noCommits");
        payload_.headSha = std::string(Text::trim(head.stdout));
        auto branch = git(GitCurrentBranch::headArguments);
        // Falls back to "HEAD" both when HEAD is detached and when the command fails, and then no
        // current branch is set.
        std::string current = branch.status == 0 ? GitCurrentBranch::shortName(branch.stdout) : "HEAD";
        std::string state = current == "HEAD" ? "detached" : "ready";
        if (current != "HEAD") payload_.currentBranch = current;
        // A shallow history makes every merge state "shallow" in analyse, as counts over it would
        // be wrong.
        payload_.isShallow = Text::trim(git({"rev-parse", "--is-shallow-repository"}).stdout) == "true";
        auto remote = git({"remote"}, limits_.outputBytes);
        // Remotes are only taken from complete output; a cut listing leaves none, and `hasRemote`
        // is then false.
        if (remote.status == 0 && !remote.stdoutOverLimit) remotes_ = Analysis::parseRemotes(remote.stdout);
        payload_.hasRemote = !remotes_.empty();

        // With no refs there is nothing to analyse, so the map ends with just the repository
        // state.
        loadRefs();
        if (refs_.empty()) return finish(state);
        // Groups copies by branch: `copiesOf_[b]` lists positions in `refs_.copies()`, so a branch
        // with a local and a remote-tracking copy gets two entries.
        copiesOf_.resize(refs_.all().size());
        for (std::size_t copy = 0; copy < refs_.copies().size(); ++copy)
            copiesOf_[refs_.copies()[copy].branch].push_back(copy);
        determineBaseBranch();
        // The base is chosen from refs that exist, so `indexOf` is expected to find it.
        if (payload_.baseBranch) {
            baseIndex_ = refs_.indexOf(*payload_.baseBranch);
            baseRev_ = Analysis::revision(refs_.all()[*baseIndex_]);
            heldByBase_ = tipsHeldBy(*baseIndex_);
        }
        std::optional<std::size_t> currentIndex;
        if (payload_.currentBranch) currentIndex = refs_.indexOf(*payload_.currentBranch);
        if (currentIndex) heldByCurrent_ = tipsHeldBy(*currentIndex);

        // The base's first-parent line, up to `firstParentScanLimit` commits; it separates
        // fast-forward merges from merge commits and tells whether a merge base lies on the base's
        // own line.
        if (baseRev_) {
            auto scan =
                git({"rev-list", "--first-parent",
                     "--max-count=" + std::to_string(Analysis::firstParentScanLimit), *baseRev_, "--"},
                    limits_.outputBytes);
            if (scan.status == 0 && !scan.stdoutOverLimit)
                firstParent_ = Analysis::parseFirstParentScan(scan.stdout);
        }
        auto worktrees = git({"worktree", "list", "--porcelain"}, limits_.outputBytes);
        if (worktrees.status == 0 && !worktrees.stdoutOverLimit)
            worktrees_ = Analysis::parseWorktrees(worktrees.stdout);
        loadWorkingTreeFlags();

        // Push states first: a budget spent on changed files must not leave them unknown.
        for (const auto& ref : refs_.all()) pushStates_.push_back(resolvePushState(ref));
        analyse();
        // Only branches with open work and at least one changed file take part in overlap
        // detection.
        for (std::size_t index = 0; index < refs_.all().size(); ++index) {
            const auto& entry = computed_[index];
            if ((entry.mergeState == "unmerged" || entry.mergeState == "mergedWithFollowUp") &&
                entry.changedFiles && !entry.changedFiles->empty()) {
                open_.push_back({refs_.all()[index].name, *entry.changedFiles});
            }
        }
        overlaps_.emplace(open_);
        auto overlapping = overlaps_->overlapping();

        std::vector<GitBranchMapNodePayload> nodes;
        for (std::size_t index = 0; index < refs_.all().size(); ++index)
            nodes.push_back(makeNode(refs_.all()[index], computed_[index], pushStates_[index]));
        // Priority uses relevant names, overlapping branches and the present time before sorting,
        // so bounding keeps the most relevant nodes.
        Ranking::applyPriority(nodes, relevantNames(nodes), overlapping, Date::now());
        Ranking::sortNodes(nodes);
        payload_.totalCount = static_cast<std::int64_t>(nodes.size());
        // `totalCount` is taken before bounding; the truncated count is taken after
        // completeShownNodes, which can drop further nodes to fit the event size.
        payload_.nodes = Ranking::boundedNodes(nodes, limit);
        nodes.clear();
        completeShownNodes();
        payload_.truncatedCount =
            std::max<std::int64_t>(0, payload_.totalCount - static_cast<std::int64_t>(payload_.nodes.size()));
        // One notice covers both budgets: per-branch runs and graph-walk work.
        if (runsLeft_ == 0 || workExhausted_)
            logger_.notice("Branch map bounded: some answers are left undetermined");
        return finish(state);
    }

  private:
    // Prepends "git" and applies the overall run-time limit to every command; output above
    // `maxStdout` is reported by the runner as over limit.
    GitProcessExecutionResult git(std::vector<std::string> arguments, std::size_t maxStdout = smallOutput) {
        arguments.insert(arguments.begin(), "git");
        GitProcessLimits limits;
        limits.overall = limits_.runTime;
        limits.maxStdout = maxStdout;
        return runner_.runWithin(arguments, folder_, environment_, limits);
    }

    // A run for single branches, within the map's budget of them.
    std::optional<GitProcessExecutionResult> branchRun(std::vector<std::string> arguments,
                                                       std::size_t maxStdout = smallOutput) {
        // Once the budget is spent, callers get no result and treat the answer as "historyTooLong"
        // or unknown.
        if (runsLeft_ == 0) return std::nullopt;
        --runsLeft_;
        return git(std::move(arguments), maxStdout);
    }

    // Moves the payload out, so the Computation must not be used for a second run.
    GitBranchMapPayload finish(const std::string& state) {
        payload_.repositoryState = state;
        payload_.generatedAt = Date::now().isoSeconds();
        return std::move(payload_);
    }

    // A failed or cut listing is logged and leaves `refs_` empty, which makes `run` finish early.
    void loadRefs() {
        auto result = git({"for-each-ref", Analysis::refListingFormat(), "refs/heads", "refs/remotes"},
                          limits_.outputBytes);
        if (result.status != 0 || result.stdoutOverLimit) {
            logger_.error(fmt::format("Failed to enumerate refs: {}", result.stderr));
            return;
        }
        refs_ = Analysis::parseRefListing(result.stdout, remotes_);
    }

    // Prefers the branch origin/HEAD points at, if that branch is listed; otherwise "main", then
    // "master"; with none of these no base is set and every ref becomes undetermined.
    void determineBaseBranch() {
        auto result = git({"symbolic-ref", "refs/remotes/origin/HEAD"});
        if (result.status == 0) {
            auto branch = Analysis::branchName(Text::trim(result.stdout), remotes_);
            if (branch && refs_.contains(branch->first)) {
                payload_.baseBranch = branch->first;
                return;
            }
        }
        for (const char* name : {"main", "master"}) {
            if (refs_.contains(name)) {
                payload_.baseBranch = name;
                return;
            }
        }
    }

    // The tips that lie in the history of some copy (local or remote-tracking) of the branch.
    std::unordered_set<std::string> tipsHeldBy(std::size_t branch) {
        // With several `--merged` filters git lists refs reachable from any of them, so the result
        // is the union over all copies of the branch.
        std::vector<std::string> arguments{"for-each-ref", "--format=%(objectname)"};
        for (std::size_t copy : copiesOf_[branch])
            arguments.push_back("--merged=" + refs_.copies()[copy].fullRef);
        arguments.insert(arguments.end(), {"refs/heads", "refs/remotes"});
        auto result = git(arguments, limits_.outputBytes);
        std::unordered_set<std::string> tips;
        if (result.status != 0 || result.stdoutOverLimit) return tips;
        for (auto line : Text::nonEmptyLines(result.stdout)) tips.emplace(Text::trim(line));
        return tips;
    }

    // Sets the current branch's uncommitted and conflict flags from `git status`.
    void loadWorkingTreeFlags() {
        auto status = git({"status", "--porcelain=v2", "--untracked-files=all"}, limits_.outputBytes);
        // A failed status leaves the flags at their defaults, unless it failed only after filling
        // the output limit.
        if (status.status != 0 && !status.stdoutOverLimit) return;
        std::string_view output = status.stdout;
        // Cut output is trimmed back to its last full line; with no newline at all, `rfind` gives
        // npos and npos + 1 is 0, so nothing is parsed.
        if (status.stdoutOverLimit) output = output.substr(0, output.rfind('\n') + 1);
        flags_ = Analysis::parseWorkingTreeFlags(output);
        if (status.stdoutOverLimit && !flags_.hasConflicts) {
            // The listing went on past what was read: ask for unmerged entries alone.
            auto unmerged = git({"ls-files", "--unmerged"}, 1);
            flags_.hasConflicts =
                unmerged.stdoutOverLimit || (unmerged.status == 0 && !unmerged.stdout.empty());
            // Conflicts count as uncommitted changes.
            flags_.hasUncommitted = flags_.hasUncommitted || flags_.hasConflicts;
        }
    }

    // Saturates at zero, since `work_` can pass `limits_.work` after the last spend.
    std::size_t workLeft() const { return limits_.work - std::min(work_, limits_.work); }

    // Merge state, counts and changed files of every ref.
    void analyse() {
        const auto& all = refs_.all();
        computed_.assign(all.size(), {});
        std::vector<std::size_t> analysed;
        for (std::size_t index = 0; index < all.size(); ++index) {
            auto& result = computed_[index];
            auto undetermined = [&](const char* reason) {
                result.mergeState = "undetermined";
                result.undeterminedReason = reason;
            };
            if (!payload_.baseBranch) {
                undetermined(payload_.isShallow ? "shallow" : "baseUnknown");
            } else if (index == *baseIndex_) {
                result.mergeState = "base";
            } else if (payload_.isShallow) {
                undetermined("shallow");
            } else if (!baseRev_ || !Analysis::revision(all[index])) {
                undetermined("baseUnknown");
            } else {
                analysed.push_back(index);
            }
        }
        // Nothing to count, so no walk or per-branch command is run.
        if (analysed.empty()) return;

        std::vector<Counts> counts(all.size());
        loadCounts(analysed, counts);
        std::vector<std::size_t> diffs;
        for (std::size_t index : analysed) {
            if (decideMergeState(index, counts[index])) diffs.push_back(index);
        }
        loadChangedFiles(diffs, counts);
    }

    // One walk of every commit on branches and remotes outside the base lets most refs be counted
    // without a command each; behind counts are then run once per distinct key, not once per
    // branch.
    void loadCounts(const std::vector<std::size_t>& analysed, std::vector<Counts>& counts) {
        const auto& all = refs_.all();
        auto walk = git({"rev-list", "--parents", "--branches", "--remotes", "--not", *baseRev_, "--"},
                        limits_.outputBytes);
        std::optional<GitBranchAnalysisUnmerged> unmerged;
        if (walk.status == 0 && !walk.stdoutOverLimit) {
            unmerged = GitBranchAnalysisUnmerged::parse(walk.stdout);
        } else {
            // Without the walk every ref falls through to its own `rev-list` count, each spending
            // `runsLeft_`.
            logger_.notice("The walk of unmerged commits did not finish; branches are counted one by one");
        }
        walk.stdout.clear();

        std::unordered_map<std::string, std::optional<GitBranchAnalysisUnmerged::Reach>> reaches;
        std::map<std::string, std::optional<std::int64_t>> behindByKey;
        for (std::size_t index : analysed) {
            auto& entry = counts[index];
            const std::string& tip = *Analysis::tip(all[index]);
            // A tip the walk never met already lies in the base's history: nothing ahead, and
            // behind is the base minus that tip.
            if (unmerged && !unmerged->lacks(tip)) {
                entry.ahead = 0;
                entry.behindKey = tip;
                behindByKey.emplace(*entry.behindKey, std::nullopt);
                continue;
            }
            const GitBranchAnalysisUnmerged::Reach* reach = nullptr;
            if (unmerged && !workExhausted_) {
                // Cached per tip, so a local branch and its remote copy at the same commit are
                // walked once.
                auto [found, added] = reaches.try_emplace(tip);
                if (added) {
                    std::size_t spent = 0;
                    // A walk returns nothing when it would pass `workLeft()`; from then on no ref
                    // is walked and the rest are counted by command.
                    found->second = unmerged->reach(tip, spent, workLeft());
                    work_ += spent;
                    if (!found->second) workExhausted_ = true;
                }
                if (found->second) reach = &*found->second;
            }
            // A boundary too long for one command line is counted the plain way.
            if (reach && reach->boundary.size() * 41 > batchArgumentBytes) reach = nullptr;
            if (reach) {
                entry.ahead = reach->ahead;
                std::string key;
                // The space-joined boundary is the key, so branches that grew from the same base
                // commits share one behind count.
                for (const auto& sha : reach->boundary) key += (key.empty() ? "" : " ") + sha;
                entry.behindKey = key;
                behindByKey.emplace(key, std::nullopt);
                // An empty boundary means the branch shares no commit with the base.
                entry.noMergeBase = reach->boundary.empty();
                entry.mergeBase = newestOnBaseLine(reach->boundary);
                entry.singleCommit = reach->singleCommit;
                continue;
            }
            // Counted on its own, as the walks could not.
            auto result = branchRun(
                {"rev-list", "--left-right", "--count", *baseRev_ + "..." + revisionOf(index), "--"});
            if (!result) {
                // The run budget is spent, so the counts are missing for that reason rather than a
                // failed command.
                entry.missing = "historyTooLong";
                continue;
            }
            auto aheadBehind =
                result->status == 0 ? Analysis::parseAheadBehind(result->stdout) : std::nullopt;
            if (!aheadBehind) continue;
            entry.ahead = aheadBehind->first;
            entry.behind = aheadBehind->second;
        }
        // The base minus the key's commits gives the behind count for every branch holding that
        // key.
        for (auto& [key, behind] : behindByKey) {
            std::vector<std::string> arguments{"rev-list", "--count", *baseRev_, "--not"};
            for (auto sha : Text::split(key, " ")) {
                if (!sha.empty()) arguments.emplace_back(sha);
            }
            arguments.push_back("--");
            auto result = branchRun(arguments);
            if (result && result->status == 0) behind = Analysis::parseCount(result->stdout);
            // -1 marks a skipped run, told apart from a failed command left empty.
            if (!result) behind = -1;
        }
        // Without a behind count the ahead count is dropped too, so decideMergeState sees both
        // missing and takes the recorded reason.
        for (std::size_t index : analysed) {
            auto& entry = counts[index];
            if (!entry.behindKey) continue;
            auto behind = behindByKey[*entry.behindKey];
            if (behind && *behind >= 0) {
                entry.behind = behind;
            } else {
                entry.missing = behind ? "historyTooLong" : "commandFailed";
                entry.ahead.reset();
            }
        }
    }

    // The one merge base among the base commits a branch grew from, when they all lie on the base's
    // first-parent line: the newest of them holds the others.
    std::optional<std::string> newestOnBaseLine(const std::vector<std::string>& boundary) const {
        // Positions count from the base's tip, so the smallest is the newest; boundary {X at 3, Y
        // at 10} gives X. A boundary commit off the scanned line gives nothing and leaves the
        // answer to `git merge-base`.
        if (boundary.size() == 1) return boundary.front();
        std::optional<std::string> newest;
        std::size_t newestPosition = 0;
        for (const auto& sha : boundary) {
            auto found = firstParent_.shas.find(sha);
            if (found == firstParent_.shas.end()) return std::nullopt;
            if (!newest || found->second < newestPosition) {
                newest = sha;
                newestPosition = found->second;
            }
        }
        return newest;
    }

    // Only called for analysed refs, which are known to have a revision.
    std::string revisionOf(std::size_t index) const { return *Analysis::revision(refs_.all()[index]); }

    // Decides the merge state; true when the branch's changed files are wanted.
    bool decideMergeState(std::size_t index, Counts& counts) {
        auto& result = computed_[index];
        const auto& ref = refs_.all()[index];
        auto undetermined = [&](const char* reason) {
            result.mergeState = "undetermined";
            result.undeterminedReason = reason;
            return false;
        };
        if (!counts.ahead || !counts.behind) return undetermined(counts.missing);
        result.ahead = counts.ahead;
        result.behind = counts.behind;
        const auto& tip = Analysis::tip(ref);
        if (tip && heldByBase_.contains(*tip)) {
            result.mergeState = "merged";
            // A tip on the first-parent line was taken by fast-forward; a tip off it came in by a
            // merge commit, unless the scan is empty or cut and cannot tell.
            if (firstParent_.shas.contains(*tip)) {
                result.integration = "fastForward";
            } else {
                result.integration =
                    !firstParent_.shas.empty() && !firstParent_.truncated ? "mergeCommit" : "unknown";
            }
            return false;
        }
        // Nothing ahead yet not held by the base copies; it stays unmerged and its changed files
        // come from a diff, not the single-commit batch.
        if (*result.ahead <= 0) {
            result.mergeState = "unmerged";
            counts.singleCommit = false;
            return true;
        }
        std::optional<std::string> mergeBase = counts.mergeBase;
        // Asked only when the walk left no merge base and did not find the histories disjoint.
        if (!mergeBase && !counts.noMergeBase) {
            auto run = branchRun({"merge-base", *baseRev_, revisionOf(index)});
            if (!run) return undetermined("historyTooLong");
            auto base = Text::trim(run->stdout);
            if (run->status == 0 && !base.empty()) mergeBase = std::string(base);
        }
        if (!mergeBase) return undetermined("commandFailed");
        // A scan that is cut or empty cannot tell a merge base off the line from one beyond the
        // scanned part.
        if (firstParent_.shas.contains(*mergeBase)) {
            result.mergeState = "unmerged";
        } else if (firstParent_.shas.empty() || firstParent_.truncated) {
            return undetermined("historyTooLong");
        } else {
            result.mergeState = "mergedWithFollowUp";
        }
        return true;
    }

    // Single-commit branches get their files from batched `git log` runs with no per-branch budget
    // spent; every other wanted branch, and any whose batch failed, runs its own diff.
    void loadChangedFiles(const std::vector<std::size_t>& wanted, const std::vector<Counts>& counts) {
        const auto& all = refs_.all();
        // A single commit on its merge base: `git log` gives its change for many branches in one run.
        std::map<std::string, std::optional<std::vector<std::string>>> byCommit;
        for (std::size_t index : wanted) {
            if (counts[index].singleCommit) byCommit.emplace(*Analysis::tip(all[index]), std::nullopt);
        }
        std::vector<std::string> batch;
        std::size_t batchBytes = 0;
        auto flush = [&] {
            // Each run lists the batch's commits without walking their history, one record per
            // commit.
            if (batch.empty()) return;
            // Named from the top whatever the user's diff.relative, as every branch's files are compared.
            std::vector<std::string> arguments{
                "log",        "--no-walk=unsorted",  "--name-only",    "--no-relative",
                "--no-color", "--no-show-signature", "--format=%x1e%H"};
            arguments.insert(arguments.end(), batch.begin(), batch.end());
            arguments.push_back("--");
            batch.clear();
            batchBytes = 0;
            auto result = git(arguments, limits_.outputBytes);
            if (result.status != 0 || result.stdoutOverLimit) return;
            // The text before the first mark is empty and finds no commit; each record's first
            // line is its `%H` id, the rest its file names.
            for (auto record : Text::split(result.stdout, recordMark)) {
                std::size_t end = record.find('\n');
                if (end == std::string_view::npos) end = record.size();
                auto found = byCommit.find(std::string(Text::trim(record.substr(0, end))));
                if (found != byCommit.end()) found->second = Analysis::parseChangedFiles(record.substr(end));
            }
        };
        for (const auto& [sha, files] : byCommit) {
            batch.push_back(sha);
            batchBytes += sha.size() + 1;
            // A batch is run once its ids reach the argument limit, and the remainder at the end.
            if (batchBytes >= batchArgumentBytes) flush();
        }
        flush();

        for (std::size_t index : wanted) {
            auto& result = computed_[index];
            if (counts[index].singleCommit) {
                if (const auto& files = byCommit[*Analysis::tip(all[index])]) {
                    result.changedFiles = files;
                    continue;
                }
            }
            // Three dots compare the branch with its merge base, so base changes since the branch
            // grew are not listed.
            auto diff = branchRun(
                {"diff", "--name-only", "--no-relative", *baseRev_ + "..." + revisionOf(index), "--"},
                diffOutput);
            if (diff && diff->status == 0 && !diff->stdoutOverLimit)
                result.changedFiles = Analysis::parseChangedFiles(diff->stdout);
        }
    }

    // A remote-only ref counts as pushed. The target is the configured upstream, or the matching
    // remote-tracking ref when there is one; with neither the state is "noUpstream".
    std::pair<std::string, std::optional<std::int64_t>> resolvePushState(const Analysis::BranchRef& ref) {
        if (!ref.localSha) return {"pushed", 0};
        std::optional<std::string> target = ref.upstream;
        if (!target && ref.remoteSha && !remotes_.empty()) target = ref.remoteRef;
        if (!target) return {"noUpstream", std::nullopt};
        if (ref.remoteSha == ref.localSha) return {"pushed", 0};
        std::string range = *target + ".." + *ref.localSha;
        // Cached by range, so refs with the same target and local commit share one count; a failed
        // or skipped count reports "noUpstream".
        auto [found, added] = pushCounts_.try_emplace(range);
        if (added) {
            auto result = branchRun({"rev-list", "--count", range, "--"});
            if (result && result->status == 0) found->second = Analysis::parseCount(result->stdout);
        }
        const auto& count = found->second;
        if (!count) return {"noUpstream", std::nullopt};
        if (*count > 0) return {"unpushed", *count};
        return {"pushed", 0};
    }

    // Compares resolved paths; a path that cannot be resolved is compared as written, after
    // normalizing.
    bool isOtherWorktree(const std::string& path) const {
        std::error_code error;
        auto canonical = [&](const std::filesystem::path& value) {
            auto resolved = std::filesystem::weakly_canonical(value, error);
            return (error ? value : resolved).lexically_normal();
        };
        return canonical(path) != canonical(folder_);
    }

    using PushState = std::pair<std::string, std::optional<std::int64_t>>;

    GitBranchMapNodePayload makeNode(const Analysis::BranchRef& ref, const Analysis::Computed& computed,
                                     const PushState& push) {
        GitBranchMapNodePayload node;
        node.name = ref.name;
        node.isCurrent = payload_.currentBranch == ref.name;
        node.isBase = payload_.baseBranch == ref.name;
        node.mergeState = computed.mergeState;
        node.undeterminedReason = computed.undeterminedReason;
        node.integration = computed.integration;
        node.aheadOfBase = computed.ahead;
        node.behindBase = computed.behind;
        if (computed.changedFiles)
            node.changedFileCount = static_cast<std::int64_t>(computed.changedFiles->size());
        // Derived from which copies exist: no local commit is remote-only, both is
        // local-and-remote.
        node.location = !ref.localSha ? "remoteOnly" : ref.remoteSha ? "localAndRemote" : "local";
        std::tie(node.pushState, node.unpushedCount) = push;
        if (auto worktree = worktrees_.find(ref.name); worktree != worktrees_.end()) {
            node.worktreePath =
                std::string(CutText::head(worktree->second, GitBranchMapProvider::maxWorktreePathBytes));
            node.inUseByOtherWorktree = isOtherWorktree(worktree->second);
        }
        node.hasUncommittedChanges = node.isCurrent && flags_.hasUncommitted;
        node.hasConflicts = node.isCurrent && flags_.hasConflicts;
        node.lastCommitDate = ref.date;
        // Only merged branches with a local copy, other than the base, are offered for cleanup.
        node.isCleanupCandidate = node.mergeState == "merged" && ref.localSha && !node.isBase;
        return node;
    }

    // The current branch, every branch whose tip its history holds, and the base.
    std::set<std::string> relevantNames(const std::vector<GitBranchMapNodePayload>& nodes) const {
        std::set<std::string> relevant;
        auto current =
            std::find_if(nodes.begin(), nodes.end(), [](const auto& node) { return node.isCurrent; });
        if (current != nodes.end()) {
            relevant.insert(current->name);
            for (const auto& ref : refs_.all()) {
                if (heldByCurrent_.contains(*Analysis::tip(ref))) relevant.insert(ref.name);
            }
        }
        if (payload_.baseBranch) relevant.insert(*payload_.baseBranch);
        return relevant;
    }

    // Subjects, parents and overlap lists, which only the nodes shown need, as long as the event has
    // room for them.
    void completeShownNodes() {
        std::vector<std::size_t> shown;
        for (const auto& node : payload_.nodes) shown.push_back(*refs_.indexOf(node.name));
        loadSubjects(shown);
        if (baseIndex_) containment_ = loadContainment();
        // The nodes get what the rest of the event leaves (its counts at their widest).
        GitBranchMapPayload envelope = payload_;
        envelope.nodes.clear();
        envelope.totalCount = envelope.truncatedCount = std::numeric_limits<std::int64_t>::max();
        envelope.generatedAt = Date::now().isoSeconds();
        std::size_t rest = json::encode(envelope.toJson()).size();
        std::size_t room =
            GitBranchMapProvider::maxEventBytes > rest ? GitBranchMapProvider::maxEventBytes - rest : 0;
        payload_.nodes = Ranking::withinBytes(std::move(payload_.nodes), room,
                                              [&](GitBranchMapNodePayload& node) { complete(node); });
    }

    // Takes the subject of the first copy, in listing order, that has a non-empty one; the base,
    // or a map with no base, has a confirmed parent and no parent search.
    void complete(GitBranchMapNodePayload& node) {
        std::size_t index = *refs_.indexOf(node.name);
        for (std::size_t copy : copiesOf_[index]) {
            auto found = subjects_.find(refs_.copies()[copy].sha);
            if (found != subjects_.end() && !found->second.empty()) {
                node.recentSubject = found->second;
                break;
            }
        }
        node.overlaps = overlaps_->of(node.name);
        if (!baseIndex_ || index == *baseIndex_) {
            node.parentConfidence = "confirmed";
            return;
        }
        std::optional<Analysis::Parent> parent;
        // Each parent search spends graph-walk work; once one fails for lack of it, every later
        // node is undetermined.
        if (containment_ && !workExhausted_) {
            std::size_t spent = 0;
            parent = containment_->parentOf(index, *baseIndex_, refs_, spent, workLeft());
            work_ += spent;
            if (!parent) workExhausted_ = true;
        }
        if (parent) {
            std::tie(node.parent, node.parentConfidence) = *parent;
        } else {
            node.parentConfidence = "undetermined";
        }
    }

    // The subjects of the shown nodes' commits, one ref read per commit. A reading that a long subject
    // cut short goes on with the commits it did not reach.
    void loadSubjects(const std::vector<std::size_t>& shown) {
        std::map<std::string, std::string> wanted;  // commit -> a ref pointing at it
        for (std::size_t index : shown) {
            for (std::size_t copy : copiesOf_[index]) {
                const auto& entry = refs_.copies()[copy];
                wanted.emplace(entry.sha, entry.fullRef);
            }
        }
        while (!wanted.empty()) {
            std::vector<std::string> arguments{"for-each-ref", Analysis::subjectFormat()};
            std::vector<std::string> asked;
            std::size_t bytes = 0;
            for (const auto& [sha, fullRef] : wanted) {
                // Stops adding refs once the batch reaches the argument limit; the rest wait for
                // the next round.
                if (bytes >= batchArgumentBytes) break;
                arguments.push_back(fullRef);
                asked.push_back(sha);
                bytes += fullRef.size() + 1;
            }
            // Caps the rounds, each a full reading, so long subjects cannot keep the loop going.
            if (subjectReadingsLeft_ == 0) return;
            --subjectReadingsLeft_;
            auto result = git(arguments, subjectOutput);
            if (result.status != 0 && !result.stdoutOverLimit) return;
            std::size_t found = 0;
            for (auto& [sha, subject] : Analysis::parseSubjects(result.stdout, result.stdoutOverLimit)) {
                if (wanted.erase(sha) != 0) {
                    subjects_[sha] = std::move(subject);
                    ++found;
                }
            }
            // A cut reading that found nothing would repeat forever, so it ends here.
            if (result.stdoutOverLimit && found == 0) return;
            // A reading that ended by itself answered for every ref it was given.
            if (!result.stdoutOverLimit) {
                // Commits given no subject are dropped too, so every complete reading shrinks
                // `wanted` and the loop ends.
                for (const auto& sha : asked) wanted.erase(sha);
            }
        }
    }

    // Reads only commits that a branch or remote ref points at, with parents, in topological
    // order; the table is built from that within `containmentBits`.
    std::optional<GitBranchAnalysisContainment> loadContainment() {
        auto graph =
            git({"log", "--clear-decorations", "--decorate-refs=refs/heads/", "--decorate-refs=refs/remotes/",
                 "--simplify-by-decoration", "--topo-order", "--no-show-signature", "--no-color",
                 "--format=%H %P", "--branches", "--remotes", "--"},
                limits_.outputBytes);
        if (graph.status != 0 || graph.stdoutOverLimit) {
            logger_.notice("The branch graph could not be read; parents are left undetermined");
            return std::nullopt;
        }
        auto table = GitBranchAnalysisContainment::build(graph.stdout, refs_, limits_.containmentBits);
        if (!table)
            logger_.notice("Too many branches for the containment table; parents are left undetermined");
        return table;
    }

    // Borrowed from the provider, which outlives the Computation within loadBranchMap.
    GitProcessRunning& runner_;
    const SystemLogger& logger_;
    const GitBranchMapProvider::Limits& limits_;
    std::filesystem::path folder_;
    // Own copy, with the git overrides set in the constructor.
    std::map<std::string, std::string> environment_;
    GitBranchMapPayload payload_;
    std::vector<std::string> remotes_;
    Analysis::BranchRefs refs_;
    // Per branch, its copies' positions in `refs_.copies()`, in listing order.
    std::vector<std::vector<std::size_t>> copiesOf_;
    // Set only when a base branch was found; `baseRev_` may still be empty if the base has no
    // revision.
    std::optional<std::size_t> baseIndex_;
    std::optional<std::string> baseRev_;
    std::unordered_set<std::string> heldByBase_;
    std::unordered_set<std::string> heldByCurrent_;
    Analysis::FirstParentScan firstParent_;
    std::map<std::string, std::string> worktrees_;
    Analysis::WorkingTreeFlags flags_;
    std::vector<Analysis::Computed> computed_;
    std::vector<Ranking::OpenBranch> open_;
    // Built from `open_` once changed files are known; `complete` reads overlaps from it.
    std::optional<Ranking::Overlaps> overlaps_;
    std::optional<GitBranchAnalysisContainment> containment_;
    // Push counts per range, the empty ones failed or skipped.
    std::map<std::string, std::optional<std::int64_t>> pushCounts_;
    std::map<std::string, std::string> subjects_;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> pushStates_;
    // Per-branch commands left; once zero, branchRun returns nothing.
    std::size_t runsLeft_;
    // Each reading covers many commits; only subjects longer than a reading holds take more.
    std::size_t subjectReadingsLeft_ = 64;
    // Graph-walk work spent by unmerged walks and parent searches alike; workLeft gives their
    // shared remainder.
    std::size_t work_ = 0;
    // Once set, no further walk or parent search is tried.
    bool workExhausted_ = false;
};

}  // namespace

// Uses default limits.
GitBranchMapProvider::GitBranchMapProvider(std::shared_ptr<GitProcessRunning> processRunner,
                                           Environment::Map environment)
    : GitBranchMapProvider(std::move(processRunner), std::move(environment), Limits{}) {}

GitBranchMapProvider::GitBranchMapProvider(std::shared_ptr<GitProcessRunning> processRunner,
                                           Environment::Map environment, Limits limits)
    : processRunner_(std::move(processRunner)), environment_(std::move(environment)), limits_(limits) {}

// A fresh Computation per call keeps nothing between maps; `limit` bounds the nodes returned.
GitBranchMapPayload GitBranchMapProvider::loadBranchMap(const ProjectMetadata& metadata, std::int64_t limit) {
    return Computation(*processRunner_, environment_, metadata, logger_, limits_).run(limit);
}

}  // namespace pelko
