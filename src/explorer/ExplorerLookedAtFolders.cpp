#include "explorer/ExplorerLookedAtFolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string_view>
#include <utility>

#include "explorer/ExplorerTreePaths.hpp"
#include "platform/ProjectPath.hpp"

namespace pelko {

namespace {

constexpr time_t kCoarsestGranularity = ExplorerLookedAtFolders::coarsestGranularity.count();
constexpr unsigned kStampFields = STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME;
// Folders a turn keeps open on the way to the one it looks at; deeper ones are opened on their own.
constexpr std::size_t kOpenedDepth = 64;

timespec timeOf(const statx_timestamp& stamp) {
    return {static_cast<time_t>(stamp.tv_sec), static_cast<long>(stamp.tv_nsec)};
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator<(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

timespec plusSeconds(timespec time, time_t seconds) {
    time.tv_sec += seconds;
    return time;
}

// A time further than a granule from the look on either side: a change after the look carries a time
// near the look, so it cannot leave this one as it was. (Times ahead of the clock, as on a stick
// written by a machine whose clock is ahead, thus cost nothing extra.)
bool settles(const timespec& time, const timespec& seenAt) {
    return plusSeconds(time, kCoarsestGranularity) < seenAt ||
           plusSeconds(seenAt, kCoarsestGranularity) < time;
}

std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

}  // namespace

timespec ExplorerLookedAtFolders::now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

ExplorerLookedAtFolders::ExplorerLookedAtFolders(std::string root)
    : root_(std::move(root)), prefix_(root_.ends_with('/') ? root_.size() : root_.size() + 1) {}

UniqueFd ExplorerLookedAtFolders::openFolder(const std::string& path, int flags) const {
    flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const auto relative = ProjectPath::relativeTo(path, root_);
    if (!relative) {
        errno = EXDEV;
        return {};
    }
    if (relative->empty()) return UniqueFd(::open(root_.c_str(), flags));
    UniqueFd folder(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return {};
    if (relative->size() < PATH_MAX) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, folder.get(), relative->c_str(), &how, sizeof how);
            if (fd >= 0) return UniqueFd(static_cast<int>(fd));
            if (errno != EAGAIN && errno != EINTR) break;
        }
        // Kernels before 5.6, or a sandbox that filters the call.
        if (errno != ENOSYS && errno != EPERM) return {};
    }
    std::string_view rest(*relative);
    while (folder.valid()) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        const bool last = slash == std::string_view::npos;
        folder = UniqueFd(::openat(folder.get(), name.c_str(),
                                   last ? flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    return folder;
}

namespace {

// The folder's identity and times; what the caller set of the look is left as it is.
bool fill(const struct statx& info, auto& stamp) {
    if (!S_ISDIR(info.stx_mode)) {
        errno = ENOTDIR;
        return false;
    }
    stamp.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    stamp.inode = info.stx_ino;
    stamp.modified = timeOf(info.stx_mtime);
    stamp.changed = timeOf(info.stx_ctime);
    return true;
}

}  // namespace

// The folder that holds `relative`, opened a name at a time from the root without following a link;
// the folders on the way stay open for the next looks, which in path order mostly share them. -1 past
// the depth kept open, or when the way is not a chain of folders now.
int ExplorerLookedAtFolders::holderOf(std::string_view relative) {
    const auto slash = relative.rfind('/');
    const std::string_view holder = slash == std::string_view::npos ? "" : relative.substr(0, slash);
    auto leadsTo = [&](const std::string& folder) {
        return folder.empty() || holder == folder ||
               (holder.starts_with(folder) && holder[folder.size()] == '/');
    };
    while (opened_.size() > 1 && !leadsTo(opened_.back().first)) opened_.pop_back();
    while (opened_.back().first.size() < holder.size()) {
        if (opened_.size() == kOpenedDepth) return -1;
        const std::string& last = opened_.back().first;
        const std::size_t begin = last.empty() ? 0 : last.size() + 1;
        const std::size_t end = std::min(holder.find('/', begin), holder.size());
        const std::string name(holder.substr(begin, end - begin));
        UniqueFd next(::openat(opened_.back().second.get(), name.c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // A folder on the way that cannot be passed through keeps everything below it out of
            // reach for the rest of the turn.
            const int error = errno;
            struct stat info {};
            if (isRefusal(error) && ::fstatat(opened_.back().second.get(), ".", &info, 0) != 0 &&
                isRefusal(errno))
                closedInTurn_ = opened_.back().first.empty() ? std::string() : opened_.back().first + '/';
            errno = error;
            return -1;
        }
        opened_.emplace_back(std::string(holder.substr(0, end)), std::move(next));
    }
    return opened_.back().second.get();
}

// By name in its folder, opened for this turn: no link is followed on the way or at the end.
bool ExplorerLookedAtFolders::stampByPath(const std::string& path, Stamp& stamp) {
    if (opened_.empty()) return false;
    const bool isRoot = path.size() <= root_.size();
    const std::string_view relative = isRoot ? std::string_view() : std::string_view(path).substr(prefix_);
    const int holder = isRoot ? opened_.front().second.get() : holderOf(relative);
    if (holder < 0) return false;
    const auto slash = relative.rfind('/');
    const char* name =
        isRoot ? "" : path.c_str() + prefix_ + (slash == std::string_view::npos ? 0 : slash + 1);
    struct statx info {};
    if (::statx(holder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (isRoot ? AT_EMPTY_PATH : 0),
                kStampFields, &info) != 0)
        return false;
    return fill(info, stamp);
}

bool ExplorerLookedAtFolders::stampBeneath(const std::string& path, Stamp& stamp) const {
    const UniqueFd folder = openFolder(path, O_PATH);
    struct statx info {};
    if (!folder.valid() || ::statx(folder.get(), "", AT_EMPTY_PATH, kStampFields, &info) != 0) return false;
    return fill(info, stamp);
}

// The names and kinds in a folder, in any order; the same value for an unreadable one as for an empty one.
std::uint64_t ExplorerLookedAtFolders::namesIn(const std::string& path) const {
    UniqueFd folder = openFolder(path, O_RDONLY);
    DIR* stream = folder.valid() ? ::fdopendir(folder.get()) : nullptr;
    if (!stream) return 0;
    folder.release();
    std::uint64_t names = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names += mix(std::hash<std::string_view>{}(name) ^ entry->d_type);
    }
    ::closedir(stream);
    return names;
}

// Settled by the look that took the stamp, and a time ahead of that look not caught up with by the
// clock since.
bool ExplorerLookedAtFolders::isSettled(const Stamp& stamp, const timespec& now) {
    return settles(stamp.modified, stamp.seenAt) && settles(stamp.changed, stamp.seenAt) &&
           settles(stamp.modified, now) && settles(stamp.changed, now);
}

bool ExplorerLookedAtFolders::sameFolder(const Stamp& a, const Stamp& b) {
    return a.device == b.device && a.inode == b.inode;
}

bool ExplorerLookedAtFolders::sameTimes(const Stamp& a, const Stamp& b) {
    return a.modified == b.modified && a.changed == b.changed;
}

bool ExplorerLookedAtFolders::remember(const std::string& path, bool mayWatch) {
    Stamp stamp;
    stamp.seenAt = now();
    stamp.mayWatch = mayWatch;
    if (!stampBeneath(path, stamp)) {
        folders_.erase(path);
        return false;
    }
    if (!isSettled(stamp, stamp.seenAt)) stamp.names = namesIn(path);
    folders_[path] = stamp;
    return true;
}

const std::string* ExplorerLookedAtFolders::firstFrom(const std::string& from) const {
    const auto found = folders_.lower_bound(from);
    return found == folders_.end() ? nullptr : &found->first;
}

void ExplorerLookedAtFolders::forgetTree(const std::string& folder) {
    ExplorerTreePaths::eraseTree(folders_, folder);
}

void ExplorerLookedAtFolders::moveTree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, Stamp>> moved;
    ExplorerTreePaths::forEachInTree(folders_, from, [&](const auto& entry) {
        moved.emplace_back(to + entry.first.substr(from.size()), entry.second);
    });
    ExplorerTreePaths::eraseTree(folders_, from);
    for (auto& [path, stamp] : moved) folders_[path] = stamp;
}

void ExplorerLookedAtFolders::clear() {
    folders_.clear();
    next_.clear();
}

std::vector<std::string> ExplorerLookedAtFolders::watchable(std::size_t limit) const {
    std::vector<std::string> found;
    for (auto it = folders_.begin(); it != folders_.end() && found.size() < limit; ++it) {
        if (it->second.mayWatch) found.push_back(it->first);
    }
    return found;
}

void ExplorerLookedAtFolders::refuseWatch(const std::string& path) {
    if (auto known = folders_.find(path); known != folders_.end()) known->second.mayWatch = false;
}

bool ExplorerLookedAtFolders::reaches(const std::string& path) const {
    Stamp stamp;
    return stampBeneath(path, stamp);
}

bool ExplorerLookedAtFolders::isOpen(const std::string& path) const {
    const UniqueFd folder = openFolder(path, O_RDONLY);
    struct stat info {};
    // A name looked up in it needs the right to pass through it.
    return folder.valid() && ::fstatat(folder.get(), ".", &info, 0) == 0;
}

bool ExplorerLookedAtFolders::changedSinceLook(const std::string& path) const {
    auto known = folders_.find(path);
    Stamp now;
    if (known == folders_.end() || !stampBeneath(path, now)) return true;
    const Stamp& was = known->second;
    if (!sameFolder(was, now) || !sameTimes(was, now)) return true;
    return !isSettled(was, ExplorerLookedAtFolders::now()) && namesIn(path) != was.names;
}

ExplorerLookedAtFolders::Findings ExplorerLookedAtFolders::lookAtNext(std::size_t limit) {
    Findings found;
    if (folders_.empty()) return found;
    // Read before any look of this turn, so it is never later than a look.
    const timespec seenAt = now();
    opened_.clear();
    closedInTurn_.reset();
    everyLookRefused_ = false;
    if (UniqueFd rootFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); rootFd.valid()) {
        opened_.emplace_back(std::string(), std::move(rootFd));
    } else {
        // A folder above the root closed: no folder of the tree can be reached this turn.
        everyLookRefused_ = isRefusal(errno);
    }
    auto it = folders_.lower_bound(next_);
    const std::size_t turn = std::min(limit, folders_.size());
    for (std::size_t looked = 0; looked < turn; ++looked) {
        if (it == folders_.end()) it = folders_.begin();
        const std::string& path = it->first;
        Stamp& was = it->second;
        // Below a folder found closed this turn: refused as well, kept for its next turn.
        if (isBelowClosed(path)) {
            ++it;
            continue;
        }
        Stamp now;
        now.seenAt = seenAt;
        now.mayWatch = was.mayWatch;
        const bool asRemembered = stampByPath(path, now) && sameFolder(was, now) && sameTimes(was, now);
        if (!asRemembered) {
            if (isBelowClosed(path)) {
                ++it;
                continue;
            }
            // Confirmed beneath the root before anything is reported.
            if (!stampBeneath(path, now)) {
                // Refused, or out of descriptors or memory, for now: looked at again on its next turn.
                if (isRefusal(errno) || errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
                    ++it;
                    continue;
                }
                it = folders_.erase(it);
                continue;
            }
            if (!sameFolder(was, now)) {
                found.replaced.push_back(path);
                ++it;
                continue;
            }
        }
        if (!sameTimes(was, now)) {
            // A change time that moved may mean new permissions: a refused watch is tried again.
            now.mayWatch = was.mayWatch || !(now.changed == was.changed);
            if (!isSettled(now, seenAt)) now.names = namesIn(path);
            was = now;
            found.changed.push_back(path);
        } else if (!isSettled(was, seenAt)) {
            const std::uint64_t names = namesIn(path);
            if (names != was.names) found.changed.push_back(path);
            was.names = names;
            was.seenAt = seenAt;
        }
        ++it;
    }
    next_ = it == folders_.end() ? std::string() : it->first;
    opened_.clear();
    return found;
}

bool ExplorerLookedAtFolders::isBelowClosed(const std::string& path) const {
    if (everyLookRefused_) return true;
    if (!closedInTurn_ || path.size() <= root_.size()) return false;
    const std::string_view relative = std::string_view(path).substr(prefix_);
    return relative.starts_with(*closedInTurn_);
}

}  // namespace pelko
