#pragma once
// ExplorerLookedAtFolders: the folders of a watched tree that have no inotify watch (past the watch
// limit, a path past PATH_MAX, refused for any reason), kept current by looking at them in turn.
//
// Owned by one watcher session and used only on its reader thread. Each folder is remembered with its
// device, inode, modification and change times; a look tells whether its entries may have changed.
// A time within the coarsest file-system granularity (2 s, FAT's) of the look, on either side, does
// not settle a folder, since a later change within the same granule leaves the time as it was: such a
// folder's names are compared on each look until its time is settled. A time far ahead of the clock
// settles it until the clock comes near. A change time that moved (a chmod) counts
// as a change, so a folder that could not be read or watched is tried again. A folder whose look is
// refused (a folder above it closed to this user for a while) stays, and is looked at again on its
// next turns until it can be reached, or is found gone.
//
// Folders are only ever opened beneath the root without following a link anywhere on the way, so a
// folder swapped for a link never leads out of the project: a look that finds anything other than
// what was remembered confirms it that way before reporting it. A look costs one statx of its name in
// the folder that holds it, which the turn opens once, a name at a time from the root without following
// a link; it never reads a folder whose time is settled. A folder on the way found closed is tried once
// a turn: the folders below it are kept for the next turn without a look.
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UniqueFd.hpp"

namespace pelko {

class ExplorerLookedAtFolders {
  public:
    // What one turn of looks found.
    struct Findings {
        // Folders whose entries changed (or may have): to list again.
        std::vector<std::string> changed;
        // Paths that name another folder now: everything in them is new.
        std::vector<std::string> replaced;
    };

    // FAT keeps times to 2 s; every other file system a project may sit on keeps them finer.
    static constexpr std::chrono::seconds coarsestGranularity{2};
    // The clock that looks and the watch's start are read from, so the two compare as file times do.
    static timespec now();

    // `root` is absolute, standardized and free of symbolic links; every path given is inside it.
    explicit ExplorerLookedAtFolders(std::string root);

    // A folder of the tree opened beneath the root without following a link (errno set on failure;
    // EXDEV for a path outside the root): openat2 where it is there and the path fits, else one name
    // at a time.
    UniqueFd openFolder(const std::string& path, int flags) const;

    // Remembers `path` as it is now, to be looked at from now on; false (and forgets it) when it is no
    // folder of the tree now. `mayWatch` is false when a watch was refused for a reason that stays.
    bool remember(const std::string& path, bool mayWatch);
    bool contains(const std::string& path) const { return folders_.count(path) != 0; }
    bool empty() const { return folders_.empty(); }
    std::size_t size() const { return folders_.size(); }
    void forget(const std::string& path) { folders_.erase(path); }
    // The first remembered folder at or after `from` in path order, null when there is none; valid
    // until the folders change.
    const std::string* firstFrom(const std::string& from) const;
    // Forgets `folder` and everything inside it.
    void forgetTree(const std::string& folder);
    // A folder moved within the tree: the folders in it are remembered under their new paths.
    void moveTree(const std::string& from, const std::string& to);
    void clear();

    // Up to `limit` remembered folders that a watch may be tried on, in path order.
    std::vector<std::string> watchable(std::size_t limit) const;
    // A watch was refused for a reason that stays until the folder's change time moves.
    void refuseWatch(const std::string& path);
    // Whether the path still leads to a folder, beneath the root and without a link (errno set when not).
    bool reaches(const std::string& path) const;
    // Whether the folder can be listed and passed through now, as a listing of it needs (errno set
    // when not).
    bool isOpen(const std::string& path) const;
    // A refusal that says nothing of whether the folder is there: no right to pass or read now.
    static bool isRefusal(int error) { return error == EACCES || error == EPERM; }
    // Whether the folder's entries may have changed since its last look (true when it is gone).
    bool changedSinceLook(const std::string& path) const;

    // Looks at up to `limit` folders, going on where the last turn stopped, so every folder has its
    // turn. Folders found gone are forgotten (the folder that held them says so); a look that is
    // refused, or finds no descriptor or memory left, keeps the folder for its next turn.
    Findings lookAtNext(std::size_t limit);

  private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        timespec changed{};
        // The coarse clock before the look: a change after it carries a time at or after this one.
        timespec seenAt{};
        // What the folder held at the look, while its times do not settle it yet.
        std::uint64_t names = 0;
        bool mayWatch = true;
    };

    int holderOf(std::string_view relative);
    bool stampByPath(const std::string& path, Stamp& stamp);
    bool stampBeneath(const std::string& path, Stamp& stamp) const;
    std::uint64_t namesIn(const std::string& path) const;
    static bool isSettled(const Stamp& stamp, const timespec& now);
    static bool sameFolder(const Stamp& a, const Stamp& b);
    static bool sameTimes(const Stamp& a, const Stamp& b);
    bool isBelowClosed(const std::string& path) const;

    std::string root_;
    std::size_t prefix_;  // the length of the root and its slash, where a relative path begins
    std::map<std::string, Stamp> folders_;
    std::string next_;  // where the next turn begins
    // For one turn of looks: the root and the folders below it on the way to the last one looked at,
    // each with its path relative to the root.
    std::vector<std::pair<std::string, UniqueFd>> opened_;
    // For one turn of looks: where the paths below a folder found not to be passed through begin,
    // relative to the root ("" for the root itself, else the folder and a slash), and whether the root
    // could not be reached at all; what lies below is not looked at again that turn.
    std::optional<std::string> closedInTurn_;
    bool everyLookRefused_ = false;
};

}  // namespace pelko
