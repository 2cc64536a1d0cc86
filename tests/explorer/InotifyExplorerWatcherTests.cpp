// The inotify watcher on real folders, alone and under ExplorerService (20 ms debounce, batches
// delivered on the main queue and awaited with drainUntil).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "explorer/ExplorerService.hpp"
#include "explorer/InotifyExplorerWatcher.hpp"
#include "explorer/WatchInUserNamespace.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/InPlaceFile.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/UniqueFd.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelko {
namespace {

using test::ChildWatch;
using test::countInotifyWatches;
using test::eventually;
using test::runInUserNamespace;
using test::setInotifyLimit;
using test::TempDir;
using test::touchEach;
using test::writeFile;

// Collects a raw watcher's deliveries from its reader thread.
class EventSink {
  public:
    ExplorerEventWatching::Handler handler() {
        return [this](std::vector<ExplorerFileEvent> events) {
            std::lock_guard guard(mutex_);
            ++deliveries_;
            events_.insert(events_.end(), events.begin(), events.end());
            changed_.notify_all();
        };
    }
    bool waitFor(const std::function<bool(const std::vector<ExplorerFileEvent>&)>& predicate,
                 std::chrono::milliseconds timeout = 60s) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] { return predicate(events_); });
    }
    bool waitForPath(const fs::path& path) {
        return waitFor([&](const auto& events) {
            for (const auto& event : events) {
                if (event.path == path.string()) return true;
            }
            return false;
        });
    }
    int deliveries() {
        std::lock_guard guard(mutex_);
        return deliveries_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ExplorerFileEvent> events_;
    int deliveries_ = 0;
};

bool hasResync(const std::vector<ExplorerFileEvent>& events) {
    for (const auto& event : events) {
        if (event.requiresResync) return true;
    }
    return false;
}

class InotifyWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::canonical(dir.path()) / "root";
        fs::create_directories(root);
    }

    // Returns once the watcher's first scan is over: it reads events only after that. The probe is a
    // link, whose creation is a single event. (Folders changed just before the watch began may be
    // reported too, so tests check for what must and must not be there, not for exact sets.)
    void activate(const std::vector<std::string>& excluded = {}, bool waitForScan = true) {
        ASSERT_TRUE(
            service->activateMonitoring(project, root, excluded, [this](const ExplorerChangeBatch& batch) {
                EXPECT_EQ(batch.projectId, project);
                batches.push_back(batch);
            }));
        if (!waitForScan) return;
        fs::create_symlink("nowhere", root / ".probe");
        ASSERT_TRUE(waitForFolders({""}));
        batches.clear();
    }

    std::set<std::string> seen() const {
        std::set<std::string> folders;
        for (const auto& batch : batches)
            folders.insert(batch.directoryPaths.begin(), batch.directoryPaths.end());
        return folders;
    }

    bool waitForFolders(const std::set<std::string>& expected) {
        return MainQueue::shared().drainUntil(
            [&] {
                auto folders = seen();
                return std::includes(folders.begin(), folders.end(), expected.begin(), expected.end());
            },
            60s);
    }

    bool waitForResync() {
        return MainQueue::shared().drainUntil(
            [&] {
                for (const auto& batch : batches) {
                    if (batch.requiresResync) return true;
                }
                return false;
            },
            60s);
    }

    TempDir dir;
    fs::path root;
    Uuid project = Uuid::random();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(ExplorerService::debounceQueueLabel);
    std::unique_ptr<ExplorerService> service = std::make_unique<ExplorerService>(20ms, queue);
    std::vector<ExplorerChangeBatch> batches;
};

TEST_F(InotifyWatchTest, NestedFoldersCreatedInQuickSuccessionAreAllReported) {
    activate();
    fs::create_directories(root / "a/b");
    writeFile(root / "a/b/c", "x");
    ASSERT_TRUE(waitForFolders({"", "a", "a/b"})) << batches.size();

    // The new folders are watched themselves.
    batches.clear();
    writeFile(root / "a/b/d", "y");
    ASSERT_TRUE(waitForFolders({"a/b"}));
}

TEST_F(InotifyWatchTest, ChangesDuringTheFirstScanAreNotLost) {
    for (int i = 0; i < 200; ++i) fs::create_directories(root / ("pre" + std::to_string(i)) / "sub");
    activate({}, false);
    fs::create_directories(root / "pre199/sub/x/y");
    writeFile(root / "pre199/sub/x/y/z", "");
    writeFile(root / "pre0/sub/f", "");
    ASSERT_TRUE(waitForFolders({"pre199/sub/x/y", "pre0/sub"}));
}

TEST_F(InotifyWatchTest, RenamedFolderKeepsItsWatchesUnderTheNewName) {
    fs::create_directories(root / "old/inner");
    activate();
    fs::rename(root / "old", root / "new");
    writeFile(root / "new/file.txt", "x");
    writeFile(root / "new/inner/deep.txt", "x");
    ASSERT_TRUE(waitForFolders({"", "new", "new/inner"}));
    EXPECT_FALSE(seen().count("old"));
    EXPECT_FALSE(seen().count("old/inner"));
}

TEST_F(InotifyWatchTest, FoldersMovedInAreScannedAndMovedOutAreDropped) {
    fs::create_directories(dir / "outside/x/y");
    writeFile(dir / "outside/x/y/z.txt", "");
    fs::create_directories(root / "m/n");
    activate();

    fs::rename(dir / "outside/x", root / "x");
    ASSERT_TRUE(waitForFolders({"", "x", "x/y"}));
    batches.clear();
    writeFile(root / "x/y/later.txt", "");
    ASSERT_TRUE(waitForFolders({"x/y"}));

    fs::rename(root / "m", dir / "outside/m");
    ASSERT_TRUE(waitForFolders({""}));
    batches.clear();
    writeFile(dir / "outside/m/n/f.txt", "");
    // inotify keeps one queue in order: once the probe is seen, the file above would have been too.
    writeFile(root / "probe", "");
    ASSERT_TRUE(waitForFolders({""}));
    EXPECT_FALSE(seen().count("m/n"));
    EXPECT_FALSE(seen().count("m"));
}

TEST_F(InotifyWatchTest, DeletedFolderAndItsSuccessor) {
    fs::create_directories(root / "d/e");
    writeFile(root / "d/e/f", "");
    activate();
    fs::remove_all(root / "d");
    ASSERT_TRUE(waitForFolders({"", "d"}));

    batches.clear();
    fs::create_directories(root / "d");
    writeFile(root / "d/g", "");
    ASSERT_TRUE(waitForFolders({"", "d"}));
    for (const auto& batch : batches) EXPECT_FALSE(batch.requiresResync);
}

TEST_F(InotifyWatchTest, RootDeletedAsksForResync) {
    fs::create_directories(root / "a");
    activate();
    fs::remove_all(root);
    ASSERT_TRUE(waitForResync());
    EXPECT_TRUE(seen().count(""));
}

TEST_F(InotifyWatchTest, RootMovedAsksForResync) {
    activate();
    fs::rename(root, dir / "elsewhere");
    ASSERT_TRUE(waitForResync());
    EXPECT_TRUE(seen().count(""));
}

// The root goes away and comes back: its watch is armed again by itself, with a resync.
TEST_F(InotifyWatchTest, RootThatComesBackIsWatchedAgain) {
    struct Case {
        const char* what;
        fs::path root;
        std::function<void(const fs::path&)> lose;
        std::function<void(const fs::path&)> restore;
    };
    const Case cases[] = {
        {"deleted and made again", dir / "made", [](const fs::path& r) { fs::remove_all(r); },
         [](const fs::path& r) { fs::create_directories(r); }},
        {"moved away and back", dir / "moved", [&](const fs::path& r) { fs::rename(r, dir / "away"); },
         [&](const fs::path& r) { fs::rename(dir / "away", r); }},
        {"deleted with its parent, made again with it", dir / "outer/inner/nested",
         [&](const fs::path&) { fs::remove_all(dir / "outer"); },
         [](const fs::path& r) { fs::create_directories(r); }},
    };
    // The last case again and again: its branch may go while the watcher looks for a folder to wait in.
    std::vector<const Case*> runs{&cases[0], &cases[1]};
    for (int round = 0; round < 10; ++round) runs.push_back(&cases[2]);
    for (const Case* run : runs) {
        const Case& c = *run;
        SCOPED_TRACE(c.what);
        root = c.root;
        fs::create_directories(root);
        activate();
        c.lose(root);
        ASSERT_TRUE(waitForResync());
        EXPECT_FALSE(service->isWatching(project));
        batches.clear();
        c.restore(root);
        ASSERT_TRUE(waitForResync());
        EXPECT_TRUE(service->isWatching(project));
        batches.clear();
        fs::create_directories(root / "sub");
        writeFile(root / "sub/after.txt", "x");
        ASSERT_TRUE(waitForFolders({"", "sub"}));
        service->stopMonitoring();
        batches.clear();
    }
}

TEST_F(InotifyWatchTest, NoWatchesInsideExcludedFoldersOrThroughLinks) {
    fs::create_directories(root / "node_modules/pkg/deep");
    fs::create_directories(root / ".git/objects");
    fs::create_directories(root / "gen/sub");
    fs::create_directories(root / "src/lib");
    fs::create_directories(dir / "outside/a/b");
    fs::create_directory_symlink(dir / "outside", root / "linkOut");
    const int before = countInotifyWatches();
    activate({"gen"});
    // root, src, src/lib
    EXPECT_EQ(countInotifyWatches() - before, 3);

    fs::create_directories(root / "node_modules/new/inner");
    writeFile(root / "node_modules/pkg/deep/f.js", "");
    writeFile(dir / "outside/a/b/f", "");
    writeFile(root / "src/lib/probe", "");
    ASSERT_TRUE(waitForFolders({"src/lib"}));
    for (const auto& folder : seen()) {
        EXPECT_FALSE(folder.starts_with("node_modules") || folder.starts_with("linkOut")) << folder;
    }
    EXPECT_EQ(countInotifyWatches() - before, 3);

    service->stopMonitoring();
    EXPECT_EQ(countInotifyWatches(), before);
}

// A file written in place reloads its folder, as one replaced by a new file does.
TEST_F(InotifyWatchTest, AFileWrittenInPlaceIsReportedAsAReplacedOneIs) {
    writeFile(root / "src/replaced.txt", "old");
    writeFile(root / "src/in-place.txt", "old");
    activate();
    ASSERT_FALSE(writeFileAtomically(root / "src/replaced.txt", "new"));
    ASSERT_TRUE(waitForFolders({"src"}));
    batches.clear();
    const UniqueFd folder(::open((root / "src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_FALSE(writeFileInPlaceAt(folder.get(), "in-place.txt", "new", dir / "copies"));
    EXPECT_TRUE(waitForFolders({"src"}));
}

// A parent of the root renamed moves the watched tree away without a word to its watches; the root
// path then names whatever is made there next, and that is what is watched.
TEST_F(InotifyWatchTest, RootWhoseParentIsRenamedIsWatchedWhereThePathLeads) {
    root = dir / "parent/root";
    fs::create_directories(root / "old");
    activate();
    fs::rename(dir / "parent", dir / "moved");
    ASSERT_TRUE(waitForResync());
    EXPECT_FALSE(service->isWatching(project));

    batches.clear();
    fs::create_directories(root / "fresh");
    ASSERT_TRUE(waitForResync());
    EXPECT_TRUE(service->isWatching(project));
    batches.clear();
    writeFile(root / "fresh/new.txt", "x");
    ASSERT_TRUE(waitForFolders({"fresh"}));

    // The moved tree is watched no more.
    batches.clear();
    writeFile(dir / "moved/root/old/stale.txt", "");
    writeFile(root / "probe.txt", "");
    ASSERT_TRUE(waitForFolders({""}));
    EXPECT_FALSE(seen().count("old"));
}

// Creates `depth` nested folders named `name` beneath `folder`, one name at a time (the whole path is
// too long for one call); returns the deepest, open.
UniqueFd makeNestedFolders(const fs::path& folder, const std::string& name, int depth) {
    UniqueFd current(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth && current.valid(); ++level) {
        if (::mkdirat(current.get(), name.c_str(), 0755) != 0) return {};
        current = UniqueFd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return current;
}

void removeTreeAt(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr) {
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view entryName(entry->d_name);
            if (entryName == "." || entryName == "..") continue;
            if (entry->d_type == DT_DIR) {
                removeTreeAt(::dirfd(stream), entry->d_name);
            } else {
                ::unlinkat(::dirfd(stream), entry->d_name, 0);
            }
        }
        ::closedir(stream);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Folders whose paths are longer than the system lets a watch be placed by are kept current all the same.
TEST_F(InotifyWatchTest, FolderPastThePathLimitIsKeptCurrent) {
    const std::string name(100, 'd');
    constexpr int depth = 42;  // some 4,200 bytes below the root
    UniqueFd deepest = makeNestedFolders(root, name, depth);
    ASSERT_TRUE(deepest.valid());
    std::string relative = name;
    for (int level = 1; level < depth; ++level) relative += "/" + name;
    ASSERT_GT((root.string() + "/" + relative).size(), static_cast<std::size_t>(PATH_MAX));
    activate();

    UniqueFd file(::openat(deepest.get(), "new.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(waitForFolders({relative}));

    // A folder made there is found and kept current too.
    batches.clear();
    ASSERT_EQ(::mkdirat(deepest.get(), "inner", 0755), 0);
    UniqueFd inner(::openat(deepest.get(), "inner", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(waitForFolders({relative}));
    batches.clear();
    UniqueFd innerFile(::openat(inner.get(), "later.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(innerFile.valid());
    ASSERT_TRUE(waitForFolders({relative + "/inner"}));

    service->stopMonitoring();
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    removeTreeAt(rootFd.get(), name.c_str());
}

// Something in the project written without pause (a server's log) never holds back other changes:
// a new file elsewhere is shown while the writer is still at it.
TEST_F(InotifyWatchTest, SteadyWriterHoldsBackNoChange) {
    service = std::make_unique<ExplorerService>(ExplorerService::defaultDebounceInterval, queue);
    fs::create_directories(root / "logs");
    fs::create_directories(root / "src");
    activate();
    for (auto period : {200ms, 350ms}) {
        SCOPED_TRACE(period.count());
        std::atomic<bool> stop{false};
        std::atomic<bool> writing{true};
        std::thread writer([&, period] {
            std::ofstream log(root / "logs/server.log", std::ios::app);
            // Long enough that a change held back until the writer ends cannot pass for one shown.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (!stop && std::chrono::steady_clock::now() < end) {
                log << "line\n" << std::flush;
                std::this_thread::sleep_for(period);
            }
            writing = false;
        });
        const std::string file = "new-" + std::to_string(period.count()) + ".txt";
        batches.clear();
        writeFile(root / "src" / file, "x");
        const bool shown = waitForFolders({"src"});
        const bool whileWriting = writing;
        stop = true;
        writer.join();
        EXPECT_TRUE(shown);
        EXPECT_TRUE(whileWriting);
    }
}

TEST(InotifyExplorerWatcher, StopReturnsOnlyWhenNoHandlerCanRun) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    EventSink first;
    auto watcher = std::make_unique<InotifyExplorerWatcher>(root, ExplorerExclusionRules());
    ASSERT_TRUE(watcher->start(first.handler()));
    writeFile(root / "one", "");
    ASSERT_TRUE(first.waitForPath(root / "one"));
    watcher->stop();
    const int deliveries = first.deliveries();

    EventSink probeSink;
    InotifyExplorerWatcher probe(root, ExplorerExclusionRules());
    ASSERT_TRUE(probe.start(probeSink.handler()));
    writeFile(root / "two", "");
    ASSERT_TRUE(probeSink.waitForPath(root / "two"));
    EXPECT_EQ(first.deliveries(), deliveries);

    // Restartable after stop, and stop from inside the handler neither deadlocks nor delivers again.
    std::mutex mutex;
    std::condition_variable stopped;
    int calls = 0;
    ASSERT_TRUE(watcher->start([&](std::vector<ExplorerFileEvent>) {
        watcher->stop();
        std::lock_guard guard(mutex);
        ++calls;
        stopped.notify_all();
    }));
    writeFile(root / "three", "");
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(stopped.wait_for(guard, 60s, [&] { return calls == 1; }));
    }
    writeFile(root / "four", "");
    ASSERT_TRUE(probeSink.waitForPath(root / "four"));
    watcher.reset();
    std::lock_guard guard(mutex);
    EXPECT_EQ(calls, 1);
}

TEST(InotifyExplorerWatcher, StartFailsForAMissingRoot) {
    TempDir dir;
    InotifyExplorerWatcher watcher(dir / "missing", ExplorerExclusionRules());
    EXPECT_FALSE(watcher.start([](std::vector<ExplorerFileEvent>) {}));
}

TEST(InotifyExplorerWatcher, QueueOverflowAsksForResyncAndKeepsWatching) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limitFile >> limit;
    if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit too large to overflow quickly";

    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "sub");
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<ExplorerFileEvent> events;
    InotifyExplorerWatcher watcher(root, ExplorerExclusionRules());
    ASSERT_TRUE(watcher.start([&](std::vector<ExplorerFileEvent> delivered) {
        std::unique_lock guard(mutex);
        entered = true;
        changed.notify_all();
        // Hold the reader so that the kernel queue fills up.
        changed.wait(guard, [&] { return released; });
        events.insert(events.end(), delivered.begin(), delivered.end());
        changed.notify_all();
    }));
    writeFile(root / "first", "");
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return entered; }));
    }
    // Each file gives a create and a close-after-write event.
    for (long i = 0; i < limit / 2 + 64; ++i) {
        int fd = ::open((root / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    {
        std::unique_lock guard(mutex);
        released = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return hasResync(events); }));
    }
    writeFile(root / "sub/after", "");
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] {
        for (const auto& event : events) {
            if (event.path == (root / "sub/after").string()) return true;
        }
        return false;
    }));
}

// Ten top folders of five folders each, and the root: 61 folders.
std::vector<std::string> makeTree(const fs::path& root, int firstTop, int tops) {
    std::vector<std::string> folders;
    for (int top = firstTop; top < firstTop + tops; ++top) {
        const std::string name = "t" + std::to_string(top);
        folders.push_back(name);
        for (int sub = 0; sub < 5; ++sub) {
            folders.push_back(name + "/s" + std::to_string(sub));
            fs::create_directories(root / folders.back());
        }
    }
    return folders;
}

TEST(InotifyExplorerWatcher, ProjectOverTheWatchLimitStaysCurrent) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    auto folders = makeTree(root, 0, 10);
    folders.push_back("");

    int result = runInUserNamespace([&] {
        if (!setInotifyLimit("max_inotify_watches", 20)) return 77;
        ChildWatch watch(root);
        if (!watch.activate() || !watch.isWatching()) return 1;
        // Over the limit: a change in any folder, watched or not, reaches the page.
        if (!watch.waitForFolders(touchEach(root, folders, "first"))) return 2;

        // Removing folders frees watches, which the folders left over get.
        for (int top = 2; top < 10; ++top) fs::remove_all(root / ("t" + std::to_string(top)));
        std::vector<std::string> left;
        for (const auto& folder : folders) {
            if (folder.empty() || folder.starts_with("t0") || folder.starts_with("t1"))
                left.push_back(folder);
        }
        if (!eventually([&] { return countInotifyWatches() == static_cast<int>(left.size()); })) return 3;
        watch.clear();
        if (!watch.waitForFolders(touchEach(root, left, "second"))) return 4;

        // Over the limit again, then the limit is raised: every folder gets its watch.
        // The new folders show in the listings that hold them (an empty new folder reports nothing
        // of its own).
        watch.clear();
        makeTree(root, 2, 8);
        if (!watch.waitForFolders({"", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"})) return 5;
        watch.clear();
        if (!watch.waitForFolders(touchEach(root, folders, "third"))) return 6;
        if (!setInotifyLimit("max_inotify_watches", 1000)) return 7;
        if (!eventually([&] { return countInotifyWatches() == static_cast<int>(folders.size()); })) return 8;
        watch.clear();
        if (!watch.waitForFolders(touchEach(root, folders, "fourth"))) return 9;
        return 0;
    });
    if (result == 77) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_EQ(result, 0);
}

TEST(InotifyExplorerWatcher, StartWithoutAnInstanceLeftWatchesOnceOneIsFree) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "a");

    int result = runInUserNamespace([&] {
        if (!setInotifyLimit("max_inotify_instances", 1)) return 77;
        UniqueFd other(::inotify_init1(IN_CLOEXEC));
        if (!other.valid()) return 77;
        if (::inotify_init1(IN_CLOEXEC) >= 0) return 77;  // the limit is not enforced here
        ChildWatch watch(root);
        if (!watch.activate()) return 1;
        writeFile(root / "a/early", "");
        other.reset();
        // The instance taken on the next tick: the page reads its tree again, and sees later changes.
        if (!watch.waitForResync()) return 2;
        if (!eventually([] { return countInotifyWatches() == 2; })) return 3;
        watch.clear();
        writeFile(root / "a/later", "");
        if (!watch.waitForFolders({"a"})) return 4;
        return watch.isWatching() ? 0 : 5;
    });
    if (result == 77) GTEST_SKIP() << "user namespaces or their inotify limits are not available";
    EXPECT_EQ(result, 0);
}

// Folders kept current by looking at them are reached without following a link: one whose parent
// was swapped for a link to outside the project is neither listed nor watched, before or after room
// for watches comes back.
TEST(InotifyExplorerWatcher, UnwatchedFolderBehindASwappedInLinkIsNeitherListedNorWatched) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = base / "root";
    for (const char* folder : {"root/x/y", "root/p/q", "root/z", "out/y", "out/q"})
        fs::create_directories(base / folder);
    writeFile(base / "out/y/secret", "");
    writeFile(base / "out/q/secret", "");

    int result = runInUserNamespace([&] {
        // Only the root is watched; every other folder is looked at.
        if (!setInotifyLimit("max_inotify_watches", 1)) return 77;
        EventSink sink;
        InotifyExplorerWatcher watcher(root, ExplorerExclusionRules());
        if (!watcher.start(sink.handler())) return 1;
        fs::create_symlink("nowhere", root / ".probe");
        if (!sink.waitForPath(root / ".probe")) return 2;
        const auto leaked = [](const std::vector<ExplorerFileEvent>& events) {
            return std::any_of(events.begin(), events.end(), [](const auto& event) {
                return event.path.find("secret") != std::string::npos;
            });
        };

        fs::remove_all(root / "x");
        fs::create_directory_symlink(base / "out", root / "x");
        // Two looks that saw z change: the second began after the link was made.
        for (long look = 1; look <= 2; ++look) {
            writeFile(root / "z" / ("m" + std::to_string(look)), "");
            if (!sink.waitFor([&](const auto& events) {
                    return std::count_if(events.begin(), events.end(), [&](const auto& event) {
                               return event.path == (root / "z").string();
                           }) >= look;
                }))
                return 3;
        }
        if (sink.waitFor(leaked, 0ms)) return 4;
        if (countInotifyWatches() != 1) return 5;

        fs::remove_all(root / "p");
        fs::create_directory_symlink(base / "out", root / "p");
        if (!setInotifyLimit("max_inotify_watches", 100)) return 6;
        // Once z has its watch (on a tick after the link was made), nothing else has one.
        if (!eventually([] { return countInotifyWatches() >= 2; })) return 7;
        writeFile(root / "z/m3", "");
        if (!sink.waitForPath(root / "z/m3")) return 8;
        if (sink.waitFor(leaked, 0ms)) return 9;
        return countInotifyWatches() == 2 ? 0 : 10;
    });
    if (result == 77) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_EQ(result, 0);
}

// A watch freed (its folder deleted) gives room to a folder that was looked at, but only to one the
// path reaches without a link: here the deleted folder was swapped for a link to outside before the
// reader saw it go.
TEST(InotifyExplorerWatcher, RoomFreedGivesNoWatchThroughASwappedInLink) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = base / "root";
    fs::create_directories(root / "x/y");
    fs::create_directories(base / "out/y");

    int result = runInUserNamespace([&] {
        // The root and x are watched; x/y is looked at.
        if (!setInotifyLimit("max_inotify_watches", 2)) return 77;
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool held = false;
        std::vector<ExplorerFileEvent> events;
        InotifyExplorerWatcher watcher(root, ExplorerExclusionRules());
        if (!watcher.start([&](std::vector<ExplorerFileEvent> delivered) {
                std::unique_lock guard(mutex);
                events.insert(events.end(), delivered.begin(), delivered.end());
                held = holding;
                changed.notify_all();
                // Holds the reader while the swap is made, so that it reads it in one go.
                changed.wait(guard, [&] { return !holding; });
            }))
            return 1;
        const auto hasPath = [&](const fs::path& path) {
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& event) { return event.path == path.string(); });
        };
        fs::create_symlink("nowhere", root / ".probe");
        {
            std::unique_lock guard(mutex);
            if (!changed.wait_for(guard, 60s, [&] { return hasPath(root / ".probe"); })) return 2;
            if (countInotifyWatches() != 2) return 6;
            holding = true;
        }
        fs::create_symlink("nowhere", root / ".hold");
        {
            std::unique_lock guard(mutex);
            if (!changed.wait_for(guard, 60s, [&] { return held; })) return 3;
        }
        fs::remove_all(root / "x");
        fs::create_directory_symlink(base / "out", root / "x");
        fs::create_symlink("nowhere", root / ".after");
        {
            std::lock_guard guard(mutex);
            holding = false;
            changed.notify_all();
        }
        std::unique_lock guard(mutex);
        if (!changed.wait_for(guard, 60s, [&] { return hasPath(root / ".after"); })) return 4;
        return countInotifyWatches() == 1 ? 0 : 5;
    });
    if (result == 77) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace pelko
