/*
 * Turns a watcher's event deliveries into debounced batches of folders to reload, and lists
 * project folders beneath one root descriptor. activateMonitoring builds a watcher through the
 * factory, stamps the session with a fresh generation, and gives the watcher a callback into
 * State::record. record maps each event to the folder it affects and drops excluded events and
 * folder modifications that an inner change covers. It then schedules flushChanges on the debounce
 * queue, which passes the gathered batch to the callback executor; onChange runs there only while
 * the same generation is still monitoring. Callbacks reach the shared State only through weak
 * pointers, so a callback that arrives after the service is gone does nothing.
 */
#include "explorer/ExplorerService.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <set>

#include "config/ProjectMetadata.hpp"
#include "explorer/InotifyExplorerWatcher.hpp"
#include "platform/Collation.hpp"
#include "platform/MainQueue.hpp"
#include "platform/ProjectPath.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {

namespace {

// The project's root rule (ProjectMetadata::resolveRootFolder); a missing root keeps its missing part
// as written, so that its listings answer "notFound" rather than failing.
std::string resolveRoot(const std::filesystem::path& rootPath) {
    return ProjectMetadata::resolveRootFolder(rootPath.string()).string();
}

std::string parentOf(const std::string& relativePath) {
    return std::string(ProjectPath::folderOf(relativePath));
}

// The immutable settings of one session, shared by record and flush; the generation tells a stale
// delivery apart from the current session.
struct MonitoringContext {
    Uuid generation;
    Uuid projectId;
    std::string rootPath;
    ExplorerExclusionRules exclusions;
    ExplorerService::ChangeHandler onChange;
};

// One event prepared for a batch.
struct IndexedFileEvent {
    ExplorerFileEvent event;
    std::string standardizedPath;
    std::optional<std::string> directoryPath;
    bool isExcluded = false;
};

// The folder to reload for an event, relative to the root, "" being the root. A file reloads its
// parent. A folder that was modified, or changed in an unknown way, reloads itself; a folder that
// came, went or moved reloads its parent. Example: a modified "a/b" gives "a/b", a removed "a/b"
// gives "a".
std::string affectedDirectory(const ExplorerFileEvent& event, const std::string& relativePath,
                              const std::string& standardizedPath) {
    if (relativePath.empty()) return {};
    switch (event.itemKind) {
        case ExplorerFileItemKind::file:
            return parentOf(relativePath);
        case ExplorerFileItemKind::directory:
            if (event.changeKind == ExplorerFileChangeKind::modified ||
                event.changeKind == ExplorerFileChangeKind::unknown) {
                return relativePath;
            }
            return parentOf(relativePath);
        case ExplorerFileItemKind::unknown:
            break;
    }
    // When the kind is unknown, a stat by path decides: a folder reloads itself, while anything
    // else, including an item already gone, reloads its parent.
    struct stat info {};
    if (::stat(standardizedPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return relativePath;
    return parentOf(relativePath);
}

IndexedFileEvent indexEvent(const ExplorerFileEvent& event, const MonitoringContext& context) {
    // From here on the event carries the standardized path, so the path index and the prefix test
    // in coveredByInnerChange compare paths of the same form.
    IndexedFileEvent indexed{event, ExplorerService::standardizePath(event.path), std::nullopt, false};
    indexed.event.path = indexed.standardizedPath;
    // An event naming the root as a folder is taken as a modification, so that, like any folder
    // modification, it is dropped when the same delivery names something inside the root.
    if (indexed.standardizedPath == context.rootPath && event.itemKind == ExplorerFileItemKind::directory &&
        !event.requiresResync) {
        indexed.event.changeKind = ExplorerFileChangeKind::modified;
    }
    auto relative = ExplorerService::relativePath(indexed.standardizedPath, context.rootPath);
    // A path outside the root is dropped, unless it asks for a resync: then the root, "", is
    // reloaded with a resync.
    if (!relative) {
        if (event.requiresResync) indexed.directoryPath = std::string();
        return indexed;
    }
    // Excluded events are only marked; record skips them.
    if (context.exclusions.contains(*relative)) {
        indexed.isExcluded = true;
        return indexed;
    }
    indexed.directoryPath = affectedDirectory(indexed.event, *relative, indexed.standardizedPath);
    return indexed;
}

// A folder's own modification adds nothing when the same delivery names something inside it: that
// inner change already reloads the right folder.
bool coveredByInnerChange(const IndexedFileEvent& indexed, const std::vector<std::string>& pathIndex) {
    const auto& event = indexed.event;
    if (event.itemKind != ExplorerFileItemKind::directory || event.requiresResync) return false;
    if (event.changeKind != ExplorerFileChangeKind::modified &&
        event.changeKind != ExplorerFileChangeKind::unknown) {
        return false;
    }
    std::string prefix = indexed.standardizedPath;
    if (!prefix.ends_with('/')) prefix.push_back('/');
    // pathIndex is sorted and unique, so lower_bound on the prefix lands on the first path that
    // could lie inside. Example: for "/p/a" with index {"/p/a", "/p/a/x"}, the prefix "/p/a/"
    // finds "/p/a/x". The added slash keeps "/p/ab" from counting as inside "/p/a".
    auto found = std::lower_bound(pathIndex.begin(), pathIndex.end(), prefix);
    return found != pathIndex.end() && found->starts_with(prefix);
}

}  // namespace

// The service's shared state, held weakly by every callback. The lock guards the watcher, the
// context and the pending fields. The debounce interval, queue, executor and factory are set once
// in the constructor.
struct ExplorerService::State : std::enable_shared_from_this<ExplorerService::State> {
    std::chrono::milliseconds debounceInterval;
    std::shared_ptr<SerialQueue> debounceQueue;
    CallbackExecutor callbackExecutor;
    WatcherFactory watcherFactory;

    std::mutex lock;
    std::unique_ptr<ExplorerEventWatching> watcher;
    std::shared_ptr<const MonitoringContext> context;
    std::optional<WorkItem> debounceWorkItem;
    std::set<std::string> pendingDirectoryPaths;
    bool pendingRequiresResync = false;
    // When the oldest change still held back arrived: the flush is never put off past the longest
    // wait from then, however often later changes come.
    std::optional<std::chrono::steady_clock::time_point> pendingSince;

    // The cap on holding changes back is never shorter than the debounce interval.
    std::chrono::milliseconds heldBackAtMost() const { return std::max(longestWait, debounceInterval); }

    bool isMonitoring(const Uuid& generation) {
        std::lock_guard guard(lock);
        return context && context->generation == generation;
    }

    // The context is copied under the lock, and the events are indexed without holding it.
    void record(const std::vector<ExplorerFileEvent>& events, const Uuid& generation) {
        std::shared_ptr<const MonitoringContext> current;
        {
            std::lock_guard guard(lock);
            // Drops a delivery from a session that was stopped or replaced.
            if (!context || context->generation != generation) return;
            current = context;
        }
        std::vector<IndexedFileEvent> indexed;
        indexed.reserve(events.size());
        for (const auto& event : events) indexed.push_back(indexEvent(event, *current));

        std::vector<std::string> pathIndex;
        pathIndex.reserve(indexed.size());
        for (const auto& item : indexed) pathIndex.push_back(item.standardizedPath);
        std::sort(pathIndex.begin(), pathIndex.end());
        pathIndex.erase(std::unique(pathIndex.begin(), pathIndex.end()), pathIndex.end());

        std::set<std::string> directories;
        bool requiresResync = false;
        for (const auto& item : indexed) {
            if (item.isExcluded || !item.directoryPath) continue;
            if (coveredByInnerChange(item, pathIndex)) continue;
            directories.insert(*item.directoryPath);
            requiresResync = requiresResync || item.event.requiresResync;
        }
        // With nothing to reload, the pending wait is neither started nor re-armed.
        if (directories.empty()) return;

        std::optional<WorkItem> previous;
        {
            std::lock_guard guard(lock);
            // Checked again, since monitoring may have stopped while the lock was released for
            // indexing.
            if (!context || context->generation != generation) return;
            pendingDirectoryPaths.merge(directories);
            pendingRequiresResync = pendingRequiresResync || requiresResync;
            // Each delivery re-arms the wait: the previous item is taken here and cancelled below.
            // The delay is the debounce interval, cut to what remains of the cap since
            // pendingSince. Example: with an interval of 200 ms, a cap of 1000 ms and the oldest
            // change 900 ms ago, 100 ms remain and the delay is 100 ms. At 1100 ms the remainder
            // is negative and clamps to 0.
            previous = std::exchange(debounceWorkItem, std::nullopt);
            const auto now = std::chrono::steady_clock::now();
            if (!pendingSince) pendingSince = now;
            const auto untilLongest =
                std::chrono::duration_cast<std::chrono::milliseconds>(*pendingSince + heldBackAtMost() - now);
            const auto delay = std::clamp(untilLongest, std::chrono::milliseconds(0), debounceInterval);
            std::weak_ptr<State> weak = weak_from_this();
            debounceWorkItem = debounceQueue->asyncAfter(delay, [weak, generation] {
                if (auto state = weak.lock()) state->flushChanges(generation);
            });
        }
        // Cancelled after the lock is released; a flush that has already begun still runs, and
        // finds the pending set emptied as flushChanges describes.
        if (previous) previous->cancel();
    }

    // Moves the pending set into a batch under the lock and clears pendingSince, so the next
    // delivery starts a new cap. The handler is called through the executor without the lock.
    void flushChanges(const Uuid& generation) {
        ExplorerChangeBatch batch;
        ChangeHandler onChange;
        {
            std::lock_guard guard(lock);
            if (!context || context->generation != generation) return;
            // A flush that had already started when a later delivery re-armed the wait took that
            // delivery's folders; the re-armed flush then finds nothing and sends nothing.
            if (pendingDirectoryPaths.empty() && !pendingRequiresResync) return;
            batch.projectId = context->projectId;
            batch.directoryPaths.assign(pendingDirectoryPaths.begin(), pendingDirectoryPaths.end());
            batch.requiresResync = pendingRequiresResync;
            pendingDirectoryPaths.clear();
            pendingRequiresResync = false;
            pendingSince.reset();
            debounceWorkItem.reset();
            onChange = context->onChange;
        }
        std::weak_ptr<State> weak = weak_from_this();
        // The generation is checked again on the executor, so a batch queued before a stop or a
        // new activation is not delivered.
        callbackExecutor([weak, generation, batch = std::move(batch), onChange = std::move(onChange)] {
            auto state = weak.lock();
            if (state && state->isMonitoring(generation) && onChange) onChange(batch);
        });
    }

    // Takes the watcher and the wait out under the lock, then cancels and stops them outside it.
    // With the context cleared, any record or flush still in flight returns at its generation
    // check.
    void stopMonitoring() {
        std::unique_ptr<ExplorerEventWatching> oldWatcher;
        std::optional<WorkItem> workItem;
        {
            std::lock_guard guard(lock);
            oldWatcher = std::move(watcher);
            context.reset();
            pendingDirectoryPaths.clear();
            pendingRequiresResync = false;
            pendingSince.reset();
            workItem = std::exchange(debounceWorkItem, std::nullopt);
        }
        if (workItem) workItem->cancel();
        if (oldWatcher) oldWatcher->stop();
    }
};

// Each collaborator not given is replaced by a default: a serial queue of its own, the main queue
// for callbacks, and an inotify watcher.
ExplorerService::ExplorerService(std::chrono::milliseconds debounceInterval,
                                 std::shared_ptr<SerialQueue> debounceQueue,
                                 CallbackExecutor callbackExecutor, WatcherFactory watcherFactory)
    : state_(std::make_shared<State>()) {
    state_->debounceInterval = debounceInterval;
    state_->debounceQueue =
        debounceQueue ? std::move(debounceQueue) : std::make_shared<SerialQueue>(debounceQueueLabel);
    state_->callbackExecutor =
        callbackExecutor ? std::move(callbackExecutor)
                         : [](std::function<void()> work) { MainQueue::shared().async(std::move(work)); };
    state_->watcherFactory =
        watcherFactory ? std::move(watcherFactory)
                       : [](const std::filesystem::path& rootPath, const ExplorerExclusionRules& exclusions) {
                             return std::unique_ptr<ExplorerEventWatching>(
                                 std::make_unique<InotifyExplorerWatcher>(rootPath, exclusions));
                         };
}

ExplorerService::~ExplorerService() {
    state_->stopMonitoring();
}

bool ExplorerService::activateMonitoring(const Uuid& projectId, const std::filesystem::path& rootPath,
                                         const std::vector<std::string>& excludedPaths,
                                         ChangeHandler onChange) {
    // Any earlier session ends first, so only one watcher is held at a time.
    stopMonitoring();
    auto resolvedRoot = resolveRoot(rootPath);
    ExplorerExclusionRules exclusions(excludedPaths);
    auto watcher = state_->watcherFactory(resolvedRoot, exclusions);
    if (!watcher) return false;
    // Each activation gets a new generation, so callbacks from an earlier session, even one for
    // the same project, are ignored.
    auto generation = Uuid::random();
    auto context = std::make_shared<const MonitoringContext>(
        MonitoringContext{generation, projectId, resolvedRoot, std::move(exclusions), std::move(onChange)});
    // The context is published before start, so the first delivery finds its generation current;
    // the raw pointer lets start run outside the lock.
    ExplorerEventWatching* started = watcher.get();
    {
        std::lock_guard guard(state_->lock);
        state_->watcher = std::move(watcher);
        state_->context = std::move(context);
    }
    std::weak_ptr<State> weak = state_;
    bool running = started->start([weak, generation](const std::vector<ExplorerFileEvent>& events) {
        if (auto state = weak.lock()) state->record(events, generation);
    });
    // A watcher that fails to start is torn down through the same path as a stop.
    if (!running) {
        stopMonitoring();
        return false;
    }
    return true;
}

void ExplorerService::stopMonitoring() {
    state_->stopMonitoring();
}

// True only for the current project, and only while its watcher reports that it still watches the
// root.
bool ExplorerService::isWatching(const Uuid& projectId) const {
    std::lock_guard guard(state_->lock);
    return state_->context && state_->context->projectId == projectId && state_->watcher &&
           state_->watcher->isWatchingRoot();
}

std::vector<ExplorerDirectorySnapshot> ExplorerService::listDirectories(
    const std::filesystem::path& rootPath, const std::vector<std::string>& relativePaths,
    const std::vector<std::string>& excludedPaths) const {
    std::vector<ExplorerDirectorySnapshot> snapshots;
    snapshots.reserve(relativePaths.size());
    if (relativePaths.empty()) return snapshots;
    // One descriptor of the root for the whole request: every folder is found by a walk beneath it
    // and listed through the descriptor the walk yields, never by path.
    int rootError = 0;
    const auto root = ProjectDirectory::open(standardizePath(rootPath.string()), &rootError);
    const ExplorerExclusionRules exclusions(excludedPaths);
    // Answers for invalid, excluded and notFound paths carry the path as requested; answers for
    // unreadable and listed paths carry the normalized path.
    for (const auto& requested : relativePaths) {
        auto normalized = normalizeRelativePath(requested);
        if (!normalized) {
            snapshots.push_back({requested, {}, "invalidPath"});
            continue;
        }
        if (exclusions.contains(*normalized)) {
            snapshots.push_back({requested, {}, "excluded"});
            continue;
        }
        // A folder that exists but could not be examined (no descriptor left, no permission) is
        // "unreadable"; one that is missing, no folder, or beyond a link leading out is "notFound".
        ResolveError error{root || rootError == ENOENT || rootError == ENOTDIR ? ResolveError::Code::notFound
                                                                               : ResolveError::Code::failed};
        auto entry =
            root ? root->resolve(*normalized, ProjectDirectory::FinalLink::follow, error) : std::nullopt;
        if (!entry && error.code == ResolveError::Code::failed) {
            snapshots.push_back({*normalized, {}, "unreadable"});
            continue;
        }
        if (!entry || !entry->status || !S_ISDIR(entry->status->st_mode)) {
            snapshots.push_back({requested, {}, "notFound"});
            continue;
        }
        auto children = listFolder(*entry, exclusions);
        if (!children) {
            snapshots.push_back({*normalized, {}, "unreadable"});
            continue;
        }
        snapshots.push_back({*normalized, std::move(*children), std::nullopt});
    }
    return snapshots;
}

// Only "~" alone or a "~/" prefix is expanded, with the process's home folder; other paths are
// standardized as they are.
std::string ExplorerService::standardizePath(std::string_view path) {
    if (path == "~" || path.starts_with("~/"))
        return ProjectPath::standardize(expandTilde(std::string(path), XdgFolders::process().home));
    return ProjectPath::standardize(path);
}

std::optional<std::string> ExplorerService::normalizeRelativePath(std::string_view relativePath) {
    return ProjectPath::normalize(relativePath, ProjectPath::LeadingSlash::refused);
}

std::optional<std::string> ExplorerService::relativePath(std::string_view path, std::string_view rootPath) {
    return ProjectPath::relativeTo(path, rootPath);
}

// The walk follows a final link. The result is the root joined with the path the walk found.
std::optional<std::filesystem::path> ExplorerService::resolveDirectory(
    std::string_view relativePath, const std::filesystem::path& resolvedRoot) {
    const auto root = ProjectDirectory::open(resolvedRoot);
    if (!root) return std::nullopt;
    ResolveError error;
    auto entry = root->resolve(relativePath, ProjectDirectory::FinalLink::follow, error);
    if (!entry || !entry->status || !S_ISDIR(entry->status->st_mode)) return std::nullopt;
    // The root is returned as it is, since joining an empty path would add a trailing slash.
    if (entry->relativePath.empty()) return resolvedRoot;
    return resolvedRoot / entry->relativePath;
}

std::optional<std::vector<ExplorerNodePayload>> ExplorerService::listDirectChildren(
    const std::filesystem::path& directory, const std::filesystem::path& resolvedRoot,
    const ExplorerExclusionRules& exclusions) {
    // The directory must lie inside the root as written; the walk beneath the root then reopens
    // it.
    const auto folder = relativePath(directory.string(), resolvedRoot.string());
    const auto root = ProjectDirectory::open(resolvedRoot);
    if (!folder || !root) return std::nullopt;
    ResolveError error;
    auto entry = root->resolve(*folder, ProjectDirectory::FinalLink::follow, error);
    if (!entry) return std::nullopt;
    return listFolder(*entry, exclusions);
}

std::optional<std::vector<ExplorerNodePayload>> ExplorerService::listFolder(
    const ProjectDirectory::Entry& entry, const ExplorerExclusionRules& exclusions) {
    // O_NOFOLLOW: a folder swapped for a link since the walk looked at it is not listed.
    UniqueFd folderFd = ProjectDirectory::openItem(entry, O_RDONLY | O_DIRECTORY);
    if (!folderFd.valid()) return std::nullopt;
    // fdopendir takes over the descriptor only on success, so it leaves UniqueFd only then; on
    // failure UniqueFd still closes it.
    DIR* stream = ::fdopendir(folderFd.get());
    if (!stream) return std::nullopt;
    folderFd.release();
    const std::string& folder = entry.relativePath;
    std::vector<ExplorerNodePayload> nodes;
    bool failed = false;
    for (;;) {
        // errno is cleared so that the end of the stream (null with errno 0) can be told apart
        // from a read error.
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (!item) {
            failed = errno != 0;
            break;
        }
        std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        auto path = ProjectPath::join(folder, name);
        if (exclusions.contains(path)) continue;
        unsigned char kind = item->d_type;
        // When the file system gives no type, an lstat through the stream's descriptor decides
        // without following a link; an item that has vanished is skipped.
        if (kind == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(stream), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            kind = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        // Only folders and regular files are listed; links and every other kind are left out.
        if (kind != DT_DIR && kind != DT_REG) continue;
        nodes.push_back({std::string(name), std::move(path),
                         kind == DT_DIR ? ExplorerNodePayload::Type::folder : ExplorerNodePayload::Type::file,
                         std::nullopt});
    }
    ::closedir(stream);
    // A read error fails the whole listing rather than returning part of it.
    if (failed) return std::nullopt;

    std::vector<std::string> keys;
    keys.reserve(nodes.size());
    for (const auto& node : nodes) keys.push_back(collationKey(node.name));
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    // Folders come before files, then names order by collation key, then by raw bytes when keys
    // are equal. Each key is computed once per name, not once per comparison.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool aFolder = nodes[a].type == ExplorerNodePayload::Type::folder;
        const bool bFolder = nodes[b].type == ExplorerNodePayload::Type::folder;
        if (aFolder != bFolder) return aFolder;
        if (int byKey = keys[a].compare(keys[b]); byKey != 0) return byKey < 0;
        return nodes[a].name < nodes[b].name;
    });
    std::vector<ExplorerNodePayload> sorted;
    sorted.reserve(nodes.size());
    for (auto index : order) sorted.push_back(std::move(nodes[index]));
    return sorted;
}

}  // namespace pelko
