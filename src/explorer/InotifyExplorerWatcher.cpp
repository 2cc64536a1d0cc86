#include "explorer/InotifyExplorerWatcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "explorer/ExplorerLookedAtFolders.hpp"
#include "explorer/ExplorerMountTable.hpp"
#include "explorer/ExplorerService.hpp"
#include "explorer/ExplorerTreePaths.hpp"
#include "platform/SystemLogger.hpp"
#include "platform/UniqueFd.hpp"

namespace pelko {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;
// While the root is gone: its nearest existing ancestor, for the next folder on the way to appear.
constexpr std::uint32_t kAncestorMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Folders that cannot be watched are looked at on this tick instead, at most kFoldersPerTick of them
// per tick (the rest on the following ticks), and the root's identity is checked on it. A look costs
// a few microseconds, so a tick's looks take a few tens of milliseconds at most.
constexpr std::chrono::milliseconds kTick{2000};
constexpr std::size_t kFoldersPerTick = 12500;
// Watches tried on one tick when room came back.
constexpr std::size_t kWatchesPerTick = 4096;

const SystemLogger& logger() {
    static const SystemLogger instance("app.pelko.explorer.inotify", "watcher");
    return instance;
}

std::string joinPath(const std::string& folder, std::string_view name) {
    std::string joined = folder;
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(name);
    return joined;
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether a folder strictly above `path` is in `folders`.
bool hasAncestorIn(const std::set<std::string>& folders, const std::string& path) {
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        if (folders.count(path.substr(0, slash))) return true;
    }
    return path != "/" && path.starts_with('/') && folders.count("/");
}

bool isLackOfRoom(int error) {
    return error == ENOSPC || error == ENOMEM;
}

// DT_DIR for a folder, DT_REG for anything else, from the listing where it says; DT_UNKNOWN for an
// entry that is gone by the time it is looked at.
unsigned char kindOf(DIR* stream, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR ? DT_DIR : DT_REG;
    struct stat info {};
    if (::fstatat(::dirfd(stream), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
}

}  // namespace

struct InotifyExplorerWatcher::Session {
    std::string root;
    ExplorerExclusionRules exclusions;
    Handler handler;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;

    // Touched only by start() before the reader thread exists, then only by the reader thread.
    // Each watch with the folders of the tree it stands for: a folder has one watch however many
    // places of the tree show it (one bound onto another), and its events are reported under each.
    std::unordered_map<int, std::vector<std::string>> pathsByWatch;
    // In path order, so the watches inside a folder are one range.
    std::map<std::string, int> watchByPath;
    // Watches removed here whose IN_IGNORED is still to come: it says nothing then of a watch that was
    // given the same number since.
    std::unordered_set<int> removedWatches;
    // Also read by other threads: whether the root is unwatched, from its loss until it is back.
    std::atomic<bool> rootGone{false};
    int ancestorWatch = -1;
    std::string ancestorPath;
    timespec startTime{};
    // The folder the root path named when it was watched: a parent renamed moves it away silently.
    std::optional<std::pair<dev_t, ino_t>> rootIdentity;
    // Folders of the tree without a watch, kept current by looking at them on every tick.
    ExplorerLookedAtFolders looked;
    std::vector<std::string> listingsChanged;  // folders whose entries changed before a watch saw it
    // Folders of the tree seen closed to this user (not to be listed or passed through). What changed
    // inside one meanwhile could not be read then, so once it opens, every folder known inside it is
    // listed again. One that left the tree is dropped on the next tick.
    std::set<std::string> closedFolders;
    bool watchesExhausted = false;  // until a watch is freed or placed: only one attempt per tick
    bool watchFreed = false;        // since the last placing of watches
    // Each said once per session: a tree over a limit fails on every new folder.
    bool watchLimitLogged = false;
    bool unwatchableLogged = false;
    // Mounts inside the tree that came or went without an event of ours.
    ExplorerMountTable mounts;

    Session(std::string rootPath, ExplorerExclusionRules rules, Handler onEvents)
        : root(std::move(rootPath)),
          exclusions(std::move(rules)),
          handler(std::move(onEvents)),
          looked(root),
          mounts(root) {}

    ~Session() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    ExplorerFileEvent resyncEvent() const {
        return {root, ExplorerFileItemKind::directory, ExplorerFileChangeKind::unknown, true};
    }

    // Paths here are built from the root, so a prefix test relates them (no standardizing needed).
    bool isExcluded(const std::string& path) const {
        if (path == root) return false;
        const std::size_t prefix = root.ends_with('/') ? root.size() : root.size() + 1;
        if (path.size() <= prefix || !path.starts_with(root) || path[prefix - 1] != '/') return true;
        return exclusions.contains(std::string_view(path).substr(prefix));
    }

    // Says once, in words a user can act on, why folders are looked at instead of watched.
    void noteUnwatchable(int error) {
        if (isLackOfRoom(error)) {
            watchesExhausted = true;
            if (watchLimitLogged) return;
            watchLimitLogged = true;
            logger().error(
                "The project in " + root +
                " has more folders than the system lets one program watch. Changes in the "
                "folders left over show later instead of at once: within 10 seconds while there are "
                "up to 50,000 of them, and within 2 seconds more for each further 12,500. To watch "
                "them all, "
                "raise the limit fs.inotify.max_user_watches (for example: sysctl "
                "fs.inotify.max_user_watches=524288) or exclude large folders from the explorer.");
            return;
        }
        if (unwatchableLogged) return;
        unwatchableLogged = true;
        logger().error("A folder in " + root + " cannot be watched (" + std::strerror(error) +
                       "); changes in it and in other such folders show within 10 seconds instead of at once "
                       "(2 seconds more for each 12,500 such folders past 50,000).");
    }

    // `path` has `watch` now. A place the watch stood for that no longer shows the same folder (it
    // moved while events were lost) is dropped; one that does is another place of that folder.
    void remember(int watch, const std::string& path) {
        if (auto known = watchByPath.find(path); known != watchByPath.end()) {
            if (known->second == watch) return;
            release(path);
        }
        auto& paths = pathsByWatch[watch];
        if (const auto identity = paths.empty() ? std::nullopt : identityOf(path)) {
            std::erase_if(paths, [&](const std::string& other) {
                const auto otherIdentity = identityOf(other);
                if (otherIdentity ? otherIdentity == identity : ExplorerLookedAtFolders::isRefusal(errno))
                    return false;
                watchByPath.erase(other);
                return true;
            });
        }
        paths.push_back(path);
        watchByPath[path] = watch;
    }

    // `path` is no longer watched; its watch goes when it stands for no other place.
    void release(const std::string& path) {
        auto known = watchByPath.find(path);
        if (known == watchByPath.end()) return;
        const int watch = known->second;
        watchByPath.erase(known);
        auto paths = pathsByWatch.find(watch);
        if (paths == pathsByWatch.end()) return;
        std::erase(paths->second, path);
        if (!paths->second.empty()) return;
        pathsByWatch.erase(paths);
        ::inotify_rm_watch(inotifyFd, watch);
        removedWatches.insert(watch);
    }

    // The kernel removed the watch (its folder deleted, its file system unmounted).
    void forgetWatch(int watch) {
        auto known = pathsByWatch.find(watch);
        if (known == pathsByWatch.end()) return;
        for (const auto& path : known->second) watchByPath.erase(path);
        pathsByWatch.erase(known);
    }

    std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path) const {
        const UniqueFd folder = looked.openFolder(path, O_PATH);
        struct stat info {};
        if (!folder.valid() || ::fstat(folder.get(), &info) != 0) return std::nullopt;
        return std::make_pair(info.st_dev, info.st_ino);
    }

    // What a scan reports besides placing watches.
    enum class ScanReport {
        nothing,
        // A folder that just appeared: every entry found in it came before its watch could see it.
        everyEntry,
        // The first scan, running after start() returned: a folder whose entries changed since then
        // (its modification time says so) changed before its watch was placed.
        foldersChangedSinceStart,
    };

    // Watches `folder` and every folder below it that is not excluded. A folder that cannot be watched
    // (no watch left, a path too long) or listed (no permission) is remembered and looked at on every
    // tick instead, until it can be.
    void watchTree(const std::string& folder, ScanReport report, std::vector<ExplorerFileEvent>& events) {
        std::vector<std::string> pending{folder};
        while (!pending.empty() && !stopping.load(std::memory_order_relaxed)) {
            std::string current = std::move(pending.back());
            pending.pop_back();
            // Without room, only a folder that has its watch already keeps it; the others are not tried.
            int watch = -1;
            if (!watchesExhausted) {
                watch = ::inotify_add_watch(inotifyFd, current.c_str(), kWatchMask);
            } else if (auto known = watchByPath.find(current); known != watchByPath.end()) {
                watch = known->second;
            } else {
                errno = ENOSPC;
            }
            if (watch >= 0) {
                remember(watch, current);
                looked.forget(current);
            } else {
                const int error = errno;
                if (error == ENOENT || error == ENOTDIR) continue;
                noteUnwatchable(error);
                if (!looked.remember(current, isLackOfRoom(error))) continue;
            }
            UniqueFd folderFd = looked.openFolder(current, O_RDONLY);
            DIR* stream = folderFd.valid() ? ::fdopendir(folderFd.get()) : nullptr;
            if (!stream) {
                const int error = errno;
                // Watched but unreadable: the folders inside stay unknown until it can be read, which
                // only a look at its change time tells.
                if (watch >= 0 && error != ENOENT && error != ENOTDIR) {
                    release(current);
                    noteUnwatchable(error);
                    looked.remember(current, false);
                }
                continue;
            }
            folderFd.release();
            if (report == ScanReport::foldersChangedSinceStart && changedSinceStart(::dirfd(stream)))
                listingsChanged.push_back(current);
            while (const dirent* entry = ::readdir(stream)) {
                std::string_view name(entry->d_name);
                if (name == "." || name == "..") continue;
                const unsigned char kind = kindOf(stream, *entry);
                if (kind == DT_UNKNOWN) continue;
                auto path = joinPath(current, name);
                if (report == ScanReport::everyEntry) {
                    events.push_back(
                        {path, kind == DT_DIR ? ExplorerFileItemKind::directory : ExplorerFileItemKind::file,
                         ExplorerFileChangeKind::created, false});
                }
                if (kind == DT_DIR && !isExcluded(path)) pending.push_back(std::move(path));
            }
            ::closedir(stream);
        }
    }

    // The folders directly inside `folder` that are not excluded.
    std::vector<std::string> subfolders(const std::string& folder) const {
        std::vector<std::string> found;
        UniqueFd folderFd = looked.openFolder(folder, O_RDONLY);
        DIR* stream = folderFd.valid() ? ::fdopendir(folderFd.get()) : nullptr;
        if (!stream) return found;
        folderFd.release();
        while (const dirent* entry = ::readdir(stream)) {
            std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            const unsigned char kind = kindOf(stream, *entry);
            if (kind == DT_UNKNOWN) continue;
            auto path = joinPath(folder, name);
            if (kind == DT_DIR && !isExcluded(path)) found.push_back(std::move(path));
        }
        ::closedir(stream);
        return found;
    }

    // Room for watches may have come back: places watches on looked-at folders, in path order, until
    // one fails for lack of room. While none is known to be left, one attempt per call.
    void placeWatches() {
        for (const auto& path : looked.watchable(watchesExhausted ? 1 : kWatchesPerTick)) {
            // The path is followed to its end by the watch: only one that leads to a folder of the
            // tree, without a link on the way, is given one.
            if (!looked.reaches(path)) {
                // Out of descriptors or memory for now: tried again on a later tick.
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return;
                // A folder above it closed for now: it is looked at until it can be reached.
                if (!ExplorerLookedAtFolders::isRefusal(errno)) looked.forget(path);
                continue;
            }
            const int watch = ::inotify_add_watch(inotifyFd, path.c_str(), kWatchMask);
            if (watch < 0) {
                const int error = errno;
                if (isLackOfRoom(error)) {
                    watchesExhausted = true;
                    return;
                }
                if (error == ENOENT || error == ENOTDIR) {
                    looked.forget(path);
                } else {
                    looked.refuseWatch(path);
                }
                continue;
            }
            watchesExhausted = false;
            remember(watch, path);
            // What changed since the last look came before the watch could see it.
            if (looked.changedSinceLook(path)) listingsChanged.push_back(path);
            looked.forget(path);
        }
    }

    // Looks at the next looked-at folders. A folder whose entries changed is reported, and folders new
    // in it are watched (or looked at) from now on; one that names another folder now is new as a whole.
    void lookAtUnwatched(std::vector<ExplorerFileEvent>& events) {
        auto found = looked.lookAtNext(kFoldersPerTick);
        for (const auto& folder : found.replaced) {
            looked.forget(folder);
            events.push_back(
                {folder, ExplorerFileItemKind::directory, ExplorerFileChangeKind::created, false});
            watchTree(folder, ScanReport::everyEntry, events);
        }
        permissionsChanged(found.changed, events);
        for (auto& folder : found.changed) listingsChanged.push_back(std::move(folder));
    }

    // Folders whose permissions may have changed (their own attribute events, looks that saw their
    // change times move), gathered over one read of events or one turn of looks: each may have closed,
    // or opened again, and folders inside it may be reached now. A folder that opened again inside
    // another that did is covered by the outer one's rescan.
    void permissionsChanged(const std::vector<std::string>& folders, std::vector<ExplorerFileEvent>& events) {
        std::vector<std::string> open;
        std::set<std::string> reopened;
        for (const auto& folder : folders) {
            if (!looked.isOpen(folder)) {
                if (ExplorerLookedAtFolders::isRefusal(errno)) closedFolders.insert(folder);
                continue;
            }
            if (closedFolders.erase(folder)) reopened.insert(folder);
            open.push_back(folder);
        }
        for (const auto& folder : open) {
            if (!reopened.count(folder) && !hasAncestorIn(reopened, folder))
                watchUnknownSubfolders(folder, events);
        }
        for (const auto& folder : reopened) {
            if (!hasAncestorIn(reopened, folder)) rescanReopened(folder, events);
        }
    }

    // A folder seen closed is open again: what changed inside it meanwhile could not be read, so every
    // folder known inside it is listed again, for folders made meanwhile too, and reported changed (the
    // root asks for a resync). A folder inside that is still closed is left, with what lies inside it,
    // to its own opening: each folder is rescanned once however the tree opens.
    void rescanReopened(const std::string& folder, std::vector<ExplorerFileEvent>& events) {
        if (folder == root) events.push_back(resyncEvent());
        const std::set<std::string> stillClosed = closedInside(folder);
        std::vector<std::string> inside =
            knownInside(folder, stillClosed, [&](const std::string& from) -> const std::string* {
                const auto found = watchByPath.lower_bound(from);
                return found == watchByPath.end() ? nullptr : &found->first;
            });
        auto insideLooked =
            knownInside(folder, stillClosed, [&](const std::string& from) { return looked.firstFrom(from); });
        inside.insert(inside.end(), std::make_move_iterator(insideLooked.begin()),
                      std::make_move_iterator(insideLooked.end()));
        watchUnknownSubfolders(folder, events);
        // The folder's own event is no listing of it when the same delivery names a change inside it.
        if (folder != root) listingsChanged.push_back(folder);
        for (auto& path : inside) {
            watchUnknownSubfolders(path, events);
            if (folder != root) listingsChanged.push_back(std::move(path));
        }
    }

    // The outermost folders strictly inside `folder` that are still closed; the others seen closed
    // there are open now and forgotten as closed.
    std::set<std::string> closedInside(const std::string& folder) {
        std::set<std::string> stillClosed;
        const std::string end = ExplorerTreePaths::insideEnd(folder);
        auto it = closedFolders.lower_bound(ExplorerTreePaths::insideBegin(folder));
        while (it != closedFolders.end() && *it < end) {
            // Past what lies inside a folder still closed; its neighbours ("b-c" beside "b") come
            // between it and its inside in path order.
            if (const std::string* closed = closedAt(stillClosed, folder, *it)) {
                it = closedFolders.lower_bound(ExplorerTreePaths::insideEnd(*closed));
            } else if (!looked.isOpen(*it) && ExplorerLookedAtFolders::isRefusal(errno)) {
                stillClosed.insert(*it);
                ++it;
            } else {
                it = closedFolders.erase(it);
            }
        }
        return stillClosed;
    }

    // The folders strictly inside `folder`, from one of the path-ordered collections (`firstFrom` gives
    // its first path at or after another), leaving out what lies inside the folders still closed.
    template <typename FirstFrom>
    static std::vector<std::string> knownInside(const std::string& folder,
                                                const std::set<std::string>& stillClosed,
                                                FirstFrom firstFrom) {
        std::vector<std::string> inside;
        const std::string end = ExplorerTreePaths::insideEnd(folder);
        const std::string* path = firstFrom(ExplorerTreePaths::insideBegin(folder));
        while (path && *path < end) {
            if (const std::string* closed = closedAt(stillClosed, folder, *path)) {
                // The closed folder alone, or past what lies inside it: its neighbours come between.
                path = *closed == *path ? firstFrom(*path + '\0')
                                        : firstFrom(ExplorerTreePaths::insideEnd(*closed));
                continue;
            }
            inside.push_back(*path);
            path = firstFrom(*path + '\0');
        }
        return inside;
    }

    // The folder of `closed` that `path` is or lies in, below `folder`; null when none.
    static const std::string* closedAt(const std::set<std::string>& closed, const std::string& folder,
                                       const std::string& path) {
        if (closed.empty()) return nullptr;
        for (std::size_t end = path.size(); end != std::string::npos && end > folder.size();
             end = path.rfind('/', end - 1)) {
            if (auto found = closed.find(path.substr(0, end)); found != closed.end()) return &*found;
        }
        return nullptr;
    }

    // Folders inside `folder` neither watched nor looked at (a folder that could not be passed through
    // hid them) are new from now on.
    void watchUnknownSubfolders(const std::string& folder, std::vector<ExplorerFileEvent>& events) {
        for (const auto& inner : subfolders(folder)) {
            if (watchByPath.count(inner) || looked.contains(inner)) continue;
            events.push_back(
                {inner, ExplorerFileItemKind::directory, ExplorerFileChangeKind::created, false});
            watchTree(inner, ScanReport::everyEntry, events);
        }
    }

    void noteRootIdentity() {
        struct stat info {};
        if (::stat(root.c_str(), &info) == 0) rootIdentity = std::make_pair(info.st_dev, info.st_ino);
    }

    // The root path may lead elsewhere now without any event of ours (a parent of the root renamed):
    // then the watched tree is no longer the root's, and the root is lost as if moved away. A folder
    // above the root closed to this user closes the root with it, which no watch of the tree hears:
    // once the path leads to the root again, the root has opened again.
    void checkRootIdentity(std::vector<ExplorerFileEvent>& events) {
        if (rootGone || !rootIdentity) return;
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                rootLost(ExplorerFileChangeKind::renamed, events);
            } else if (ExplorerLookedAtFolders::isRefusal(errno)) {
                closedFolders.insert(root);
            }
            return;
        }
        if (std::make_pair(info.st_dev, info.st_ino) != *rootIdentity) {
            rootLost(ExplorerFileChangeKind::renamed, events);
        } else if (closedFolders.count(root)) {
            permissionsChanged({root}, events);
        }
    }

    // File-system times come from the coarse clock, truncated to the file system's granularity (up
    // to 2 s on FAT): a change after start() may carry a time up to that much before the coarse clock's
    // reading there, so only a time older than that counts as a change before start().
    bool changedSinceStart(int folderFd) const {
        struct stat info {};
        if (::fstat(folderFd, &info) != 0) return true;
        return info.st_mtim.tv_sec + ExplorerLookedAtFolders::coarsestGranularity.count() >= startTime.tv_sec;
    }

    // The places inside `folder` (itself included) go; a watch stays while it stands for another place.
    void unwatchTree(const std::string& folder) {
        looked.forgetTree(folder);
        for (const auto& path : watchedInside(folder)) release(path);
        ExplorerTreePaths::eraseTree(closedFolders, folder);
    }

    // The watched places at `folder` and inside it, in path order.
    std::vector<std::string> watchedInside(const std::string& folder) const {
        std::vector<std::string> inside;
        ExplorerTreePaths::forEachInTree(watchByPath, folder,
                                         [&](const auto& entry) { inside.push_back(entry.first); });
        return inside;
    }

    // A folder moved inside the tree keeps its watches (inotify follows the inode); only the paths
    // they stand for change.
    void retargetTree(const std::string& from, const std::string& to) {
        for (const auto& path : watchedInside(from)) {
            const std::string moved = to + path.substr(from.size());
            const int watch = watchByPath[path];
            watchByPath.erase(path);
            if (auto stale = watchByPath.find(moved); stale != watchByPath.end()) release(moved);
            watchByPath[moved] = watch;
            auto& paths = pathsByWatch[watch];
            std::replace(paths.begin(), paths.end(), path, moved);
        }
        looked.moveTree(from, to);
        std::vector<std::string> closed;
        ExplorerTreePaths::forEachInTree(closedFolders, from, [&](const std::string& path) {
            closed.push_back(to + path.substr(from.size()));
        });
        ExplorerTreePaths::eraseTree(closedFolders, from);
        closedFolders.insert(closed.begin(), closed.end());
    }

    void rootLost(ExplorerFileChangeKind change, std::vector<ExplorerFileEvent>& events) {
        if (rootGone) return;
        rootGone = true;
        events.push_back({root, ExplorerFileItemKind::directory, change, true});
        // The tree is no longer where its paths say; nothing more can be reported reliably.
        for (const auto& [watch, paths] : pathsByWatch) {
            ::inotify_rm_watch(inotifyFd, watch);
            removedWatches.insert(watch);
        }
        pathsByWatch.clear();
        watchByPath.clear();
        looked.clear();
        closedFolders.clear();
        rootIdentity.reset();
        watchesExhausted = false;
        awaitRoot(events);
    }

    void dropAncestorWatch() {
        if (ancestorWatch >= 0) ::inotify_rm_watch(inotifyFd, ancestorWatch);
        ancestorWatch = -1;
        ancestorPath.clear();
    }

    // The root when it exists, else its nearest ancestor that does.
    std::string nearestExistingFolder() const {
        std::string path = root;
        while (!isFolder(path)) {
            auto slash = path.rfind('/');
            if (slash == std::string::npos || path == "/") break;
            path = slash == 0 ? std::string("/") : path.substr(0, slash);
        }
        return path;
    }

    // While the root is gone: watches the nearest existing folder above it until the root is back,
    // then watches the tree again and asks for a resync. Looks again after each watch is placed, so
    // a folder that appeared meanwhile is not missed, and when the folder went before its watch was
    // placed. When no watch can be placed otherwise the wait ends; the next activation starts a new
    // watch.
    void awaitRoot(std::vector<ExplorerFileEvent>& events) {
        while (rootGone && !stopping.load(std::memory_order_relaxed)) {
            std::string nearest = nearestExistingFolder();
            if (nearest == root) {
                dropAncestorWatch();
                watchTree(root, ScanReport::nothing, events);
                // Gone again before it could be looked at.
                if (!watchByPath.count(root) && !looked.contains(root)) continue;
                noteRootIdentity();
                rootGone = false;
                events.push_back(resyncEvent());
                return;
            }
            if (ancestorWatch >= 0 && nearest == ancestorPath) return;
            dropAncestorWatch();
            int watch = ::inotify_add_watch(inotifyFd, nearest.c_str(), kAncestorMask);
            // Gone between the look and the watch (its whole branch being deleted): look again.
            if (watch < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
            if (watch < 0) return;
            ancestorWatch = watch;
            ancestorPath = nearest;
        }
    }

    // Mounts came or went: each folder of the tree that they changed shows what is there now.
    void mountsChanged(std::vector<ExplorerFileEvent>& events) {
        std::vector<std::string> changed = mounts.changedMountPoints();
        // Only folders of the tree: their folder is watched or looked at, and they are not excluded.
        std::erase_if(changed, [&](const std::string& folder) {
            const std::string parent = folder.substr(0, folder.rfind('/'));
            return isExcluded(folder) || (!watchByPath.count(parent) && !looked.contains(parent));
        });
        reloadUnmounted(changed, events);
    }

    // Every watch on an unmounted file system hears its unmount, in no particular order, and the mount
    // table says when a mount came or went without one. The folder shows what is there now: what was
    // inside is dropped, and the folder is watched and listed again, each entry found reported as new.
    void reloadUnmounted(const std::vector<std::string>& unmounted, std::vector<ExplorerFileEvent>& events) {
        if (rootGone || unmounted.empty()) return;
        const std::set<std::string> points(unmounted.begin(), unmounted.end());
        for (const auto& folder : points) {
            // Reloaded with the mount point above it.
            if (hasAncestorIn(points, folder)) continue;
            unwatchTree(folder);
            listingsChanged.push_back(folder);
            watchTree(folder, ScanReport::everyEntry, events);
        }
    }

    struct MoveSource {
        std::vector<std::string> paths;
        bool isDirectory;
    };

    // A folder moved within the tree, from every place that showed it to every place that shows it now.
    void moveTree(const std::vector<std::string>& from, const std::vector<std::string>& to,
                  std::vector<ExplorerFileEvent>& events) {
        if (from.size() == 1 && to.size() == 1) {
            if (isExcluded(to.front())) {
                unwatchTree(from.front());
            } else if (watchByPath.count(from.front()) || looked.contains(from.front())) {
                retargetTree(from.front(), to.front());
            } else {
                watchTree(to.front(), ScanReport::everyEntry, events);
            }
            return;
        }
        // Shown in several places: the new ones take the watches over before the old ones let go.
        for (const auto& path : to) {
            if (!isExcluded(path)) watchTree(path, ScanReport::everyEntry, events);
        }
        for (const auto& path : from) unwatchTree(path);
    }

    std::vector<ExplorerFileEvent> translate(const char* buffer, ssize_t length) {
        std::vector<ExplorerFileEvent> events;
        std::unordered_map<std::uint32_t, MoveSource> movesFrom;
        std::vector<std::string> unmounted;
        // Watched folders with new permissions, which may let the folders inside be reached now.
        std::set<std::string> newPermissions;
        bool overflowHandled = false;
        for (const char* cursor = buffer; cursor < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(cursor);
            cursor += sizeof(inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                // Lost events may be IN_IGNORED of watches removed here.
                removedWatches.clear();
                if (rootGone) {
                    awaitRoot(events);
                    continue;
                }
                if (overflowHandled) continue;
                overflowHandled = true;
                logger().notice("inotify queue overflowed; asking for a resync");
                events.push_back(resyncEvent());
                // Folders created meanwhile went unseen: watch them now.
                watchTree(root, ScanReport::nothing, events);
                continue;
            }
            if (rootGone && event->wd == ancestorWatch) {
                // The ancestor went (look higher up) or gained a folder (perhaps the next one down).
                if (event->mask & IN_IGNORED) ancestorWatch = -1;
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_ISDIR)) awaitRoot(events);
                continue;
            }
            if (event->mask & IN_IGNORED) {
                if (!removedWatches.erase(event->wd)) forgetWatch(event->wd);
                // A watch was freed: room for one more.
                watchesExhausted = false;
                watchFreed = true;
                continue;
            }
            auto known = pathsByWatch.find(event->wd);
            if (known == pathsByWatch.end()) continue;
            // A copy: what is done for one place may change the watch's places.
            const std::vector<std::string> folders = known->second;
            const bool isRoot = std::find(folders.begin(), folders.end(), root) != folders.end();

            if (event->mask & IN_UNMOUNT) {
                if (isRoot) {
                    rootLost(ExplorerFileChangeKind::removed, events);
                } else {
                    unmounted.insert(unmounted.end(), folders.begin(), folders.end());
                }
                continue;
            }
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Below the root, the parent's own event says the same thing.
                if (isRoot) {
                    rootLost(event->mask & IN_DELETE_SELF ? ExplorerFileChangeKind::removed
                                                          : ExplorerFileChangeKind::renamed,
                             events);
                }
                continue;
            }

            const bool isDirectory = event->mask & IN_ISDIR;
            const auto itemKind = isDirectory ? ExplorerFileItemKind::directory : ExplorerFileItemKind::file;
            // An event on the watched folder itself (no name) is a change of that folder.
            const auto selfKind = event->len > 0 ? itemKind : ExplorerFileItemKind::directory;
            std::vector<std::string> paths;
            for (const auto& folder : folders)
                paths.push_back(event->len > 0 ? joinPath(folder, event->name) : folder);

            if (event->mask & IN_CREATE) {
                for (const auto& path : paths) {
                    events.push_back({path, itemKind, ExplorerFileChangeKind::created, false});
                    if (isDirectory && !isExcluded(path)) watchTree(path, ScanReport::everyEntry, events);
                }
            } else if (event->mask & IN_DELETE) {
                for (const auto& path : paths)
                    events.push_back({path, itemKind, ExplorerFileChangeKind::removed, false});
            } else if (event->mask & IN_MOVED_FROM) {
                for (const auto& path : paths)
                    events.push_back({path, itemKind, ExplorerFileChangeKind::renamed, false});
                movesFrom[event->cookie] = {std::move(paths), isDirectory};
            } else if (event->mask & IN_MOVED_TO) {
                for (const auto& path : paths)
                    events.push_back({path, itemKind, ExplorerFileChangeKind::renamed, false});
                auto source = movesFrom.find(event->cookie);
                if (!isDirectory) {
                    if (source != movesFrom.end()) movesFrom.erase(source);
                } else if (source != movesFrom.end()) {
                    const std::vector<std::string> from = std::move(source->second.paths);
                    movesFrom.erase(source);
                    moveTree(from, paths, events);
                } else {
                    // Moved in from outside the tree: everything in it is new here.
                    for (const auto& path : paths) {
                        if (!isExcluded(path)) watchTree(path, ScanReport::everyEntry, events);
                    }
                }
            } else if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
                for (const auto& path : paths)
                    events.push_back({path, selfKind, ExplorerFileChangeKind::modified, false});
                if ((event->mask & IN_ATTRIB) && event->len == 0)
                    newPermissions.insert(folders.begin(), folders.end());
            }
        }
        std::erase_if(newPermissions, [&](const std::string& folder) { return !watchByPath.count(folder); });
        permissionsChanged({newPermissions.begin(), newPermissions.end()}, events);
        // A move whose other half never came left the tree.
        for (const auto& [cookie, source] : movesFrom) {
            if (!source.isDirectory) continue;
            for (const auto& path : source.paths) unwatchTree(path);
        }
        reloadUnmounted(unmounted, events);
        return events;
    }

    // With no inotify instance left at start: tries again on every tick. Once there is one, the tree is
    // watched from scratch and the page asked to read it all again.
    bool openInstance(std::vector<ExplorerFileEvent>& events) {
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0) return false;
        logger().notice("an inotify instance is free again; watching " + root);
        events.push_back(resyncEvent());
        if (!isFolder(root)) {
            rootLost(ExplorerFileChangeKind::removed, events);
            return true;
        }
        watchTree(root, ScanReport::nothing, events);
        noteRootIdentity();
        return true;
    }

    // What is due on a tick: a missing instance, a root lost without an event, room for watches, and
    // the looks at unwatched folders.
    void tick(std::vector<ExplorerFileEvent>& events) {
        if (inotifyFd < 0 && !openInstance(events)) return;
        if (rootGone) {
            // Waiting for the root without a folder to wait in (no watch could be placed there).
            if (ancestorWatch < 0) awaitRoot(events);
            return;
        }
        checkRootIdentity(events);
        if (rootGone) return;
        placeWatches();
        lookAtUnwatched(events);
        std::erase_if(closedFolders, [&](const std::string& folder) {
            return !watchByPath.count(folder) && !looked.contains(folder);
        });
    }

    // The events, then the folders whose listings changed unseen, one depth at a time: in one run, a
    // folder's own change counts as covered by a change inside it.
    void deliver(std::vector<ExplorerFileEvent>& events) {
        std::map<std::size_t, std::vector<ExplorerFileEvent>> byDepth;
        for (auto& folder : listingsChanged) {
            const auto depth = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
            byDepth[depth].push_back({std::move(folder), ExplorerFileItemKind::directory,
                                      ExplorerFileChangeKind::modified, false});
        }
        listingsChanged.clear();
        if (!events.empty() && !stopping.load()) handler(std::move(events));
        events.clear();
        for (auto& [depth, run] : byDepth) {
            if (!stopping.load()) handler(std::move(run));
        }
    }

    void run() {
        // The first scan runs here, not in start(): a large tree must not hold up the caller. Events
        // of folders already watched wait in the kernel queue meanwhile; a folder not watched yet is
        // reported when its entries changed after start(), so no change after start() goes unseen.
        std::vector<ExplorerFileEvent> events;
        mounts.open();
        if (inotifyFd >= 0) watchTree(root, ScanReport::foldersChangedSinceStart, events);
        deliver(events);
        alignas(inotify_event) char buffer[64 * 1024];
        using Clock = std::chrono::steady_clock;
        auto nextTick = Clock::now() + kTick;
        while (!stopping.load()) {
            // A descriptor of -1 is not polled; the mount table signals a change with POLLPRI.
            pollfd descriptors[3] = {
                {wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}, {mounts.descriptor(), POLLPRI, 0}};
            const auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now());
            const int timeout =
                static_cast<int>(std::max<std::chrono::milliseconds::rep>(untilTick.count(), 0));
            const int ready = ::poll(descriptors, 3, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                logger().error("poll on the inotify descriptor failed");
                break;
            }
            if (descriptors[0].revents != 0 || stopping.load()) break;
            if (inotifyFd >= 0 && (descriptors[1].revents & (POLLERR | POLLHUP | POLLNVAL))) break;
            if (inotifyFd >= 0 && (descriptors[1].revents & POLLIN)) {
                const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
                if (length > 0) {
                    events = translate(buffer, length);
                    checkRootIdentity(events);
                    if (std::exchange(watchFreed, false) && !rootGone) placeWatches();
                }
            }
            if (descriptors[2].revents & (POLLPRI | POLLERR)) mountsChanged(events);
            if (Clock::now() >= nextTick) {
                tick(events);
                nextTick = Clock::now() + kTick;
            }
            deliver(events);
        }
    }
};

InotifyExplorerWatcher::InotifyExplorerWatcher(std::filesystem::path rootPath,
                                               ExplorerExclusionRules exclusions)
    : rootPath_(std::move(rootPath)), exclusions_(std::move(exclusions)) {}

InotifyExplorerWatcher::~InotifyExplorerWatcher() {
    stop();
}

bool InotifyExplorerWatcher::start(Handler handler) {
    stop();
    auto session = std::make_shared<Session>(ExplorerService::standardizePath(rootPath_.string()),
                                             exclusions_, std::move(handler));
    session->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (session->wakeFd < 0) {
        logger().error("cannot create an eventfd for the explorer's watcher");
        return false;
    }
    session->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (session->inotifyFd < 0) {
        const int error = errno;
        if (error != EMFILE && error != ENFILE && error != ENOMEM) {
            logger().error(std::string("cannot create an inotify instance: ") + std::strerror(error));
            return false;
        }
        if (!isFolder(session->root)) return false;
        // The reader tries again on every tick.
        logger().error("Changes in " + session->root +
                       " are not shown for now: the programs of this user already use every inotify "
                       "instance the system allows. They show once another program (an editor, a file "
                       "manager) ends, or after raising the limit fs.inotify.max_user_instances (for "
                       "example: sysctl fs.inotify.max_user_instances=512).");
    } else {
        session->startTime = ExplorerLookedAtFolders::now();
        const int rootWatch = ::inotify_add_watch(session->inotifyFd, session->root.c_str(), kWatchMask);
        // Without room for the root's watch the first scan looks at it instead.
        if (rootWatch < 0 && !isLackOfRoom(errno)) return false;
        if (rootWatch >= 0) session->remember(rootWatch, session->root);
        session->noteRootIdentity();
    }
    // A handler that calls stop() waits here until the session is published.
    std::lock_guard guard(mutex_);
    session->reader = std::thread([session] {
        // Thread names are limited to 15 characters.
        ::pthread_setname_np(::pthread_self(), "app.pelko.explo");
        session->run();
    });
    session_ = std::move(session);
    return true;
}

bool InotifyExplorerWatcher::isWatchingRoot() const {
    std::lock_guard guard(mutex_);
    return session_ && !session_->rootGone;
}

void InotifyExplorerWatcher::stop() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(mutex_);
        session = std::exchange(session_, nullptr);
    }
    if (!session) return;
    session->stopping.store(true);
    std::uint64_t one = 1;
    while (::write(session->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (session->reader.get_id() == std::this_thread::get_id()) {
        // Called from the handler: the reader ends after it returns, and drops the session then.
        session->reader.detach();
        return;
    }
    if (session->reader.joinable()) session->reader.join();
    session->handler = nullptr;
}

}  // namespace pelko
