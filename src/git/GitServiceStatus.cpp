// GitService: status, commit, push, pull, fetch and status detail.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "git/GitOutputText.hpp"
#include "git/GitQuotedPath.hpp"
#include "git/GitService.hpp"
#include "platform/HeldFolder.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {

namespace {

constexpr const char* unresolvedConflictsText =
    "未解決のコンフリクトがあります。コンフリクトを解決してからコミットしてください";

constexpr const char* unresolvedConflictsOutsideText =
    "プロジェクトのフォルダの外に未解決のコンフリクトがあります。"
    "コンフリクトを解決してからコミットしてください";

// Enough for the first conflicted path's name, named in the refusal.
constexpr std::size_t conflictNameLimit = 4096;

// Only what lies in the project folder, which may be a folder inside the repository.
const std::vector<std::string> statusArguments{
    "status", "--porcelain", "--branch", "--untracked-files=all", "--", "."};

// An unnamed file of ours, readable and writable by us alone, gone once closed; in `folder` where it
// can be made so, else in memory.
UniqueFd scratchFile(const std::filesystem::path& folder) {
    UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.valid()) file.reset(::memfd_create("pelko-git-list", MFD_CLOEXEC));
    return file;
}

// The name of the private folder that holds a commit's copy of the index, before its unique part.
constexpr const char* indexCopyPrefix = "pelko-git-index";

// Where that folder is made: the first of these where one can be.
std::array<std::filesystem::path, 2> indexCopyParents(const XdgFolders& folders) {
    return {folders.tempDir, std::filesystem::path("/tmp")};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Copies the index at `index` (from `directory` when relative) to "index" in the folder open as `into`: 0,
// or the errno of the step that failed. A repository without an index has none to copy, as git reads it.
// Only a regular file is read, never through a link, and only as far as it was long when opened.
int copyIndex(const std::filesystem::path& directory, const std::filesystem::path& index, int into) {
    const std::filesystem::path path = index.is_absolute() ? index : directory / index;
    UniqueFd from(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!from.valid()) return errno == ENOENT ? 0 : errno;
    struct stat status {};
    if (::fstat(from.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    UniqueFd to(::openat(into, "index", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) return errno;
    auto left = static_cast<std::uint64_t>(status.st_size);
    while (left > 0) {
        ssize_t copied = ::copy_file_range(from.get(), nullptr, to.get(), nullptr, left, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
            copied = ::sendfile(to.get(), from.get(), nullptr, left);
        if (copied < 0) return errno;
        if (copied == 0) break;
        left -= static_cast<std::uint64_t>(copied);
    }
    return 0;
}

// Porcelain v1 names paths from the repository's top: the project's own prefix comes off.
void makeRelative(std::string& path, std::string_view prefix) {
    if (!prefix.empty() && path.starts_with(prefix)) path.erase(0, prefix.size());
}

}  // namespace

std::string GitService::placeInRepository(const ProjectMetadata& project, const std::string& option) {
    auto result = runGit({"rev-parse", option}, project, false, true);
    if (!result.ok()) return {};
    std::string prefix = std::move(result.value());
    if (prefix.ends_with('\n')) prefix.pop_back();
    return prefix;
}

void GitService::refreshStatus(const std::optional<Uuid>& projectID) {
    // No project: the one active when asked, so the request takes its place on that project's sequence
    // at once and a barrier asked for later finds it there.
    enqueue(projectID, Refusal::statusWithPlaceholder, "git status",
            [](GitService& self, const Project& project) { self.runRefreshStatus(project); });
}

void GitService::commit(const Uuid& projectID, const std::string& message) {
    bool known =
        enqueue(projectID, Refusal::result, "git commit",
                [message](GitService& self, const Project& project) { self.runCommit(project, message); });
    // A blank message is refused without a project, so an unknown one hears it too.
    if (!known && GitOutputText::trim(message).empty()) {
        sendLater([](GitServiceEventSink& sink) {
            sink.gitServiceDidFail("コミットメッセージを入力してください");
        });
    }
}

void GitService::push(const Uuid& projectID) {
    enqueue(projectID, Refusal::result, "git push", [](GitService& self, const Project& project) {
        self.runRemoteOperation(project, {"push", "--progress"}, "Push", "git push", "Push が完了しました");
    });
}

void GitService::pull(const Uuid& projectID) {
    enqueue(projectID, Refusal::result, "git pull", [](GitService& self, const Project& project) {
        self.runRemoteOperation(project, {"pull", "--rebase", "--progress"}, "Pull", "git pull",
                                "Pull が完了しました");
    });
}

void GitService::fetch(const Uuid& projectID) {
    enqueue(projectID, Refusal::result, "git fetch", [](GitService& self, const Project& project) {
        self.runRemoteOperation(project, {"fetch", "--progress"}, "Fetch", "git fetch",
                                "Fetch が完了しました");
    });
}

void GitService::fetchStatusDetail(const Uuid& projectID) {
    enqueue(projectID, Refusal::result, "git status",
            [](GitService& self, const Project& project) { self.runStatusDetail(project); });
}

GitStatusPayload GitService::parseStatus(const std::string& output, const Uuid& projectId) {
    GitStatusPayload payload = GitStatusPayload::placeholder(projectId);
    for (auto line : GitOutputText::nonEmptyLines(output)) {
        if (line.starts_with("## ")) {
            auto branch = GitStatusDetailMapper::parseBranchLine(line.substr(3));
            payload.branch = std::move(branch.branch);
            payload.ahead = branch.ahead;
            payload.behind = branch.behind;
        } else if (line.starts_with("?? ")) {
            payload.untracked.push_back({GitQuotedPath::unquote(line.substr(3)), "?"});
        } else if (line.size() > 2) {
            GitStatusPayload::File file{GitStatusDetailMapper::splitPaths(line.substr(3)).second,
                                        std::string(line.substr(0, 2))};
            if (line[0] != ' ') payload.staged.push_back(file);
            if (line[1] != ' ') payload.unstaged.push_back(std::move(file));
        }
    }
    payload.pending =
        static_cast<std::int64_t>(payload.staged.size() + payload.unstaged.size() + payload.untracked.size());
    return payload;
}

void GitService::runRefreshStatus(const Project& project) {
    std::string prefix = placeInRepository(project.metadata, "--show-prefix");
    auto result = runGit(statusArguments, project.metadata, false, true);
    if (result.ok()) {
        auto payload = parseStatus(result.value(), project.id);
        for (auto* list : {&payload.staged, &payload.unstaged, &payload.untracked}) {
            for (auto& file : *list) makeRelative(file.path, prefix);
        }
        clearMissingRemote(project.id);
        send([&](GitServiceEventSink& sink) { sink.gitServiceDidUpdateStatus(payload); });
        return;
    }
    const GitError& error = result.error();
    if (meansMissingRemote(error, "git status")) {
        notifyMissingRemoteIfNeeded(project.id);
    } else {
        auto friendly = error.kind() == GitError::Kind::commandFailed
                            ? friendlyMessageForGitCommandFailure("git status", error.text())
                            : std::nullopt;
        std::string message = friendly ? *friendly : error.description();
        send([&](GitServiceEventSink& sink) { sink.gitServiceDidFail(message); });
    }
    auto placeholder = GitStatusPayload::placeholder(project.id);
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidUpdateStatus(placeholder); });
}

void GitService::runCommit(const Project& project, const std::string& message) {
    if (GitOutputText::trim(message).empty()) {
        send([](GitServiceEventSink& sink) {
            sink.gitServiceDidFail("コミットメッセージを入力してください");
        });
        return;
    }
    // `add -A` would mark conflicted files resolved, markers and all, and the commit would conclude the
    // merge, rebase or cherry-pick: nothing is staged while the index holds unmerged entries anywhere.
    auto unmerged = runGitBounded({"diff-files", "--name-only", "-z", "--diff-filter=U"}, project.metadata,
                                  conflictNameLimit);
    if (!unmerged.ok()) {
        handleGitError(unmerged.error(), "git diff-files", project.id);
        return;
    }
    if (unmerged.value().overLimit || !unmerged.value().text.empty()) {
        std::string message = unresolvedConflictsMessage(project, unmerged.value());
        send([&](GitServiceEventSink& sink) { sink.gitServiceDidFail(message); });
        return;
    }
    // What the project's views show is what it commits: the folder's changes only, as `git add -A -- .`
    // there takes them. What the user staged elsewhere stays staged, and git commits it as it would.
    // Taken in two steps, since git refuses that pathspec where the folder itself counts as ignored (a
    // list that ignores everything and lets chosen files back in): the untracked files git takes, then
    // the tracked files' changes. The step git may refuse (a repository without commits inside the
    // folder, a name git cannot store) comes first, so that a refusal leaves the index as the user
    // staged it.
    if (auto added = addUntrackedFiles(project.metadata); !added.ok()) {
        handleGitError(added.error(), "git add", project.id);
        return;
    }
    if (auto updated = runGit({"add", "--update", "--", "."}, project.metadata, false); !updated.ok()) {
        handleGitError(updated.error(), "git add", project.id);
        return;
    }
    // On standard input, exactly as given: a message of any length, never an option.
    if (auto committed = runGitWithInput({"commit", "-F", "-"}, project.metadata, message); !committed.ok()) {
        handleGitError(committed.error(), "git commit", project.id);
        return;
    }
    send([](GitServiceEventSink& sink) { sink.gitServiceDidSucceed("コミットしました"); });
    queueFollowUpRefresh(project);
}

void GitService::sweepLeftFolders(const Environment::Map& environment) {
    HeldFolder::sweep(indexCopyParents(XdgFolders::from(Environment(environment))), indexCopyPrefix);
}

GitResult<bool> GitService::addUntrackedFiles(const ProjectMetadata& project) {
    // Which new files `git add -A -- .` takes is git's to say: those its lists do not ignore, inside the
    // sparse checkout, under names it can store. git answers on a copy of the index, marking each file it
    // takes as to be added without reading it (so the copy costs no file's contents): a refusal ends
    // there, and the index stays as the user staged it. A file outside the sparse checkout is left out
    // and named, and the rest go on, as with git (its status 1 says so).
    const auto folders = XdgFolders::from(Environment(options_.environment));
    std::optional<HeldFolder> copy;
    for (const auto& parent : indexCopyParents(folders)) {
        if ((copy = HeldFolder::make(parent, indexCopyPrefix))) break;
    }
    if (!copy) return GitError::launchFailed("no private folder for a copy of the index");
    auto index = runGit({"rev-parse", "--git-path", "index"}, project, false, true);
    if (!index.ok()) return index.error();
    if (index.value().ends_with('\n')) index.value().pop_back();
    if (auto copied = copyIndex(folder(project), index.value(), copy->fd()); copied != 0)
        return GitError::launchFailed(std::strerror(copied));
    auto onCopy = baseEnvironment(false);
    onCopy["GIT_INDEX_FILE"] = (copy->path() / "index").string();
    // The copy is written whole, with no part shared with the index's own files, and in the form this git
    // reads back (it cannot mark files in a sparse index).
    const std::vector<std::string> copyOptions{"-c", "index.sparse=false", "-c", "core.splitIndex=false"};
    std::vector<std::string> marking{"git"};
    marking.insert(marking.end(), copyOptions.begin(), copyOptions.end());
    marking.insert(marking.end(), {"add", "--intent-to-add", "--all", "--", "."});
    auto result = processRunner_->run(marking, folder(project), onCopy);
    if (result.status != 0 && result.status != 1)
        return GitError::commandFailed(std::string(GitOutputText::trim(result.stderr)));

    // The files marked, named from the folder, go through a file of ours, never held in memory: a tree of
    // a million new files names them in tens of megabytes, and git reads them back from it.
    auto list = scratchFile(folders.tempDir);
    if (!list.valid()) return GitError::launchFailed(std::strerror(errno));
    std::uint64_t listed = 0;
    int writeError = 0;
    GitProcessStreams listing;
    listing.output = [&](std::string_view bytes) {
        if (!writeAll(list.get(), bytes)) {
            writeError = errno;
            return false;
        }
        listed += bytes.size();
        return true;
    };
    // A repository nested in the folder is marked by its name, as a link to its commit. Files the user
    // marked so by hand are listed too, and staged as `git add -A` stages them.
    std::vector<std::string> marked{"git"};
    marked.insert(marked.end(), copyOptions.begin(), copyOptions.end());
    marked.insert(marked.end(), {"diff-files", "-z", "--name-only", "--diff-filter=A", "--relative",
                                 "--no-color", "--ignore-submodules=dirty", "--", "."});
    onCopy["GIT_OPTIONAL_LOCKS"] = "0";
    result = processRunner_->runStreaming(marked, folder(project), onCopy, {}, listing);
    if (writeError != 0) return GitError::launchFailed(std::strerror(writeError));
    if (result.status != 0) return GitError::commandFailed(std::string(GitOutputText::trim(result.stderr)));
    copy.reset();
    if (listed == 0) return false;
    if (::lseek(list.get(), 0, SEEK_SET) != 0) return GitError::launchFailed(std::strerror(errno));
    // Names, not pathspecs: matching a pathspec per file would cost git time with the square of their
    // number. Each goes into the index as `git add` puts it, through the user's filters; none is looked
    // up against the ignore lists again. A file gone since it was listed (an editor's swap file) is left
    // out; one the user had marked to be added leaves the index, as `git add -A` takes it out.
    GitProcessStreams input;
    input.input = list.get();
    // git frees and takes back its compression buffers for every file it stores; with a little room kept
    // at the top of its heap (glibc's setting, where the user has none) that costs no system call each,
    // and a hundred thousand new files go in as fast as `git add` puts them.
    auto environment = baseEnvironment(false);
    environment.try_emplace("MALLOC_TOP_PAD_", "16777216");
    result = processRunner_->runStreaming(
        {"git", "update-index", "--add", "--replace", "--remove", "-z", "--stdin"}, folder(project),
        environment, {}, input);
    if (result.status != 0) return GitError::commandFailed(std::string(GitOutputText::trim(result.stderr)));
    return true;
}

std::string GitService::unresolvedConflictsMessage(const Project& project, const BoundedOutput& unmerged) {
    // A folder project's views never show a conflict outside the folder: the refusal says where it is.
    auto inside =
        runGitBounded({"diff-files", "--name-only", "-z", "--diff-filter=U", "--", "."}, project.metadata, 1);
    if (!inside.ok() || inside.value().overLimit || !inside.value().text.empty())
        return unresolvedConflictsText;
    std::size_t end = unmerged.text.find('\0');
    if (end == std::string::npos) return unresolvedConflictsOutsideText;
    return std::string(unresolvedConflictsOutsideText) + " (" + unmerged.text.substr(0, end) + ")";
}

void GitService::runRemoteOperation(const Project& project, const std::vector<std::string>& arguments,
                                    const std::string& operation, const std::string& commandDescription,
                                    const std::string& successText) {
    bool forPush = arguments.front() == "push";
    auto remote = remoteToContact(project.metadata, forPush);
    if (!remote) {
        notifyMissingRemoteIfNeeded(project.id);
        return;
    }
    bool requiresAuth = isGitHubOnly(*remote) && connectionLeftToUser(*remote, project.metadata);
    if (requiresAuth && !ensureAuthenticated(operation, false)) {
        clearMissingRemote(project.id);
        return;
    }
    // The remote git would pick, named, so git contacts exactly the URLs checked above. Progress keeps a
    // moving transfer talking, so silence outside the user's hooks means the remote has stopped.
    auto network = networkRun(*remote, project.metadata);
    std::vector<std::string> command = network.options;
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (requiresAuth) command.push_back("--recurse-submodules=no");
    command.insert(command.end(), {"--", remote->name});
    auto result = runGit(command, project.metadata, requiresAuth, false, &network.limits);
    // A remote was found, but a branch without an upstream fails with the same notice: its mark stays,
    // so a repeat within the second is not told again.
    if (result.ok() || !meansMissingRemote(result.error(), commandDescription))
        clearMissingRemote(project.id);
    if (!result.ok()) {
        handleGitError(result.error(), commandDescription, project.id);
        return;
    }
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidSucceed(successText); });
    queueFollowUpRefresh(project);
}

void GitService::runStatusDetail(const Project& project) {
    std::string prefix = placeInRepository(project.metadata, "--show-prefix");
    auto result = runGit(statusArguments, project.metadata, false, true);
    if (!result.ok()) {
        handleGitError(result.error(), "git status", project.id);
        return;
    }
    clearMissingRemote(project.id);
    auto components = statusMapper_.parse(result.value());
    for (auto* list : {&components.staged, &components.unstaged, &components.untracked}) {
        for (auto& change : *list) makeRelative(change.path, prefix);
    }

    GitStatusDetailPayload payload;
    payload.projectId = project.id.string();
    payload.branch = components.branch.empty() ? "--" : components.branch;
    auto head = runGit({"rev-parse", "HEAD"}, project.metadata, false, true);
    payload.headSha = head.ok() ? std::string(GitOutputText::trim(head.value())) : "--";
    payload.ahead = components.ahead;
    payload.behind = components.behind;
    payload.remote = components.remote;
    payload.staged = statusMapper_.buildTree(components.staged);
    payload.unstaged = statusMapper_.buildTree(components.unstaged);
    payload.untracked = statusMapper_.buildTree(components.untracked);
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidLoadStatusDetail(payload); });
}

}  // namespace pelko
