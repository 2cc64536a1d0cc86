#pragma once
// InotifyExplorerWatcher: ExplorerEventWatching over Linux inotify, for a whole folder tree.
//
// One watch per folder: `start` places the root's and returns; the reader thread then watches the
// rest of the tree, and each folder as it appears. A folder that appears with content already inside
// (mkdir -p, a folder moved in) is scanned and its entries reported as created. Renames are paired by
// cookie so watches follow moved folders. No watch is placed inside an excluded folder, and symbolic
// links are never followed. Lost events (queue overflow) and the root being deleted, moved, unmounted
// or no longer named by its path (a parent renamed) are reported as an event with `requiresResync`
// set, never dropped silently. A root that is gone is waited for: the nearest folder above it that
// exists is watched until the root is there again, which is then watched as a whole again and
// reported as a resync.
//
// Past the system's limits the tree stays current, only later: a folder that cannot be watched (no
// watch left for this user, a path longer than PATH_MAX, any other refusal) or read is looked at on a
// two-second tick instead (ExplorerLookedAtFolders), 12,500 such folders a tick in turn, and a change
// of its entries is reported then: within 10 s for up to 50,000 such folders. Watches are placed on
// those folders again when one of ours is freed, and one is tried on every tick for room freed
// elsewhere. A start that finds no inotify instance left succeeds and takes one on a later tick, then
// reports a resync. Each limit is logged once per watch, naming the setting that raises it. A folder
// that a look cannot reach for a while (one above it closed to this user) stays looked at, and once a
// folder seen closed opens again, it and every folder known inside it are reported changed, once per
// read of events however many folders inside opened with it (one still closed waits for its own
// opening); the root counts as closed while a folder above it is, and its opening again as a resync. A file
// system unmounted from a folder below the root (heard by its watches, or seen in the mount table,
// ExplorerMountTable, as for a bound folder) drops the watches inside it, and the folder is listed
// again as what lies beneath. Two places of the tree that are one folder (one bound onto the other)
// share its watch: its changes are reported under both, and each stays watched when the other goes.
//
// Events are read and delivered on the watcher's own reader thread, which polls the inotify
// descriptor, the mount table and a wake-up eventfd, and wakes every two seconds for its checks. `stop` wakes
// it, cuts a scan short and joins it (from the reader thread itself it detaches instead), so the
// ExplorerEventWatching guarantees hold.
#include <filesystem>
#include <memory>
#include <mutex>

#include "explorer/ExplorerEventWatching.hpp"
#include "explorer/ExplorerExclusionRules.hpp"

namespace pelko {

class InotifyExplorerWatcher final : public ExplorerEventWatching {
  public:
    // `rootPath` is absolute, standardized and free of symbolic links.
    InotifyExplorerWatcher(std::filesystem::path rootPath, ExplorerExclusionRules exclusions);
    ~InotifyExplorerWatcher() override;
    InotifyExplorerWatcher(const InotifyExplorerWatcher&) = delete;
    InotifyExplorerWatcher& operator=(const InotifyExplorerWatcher&) = delete;

    bool start(Handler handler) override;
    void stop() override;
    bool isWatchingRoot() const override;

  private:
    struct Session;
    std::filesystem::path rootPath_;
    ExplorerExclusionRules exclusions_;
    // Guards session_: the handler may call stop() on the reader thread while start() publishes it.
    // Never held while joining the reader.
    mutable std::mutex mutex_;
    std::shared_ptr<Session> session_;
};

}  // namespace pelko
