#pragma once
// Helpers for watching a tree from a forked child: in a user namespace of its own, whose inotify limits
// the child may lower or raise without touching the rest of the machine, and with an ExplorerService
// whose batches are gathered on its debounce queue (the child drives no main queue).
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "explorer/ExplorerService.hpp"
#include "explorer/PageTree.hpp"
#include "platform/SerialQueue.hpp"
#include "support/TestSupport.hpp"

namespace pelko::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// inotify watches held by this process, from /proc/self/fdinfo.
inline int countInotifyWatches() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) count += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return count;
}

// A process of its own in a user namespace of its own, whose inotify limits (per user namespace) the
// body may lower or raise: nothing else on the machine is affected. Exit codes: 0 as expected, 77 no
// user namespaces, others failures. `namespaces` adds namespaces of its own (CLONE_NEWNS for mounts).
inline bool setInotifyLimit(const char* name, int value) {
    std::ofstream out(std::string("/proc/sys/user/") + name);
    out << value;
    out.flush();
    return static_cast<bool>(out);
}

inline int runInUserNamespace(const std::function<int()>& body, int namespaces = 0) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | namespaces) != 0) ::_exit(77);
        auto writeText = [](const char* path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            out.flush();
            return static_cast<bool>(out);
        };
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            !setInotifyLimit("max_inotify_watches", 1 << 20)) {
            ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes this thread's capabilities out of effect (the user namespace's root holds them all): from
// now on it, and the threads it starts (a watcher's among them), pass permission bits as the files'
// owner and nothing more, as a user without root's rights does. Programs it runs are the namespace's
// root again, with every right. False when a file closed to writing can still be opened in `folder`.
inline bool workWithoutRootRights(const fs::path& folder) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) return false;
    for (auto& set : sets) set.effective = 0;
    if (::syscall(SYS_capset, &header, sets) != 0) return false;
    const fs::path probe = folder / ".rights-probe";
    ::close(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    const bool bound = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return bound;
}

// An ExplorerService for a forked child, where the main queue is not driven: batches are handed over
// on the debounce queue and gathered here, and, once the page is open, applied to its tree.
class ChildWatch {
  public:
    explicit ChildWatch(fs::path root) : root_(std::move(root)) {}

    bool activate() {
        return service_.activateMonitoring(project_, root_, {}, [this](const ExplorerChangeBatch& batch) {
            std::lock_guard guard(mutex_);
            folders_.insert(batch.directoryPaths.begin(), batch.directoryPaths.end());
            resync_ = resync_ || batch.requiresResync;
            if (showsPage_) page_.apply(batch);
            changed_.notify_all();
        });
    }
    // The page opens every folder, now and as they appear.
    void openPage() {
        std::lock_guard guard(mutex_);
        page_.openAll();
        showsPage_ = true;
    }
    // Waits until the page shows what a walk of the disk finds; "" then, else the difference.
    std::string waitForPageToShowDisk(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock guard(mutex_);
        for (;;) {
            auto difference = PageTree::difference(page_.listings(), PageTree::walk(root_));
            if (difference.empty() || std::chrono::steady_clock::now() > deadline) return difference;
            changed_.wait_for(guard, 100ms);
        }
    }
    bool waitForFolders(const std::set<std::string>& expected, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] {
            return std::includes(folders_.begin(), folders_.end(), expected.begin(), expected.end());
        });
    }
    bool waitForResync() {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 60s, [&] { return resync_; });
    }
    void clear() {
        std::lock_guard guard(mutex_);
        folders_.clear();
        resync_ = false;
    }
    bool isWatching() const { return service_.isWatching(project_); }

  private:
    fs::path root_;
    Uuid project_ = Uuid::random();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> folders_;
    bool resync_ = false;
    PageTree page_{root_};
    bool showsPage_ = false;
    // Last, so it stops before what its batches touch goes.
    ExplorerService service_{20ms, std::make_shared<SerialQueue>(ExplorerService::debounceQueueLabel),
                             [](std::function<void()> work) { work(); }};
};

// Waits for a condition that the watcher brings about on its own timer.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A new file in every folder given; the folders as the page names them.
inline std::set<std::string> touchEach(const fs::path& root, const std::vector<std::string>& folders,
                                       const std::string& name) {
    for (const auto& folder : folders) test::writeFile(root / folder / name, "");
    return {folders.begin(), folders.end()};
}

}  // namespace pelko::test
