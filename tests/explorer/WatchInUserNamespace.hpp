#pragma once
// Helpers for watching a tree from a forked child: in a user namespace of its own, whose inotify limits
// the child may lower or raise without touching the rest of the machine, and with an ExplorerService
// whose batches are gathered on its debounce queue (the child drives no main queue).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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

// An ExplorerService for a forked child, where the main queue is not driven: batches are handed over
// on the debounce queue and gathered here.
class ChildWatch {
  public:
    explicit ChildWatch(fs::path root) : root_(std::move(root)) {}

    bool activate() {
        return service_.activateMonitoring(project_, root_, {}, [this](const ExplorerChangeBatch& batch) {
            std::lock_guard guard(mutex_);
            folders_.insert(batch.directoryPaths.begin(), batch.directoryPaths.end());
            resync_ = resync_ || batch.requiresResync;
            changed_.notify_all();
        });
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
    ExplorerService service_{20ms, std::make_shared<SerialQueue>(ExplorerService::debounceQueueLabel),
                             [](std::function<void()> work) { work(); }};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> folders_;
    bool resync_ = false;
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
