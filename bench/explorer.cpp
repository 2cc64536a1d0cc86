// Explorer speed: listing a folder of 10,000 entries against `ls -f` on the same folder, the time to
// start watching a tree of 20,000 folders, and for 3,000 and 50,000 folders that cannot be watched
// (past the inotify watch limit) the idle cost of keeping them current and how long a change in one
// takes to be reported; for 50,000 such folders below a folder closed to the user, the idle cost
// while it stays closed and the delay once it opens again.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "explorer/ExplorerService.hpp"
#include "explorer/InotifyExplorerWatcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pelko::bench::ScratchFolder scratch("pelko-bench-explorer");

// 10,000 entries: 1,000 folders and 9,000 files with mixed-case names.
const fs::path& wideFolder() {
    static const fs::path folder = [] {
        fs::path path = scratch.path() / "wide";
        fs::create_directories(path);
        for (int i = 0; i < 10000; ++i) {
            std::string name = (i % 3 == 0 ? "Entry-" : "entry-") + std::to_string(i * 7919 % 10007);
            if (i % 10 == 0) {
                fs::create_directory(path / name);
            } else {
                int fd = ::open((path / (name + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                ::close(fd);
            }
        }
        return path;
    }();
    return folder;
}

// 20,000 folders: 20 x 20 x 50.
const fs::path& deepTree() {
    static const fs::path tree = [] {
        fs::path path = scratch.path() / "tree";
        for (int a = 0; a < 20; ++a) {
            for (int b = 0; b < 20; ++b) {
                for (int c = 0; c < 50; ++c) {
                    fs::create_directories(path / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                                           ("c" + std::to_string(c)));
                }
            }
        }
        return path;
    }();
    return tree;
}

void BM_ListFolderOf10000EntriesVsLs(benchmark::State& state) {
    const fs::path& folder = wideFolder();
    pelko::ExplorerService service;
    std::chrono::nanoseconds explorerTotal{0};
    std::chrono::nanoseconds lsTotal{0};
    std::size_t nodes = 0;
    std::size_t lsLines = 0;
    const auto& lsEnvironment = pelko::Environment::process().all();
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = service.listDirectories(folder, {""}, {});
        const auto elapsed = Clock::now() - start;
        nodes = result.front().nodes.size();
        benchmark::DoNotOptimize(result);
        explorerTotal += elapsed;
        // `ls -f` read through a pipe, the way a caller would consume it.
        const auto ls = pelko::bench::timeCommand({"ls", "-f", folder.string()}, {}, lsEnvironment);
        lsTotal += ls.elapsed;
        lsLines = ls.lines;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(nodes);
    state.counters["ls_lines"] = static_cast<double>(lsLines);
    state.counters["explorer_ms"] =
        std::chrono::duration<double, std::milli>(explorerTotal).count() / iterations;
    state.counters["ls_ms"] = std::chrono::duration<double, std::milli>(lsTotal).count() / iterations;
    state.counters["ratio_vs_ls"] =
        std::chrono::duration<double>(explorerTotal).count() / std::chrono::duration<double>(lsTotal).count();
}
BENCHMARK(BM_ListFolderOf10000EntriesVsLs)->UseManualTime()->Unit(benchmark::kMillisecond);

// Until the whole tree is watched: the watcher reads events only after its first scan, so the first
// event after start marks the end of the scan.
void BM_StartWatching20000Folders(benchmark::State& state) {
    const fs::path& tree = deepTree();
    std::chrono::nanoseconds startTotal{0};
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable seen;
        bool delivered = false;
        pelko::InotifyExplorerWatcher watcher(tree, pelko::ExplorerExclusionRules());
        const auto start = Clock::now();
        bool started = watcher.start([&](std::vector<pelko::ExplorerFileEvent>) {
            std::lock_guard guard(mutex);
            delivered = true;
            seen.notify_all();
        });
        startTotal += Clock::now() - start;
        if (!started) {
            state.SkipWithError("watching did not start");
            break;
        }
        int fd = ::open((tree / "probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ::close(fd);
        {
            std::unique_lock guard(mutex);
            seen.wait(guard, [&] { return delivered; });
        }
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        watcher.stop();
        fs::remove(tree / "probe");
    }
    state.counters["folders"] = 20000 + 400 + 20 + 1;
    state.counters["start_returns_ms"] = std::chrono::duration<double, std::milli>(startTotal).count() /
                                         static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartWatching20000Folders)->UseManualTime()->Unit(benchmark::kMillisecond);

// `tops` x `perTop` folders below `tree`.
fs::path unwatchedTree(const fs::path& tree, int tops, int perTop) {
    if (fs::exists(tree)) return tree;
    for (int a = 0; a < tops; ++a) {
        for (int b = 0; b < perTop; ++b)
            fs::create_directories(tree / ("a" + std::to_string(a)) / ("b" + std::to_string(b)));
    }
    return tree;
}

// This thread's capabilities out of effect, and those of the threads it starts: permission bits hold
// for it as for a user without root's rights.
bool dropRootRights() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) return false;
    for (auto& set : sets) set.effective = 0;
    return ::syscall(SYS_capset, &header, sets) == 0;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::chrono::microseconds processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs `body` in a forked child, in a user namespace of its own mapped to this user, whose inotify
// watch limit is `watchLimit` (per user namespace: nothing else on the machine is affected), and with
// `withoutRootRights` as a user without root's rights; the figures it gives back, default ones when
// user namespaces are not available.
template <typename Figures, typename Body>
Figures figuresInUserNamespace(int watchLimit, bool withoutRootRights, Body body) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        Figures figures;
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER) == 0 && writeText("/proc/self/setgroups", "deny") &&
            writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
            writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
            writeText("/proc/sys/user/max_inotify_watches", std::to_string(watchLimit)) &&
            (!withoutRootRights || dropRootRights()))
            figures = body();
        const ssize_t written = ::write(channel[1], &figures, sizeof figures);
        ::_exit(written == sizeof figures ? 0 : 1);
    }
    ::close(channel[1]);
    Figures figures;
    if (pid < 0 || ::read(channel[0], &figures, sizeof figures) != sizeof figures) figures = {};
    ::close(channel[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return figures;
}

// What keeping folders current by looks costs and how late it is.
struct LookFigures {
    double idleShare = -1;  // of one core, over 20 idle seconds (ten ticks)
    double meanDelaySeconds = 0;
    double longestDelaySeconds = 0;
};

// Writes a file in `count` folders spread over the tree at once and waits until each is reported.
// The seconds until each was.
std::vector<double> changeDelays(const fs::path& tree, int tops, int perTop, int count, int round,
                                 std::mutex& mutex, std::condition_variable& seen,
                                 std::vector<std::string>& reported) {
    std::vector<std::string> folders;
    for (int i = 0; i < count; ++i) {
        const int index = (i * 7919 + round * 104729) % (tops * perTop);
        folders.push_back(
            (tree / ("a" + std::to_string(index / perTop)) / ("b" + std::to_string(index % perTop)))
                .string());
    }
    {
        std::lock_guard guard(mutex);
        reported.clear();
    }
    const auto start = Clock::now();
    for (const auto& folder : folders) {
        ::close(::open((folder + "/changed-" + std::to_string(round)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                       0644));
    }
    std::vector<double> delays;
    std::unique_lock guard(mutex);
    for (const auto& folder : folders) {
        const bool found = seen.wait_for(guard, std::chrono::seconds(120), [&] {
            return std::find(reported.begin(), reported.end(), folder) != reported.end();
        });
        delays.push_back(found ? std::chrono::duration<double>(Clock::now() - start).count() : 120.0);
    }
    return delays;
}

// In a child of its own user namespace, whose watch limit leaves a watch for the root alone: every
// other folder is kept current by the watcher's looks. The CPU the whole child uses over 20 idle
// seconds, as a share of one core, then how long changes in a few folders take to be reported;
// an idle share of -1 when user namespaces are not available. With `closed`, a folder of the project
// above `tree`, the child works without root's rights and closes that folder (mode 000) before idling,
// and opens it again before changing folders.
LookFigures unwatchedFolderFigures(const fs::path& root, const fs::path& tree, int tops, int perTop,
                                   const std::optional<fs::path>& closed = std::nullopt) {
    const auto found = figuresInUserNamespace<LookFigures>(1, closed.has_value(), [&] {
        LookFigures figures;
        std::mutex mutex;
        std::condition_variable seen;
        bool delivered = false;
        std::vector<std::string> reported;
        pelko::InotifyExplorerWatcher watcher(root, pelko::ExplorerExclusionRules());
        if (watcher.start([&](std::vector<pelko::ExplorerFileEvent> events) {
                std::lock_guard guard(mutex);
                delivered = true;
                for (auto& event : events) reported.push_back(std::move(event.path));
                seen.notify_all();
            })) {
            // The first event after start marks the end of the first scan.
            ::close(::open((root / "probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            {
                std::unique_lock guard(mutex);
                seen.wait(guard, [&] { return delivered; });
            }
            if (closed) ::chmod(closed->c_str(), 0);
            // Folders made within two seconds of their first look are not settled by their
            // times and are listed on their next look: idle begins after a whole turn of looks
            // (8 s for 50,000 folders).
            std::this_thread::sleep_for(std::chrono::seconds(12));
            const auto cpuBefore = processCpu();
            const auto wallBefore = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(20));
            const auto cpu = processCpu() - cpuBefore;
            const auto wall = Clock::now() - wallBefore;
            figures.idleShare =
                std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count();
            if (closed) ::chmod(closed->c_str(), 0755);
            std::vector<double> delays;
            for (int round = 0; round < 3; ++round) {
                auto some = changeDelays(tree, tops, perTop, 10, round, mutex, seen, reported);
                delays.insert(delays.end(), some.begin(), some.end());
            }
            for (double delay : delays) {
                figures.meanDelaySeconds += delay / static_cast<double>(delays.size());
                figures.longestDelaySeconds = std::max(figures.longestDelaySeconds, delay);
            }
        }
        return figures;
    });
    fs::remove(root / "probe");
    return found;
}

void reportUnwatchedFolders(benchmark::State& state, int tops, int perTop, bool closedParent = false) {
    const std::string name = std::to_string(tops * perTop);
    const fs::path root = scratch.path() / ((closedParent ? "closed-parent-" : "unwatched-") + name);
    const fs::path tree = unwatchedTree(closedParent ? root / "closed" : root, tops, perTop);
    LookFigures figures;
    for (auto _ : state) {
        figures = unwatchedFolderFigures(root, tree, tops, perTop,
                                         closedParent ? std::optional<fs::path>(tree) : std::nullopt);
        if (figures.idleShare < 0) {
            state.SkipWithError("user namespaces are not available");
            break;
        }
        state.SetIterationTime(20);
    }
    state.counters["folders"] = tops * perTop + tops + 1 + (closedParent ? 1 : 0);
    state.counters["cpu_percent_of_one_core"] = figures.idleShare * 100;
    state.counters["change_delay_mean_s"] = figures.meanDelaySeconds;
    state.counters["change_delay_longest_s"] = figures.longestDelaySeconds;
}

// 3,000 folders: 30 x 100.
void BM_IdleCostOf3000UnwatchedFolders(benchmark::State& state) {
    reportUnwatchedFolders(state, 30, 100);
}
BENCHMARK(BM_IdleCostOf3000UnwatchedFolders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 50,000 folders: 50 x 1,000. A change is to show within 10 s, at under 2% of one core.
void BM_IdleCostAndDelayOf50000UnwatchedFolders(benchmark::State& state) {
    reportUnwatchedFolders(state, 50, 1000);
}
BENCHMARK(BM_IdleCostAndDelayOf50000UnwatchedFolders)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same 50,000 folders below a folder closed to the user: under 2% of one core while it stays
// closed, as for readable ones; the delay is measured once it opens again.
void BM_IdleCostOf50000UnwatchedFoldersBelowAClosedFolder(benchmark::State& state) {
    reportUnwatchedFolders(state, 50, 1000, true);
}
BENCHMARK(BM_IdleCostOf50000UnwatchedFoldersBelowAClosedFolder)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// What a `chmod -R 644 p`, then 2 s later `chmod -R u+X p`, costs over the folders of p in `root`,
// all watched, as their owner without root's rights: every folder closes and opens again. The CPU the
// watching child uses from the first chmod until it is idle again (a half second under 2% of one
// core), which is to grow in proportion to the folders, and how long a file made after the second
// chmod takes to be reported.
struct RoundTripFigures {
    double cpuSeconds = -1;
    double delaySeconds = 0;
    double idleAfterSeconds = 0;
};

RoundTripFigures modeRoundTripFigures(const fs::path& root) {
    const auto found = figuresInUserNamespace<RoundTripFigures>(1 << 20, true, [&] {
        RoundTripFigures figures;
        std::mutex mutex;
        std::condition_variable seen;
        std::vector<std::string> reported;
        pelko::InotifyExplorerWatcher watcher(root, pelko::ExplorerExclusionRules());
        const std::string probe = (root / "probe").string();
        const std::string after = (root / "p" / "after").string();
        const auto waitFor = [&](const std::string& path) {
            std::unique_lock guard(mutex);
            return seen.wait_for(guard, std::chrono::seconds(300), [&] {
                return std::find(reported.begin(), reported.end(), path) != reported.end();
            });
        };
        if (watcher.start([&](std::vector<pelko::ExplorerFileEvent> events) {
                std::lock_guard guard(mutex);
                for (auto& event : events) reported.push_back(std::move(event.path));
                seen.notify_all();
            })) {
            ::close(::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            waitFor(probe);
            const std::string p = (root / "p").string();
            const auto& environment = pelko::Environment::process().all();
            const auto cpuBefore = processCpu();
            // chmod runs as the namespace's root, with every right, as a user's chmod on their own
            // tree does.
            pelko::bench::timeCommand({"chmod", "-R", "644", p}, {}, environment);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            pelko::bench::timeCommand({"chmod", "-R", "u+X", p}, {}, environment);
            const auto made = Clock::now();
            ::close(::open(after.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            if (waitFor(after)) {
                figures.delaySeconds = pelko::bench::secondsSince(made);
                for (;;) {
                    const auto cpu = processCpu();
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    if (processCpu() - cpu < std::chrono::milliseconds(10) ||
                        Clock::now() - made > std::chrono::seconds(300))
                        break;
                }
                figures.idleAfterSeconds = pelko::bench::secondsSince(made) - 0.5;
                figures.cpuSeconds = std::chrono::duration<double>(processCpu() - cpuBefore).count();
            }
            ::unlink(after.c_str());
        }
        return figures;
    });
    fs::remove(root / "probe");
    return found;
}

void BM_ModeRoundTripOverWatchedFolders(benchmark::State& state) {
    const int tops = static_cast<int>(state.range(0));
    const int perTop = 100;
    const fs::path root = scratch.path() / ("round-trip-" + std::to_string(tops * perTop));
    unwatchedTree(root / "p", tops, perTop);
    RoundTripFigures figures;
    for (auto _ : state) {
        figures = modeRoundTripFigures(root);
        if (figures.cpuSeconds < 0) {
            state.SkipWithError("user namespaces are not available, or the round trip was not reported");
            break;
        }
        state.SetIterationTime(figures.cpuSeconds);
    }
    const double folders = tops * perTop + tops + 1;
    state.counters["folders"] = folders;
    state.counters["cpu_s"] = figures.cpuSeconds;
    state.counters["cpu_ms_per_1000_folders"] = figures.cpuSeconds * 1000 * 1000 / folders;
    state.counters["change_delay_s"] = figures.delaySeconds;
    state.counters["idle_after_s"] = figures.idleAfterSeconds;
}
BENCHMARK(BM_ModeRoundTripOverWatchedFolders)
    ->Arg(25)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
