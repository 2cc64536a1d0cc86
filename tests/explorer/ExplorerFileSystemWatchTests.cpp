// The watcher on file systems whose times are coarse (FAT, exFAT, ext4 with small inodes, each mounted
// from an image for the test), on a folder that cannot be read at first or for a moment, on a folder
// unmounted under it, and on two folders of the project that are one. Limits are set in a user
// namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge/UnprivilegedRun.hpp"
#include "explorer/WatchInUserNamespace.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

using test::ChildWatch;
using test::countInotifyWatches;
using test::eventually;
using test::runInUserNamespace;
using test::setInotifyLimit;
using test::TempDir;
using test::workWithoutRootRights;
using test::writeFile;
using namespace std::chrono_literals;

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

bool has(const std::string& tool) {
    return test::commandOutput("command -v " + tool).has_value();
}

enum class CoarseFileSystem { fat, exfat, ext4SmallInodes };

std::string nameOf(CoarseFileSystem kind) {
    switch (kind) {
        case CoarseFileSystem::fat:
            return "Fat";
        case CoarseFileSystem::exfat:
            return "Exfat";
        case CoarseFileSystem::ext4SmallInodes:
            return "Ext4SmallInodes";
    }
    return "";
}

// A file system made in an image and mounted on `folder` for the life of the object: FAT through
// fusefat, exFAT through exfat-fuse on a loop device, ext4 with 128-byte inodes on a loop mount.
// Unmounted in the destructor, whatever the test did.
class MountedImage {
  public:
    MountedImage(CoarseFileSystem kind, const fs::path& image, const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder);
        if (::geteuid() != 0) {
            skipReason_ = "mounting an image needs root";
            return;
        }
        const bool fuse = kind != CoarseFileSystem::ext4SmallInodes;
        if (fuse && ::access("/dev/fuse", R_OK | W_OK) != 0) {
            skipReason_ = "/dev/fuse is missing";
            return;
        }
        const char* tools[3][2] = {
            {"mkfs.vfat", "fusefat"}, {"mkfs.exfat", "mount.exfat-fuse"}, {"mkfs.ext4", "mount"}};
        for (const char* tool : tools[static_cast<int>(kind)]) {
            if (!has(tool)) {
                skipReason_ = std::string(tool) + " is not installed";
                return;
            }
        }
        if (!test::commandOutput("truncate -s 64M " + quoted(image))) {
            skipReason_ = "cannot make an image file";
            return;
        }
        bool made = false;
        switch (kind) {
            case CoarseFileSystem::fat:
                made = test::commandOutput("mkfs.vfat " + quoted(image)) &&
                       test::commandOutput("fusefat -o rw+ " + quoted(image) + " " + quoted(folder) +
                                           " >/dev/null");
                break;
            case CoarseFileSystem::exfat: {
                // exfat-fuse mounts a block device only.
                auto device = test::commandOutput("mkfs.exfat " + quoted(image) +
                                                  " >/dev/null && losetup -f --show " + quoted(image));
                if (!device) break;
                device_ = device->substr(0, device->find('\n'));
                made =
                    test::commandOutput("mount.exfat-fuse " + device_ + " " + quoted(folder) + " >/dev/null")
                        .has_value();
                break;
            }
            case CoarseFileSystem::ext4SmallInodes:
                made = test::commandOutput("mkfs.ext4 -q -F -I 128 " + quoted(image)) &&
                       test::commandOutput("mount -o loop " + quoted(image) + " " + quoted(folder));
                break;
        }
        mounted_ = made;
        if (!made) skipReason_ = "the image could not be mounted here (no loop device or FUSE)";
    }
    ~MountedImage() {
        if (mounted_ && !test::commandOutput("umount " + quoted(folder_)))
            test::commandOutput("umount -l " + quoted(folder_));
        if (!device_.empty()) test::commandOutput("losetup -d " + device_);
    }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skipReason() const { return skipReason_; }

  private:
    fs::path folder_;
    std::string device_;
    bool mounted_ = false;
    std::string skipReason_;
};

timespec modifiedTime(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim;
}

class CoarseClockWatchTest : public ::testing::TestWithParam<CoarseFileSystem> {};

// With every folder looked at (a watch limit that leaves only the root's) and with every folder
// watched: changes made before the first scan reaches their folder show, and so does a second file
// made after a look within the same granule of the folder's time, which leaves that time as it was.
TEST_P(CoarseClockWatchTest, EveryChangeShowsThoughTheFolderTimeStaysTheSame) {
    TempDir dir;
    MountedImage image(GetParam(), dir / "image", dir / "mounted");
    if (!image.mounted()) GTEST_SKIP() << image.skipReason();
    const fs::path root = dir / "mounted";

    for (const int limit : {1, 1 << 20}) {
        SCOPED_TRACE(limit == 1 ? "looked at" : "watched");
        const fs::path tree = root / ("tree" + std::to_string(limit));
        std::vector<std::string> folders;
        for (int i = 0; i < 60; ++i) {
            folders.push_back("f" + std::to_string(i));
            fs::create_directories(tree / folders.back());
        }
        fs::create_directories(tree / "p");
        const int result = runInUserNamespace([&] {
            if (!setInotifyLimit("max_inotify_watches", limit)) return 77;
            ChildWatch watch(tree);
            if (!watch.activate()) return 1;
            // Within the first second of watching, most likely before the scan is there.
            if (!watch.waitForFolders(test::touchEach(tree, folders, "early"))) return 2;

            // A writer that goes on until the folder is seen, so its last files come just after the
            // look, then one more file. Rounds where the folder's time did not move are the ones that
            // count; a few are enough.
            int racy = 0;
            for (int round = 0; round < 8 && racy < 2; ++round) {
                watch.clear();
                const std::string name = "x" + std::to_string(round);
                for (int file = 0; !watch.waitForFolders({"p"}, 50ms); ++file) {
                    if (file == 2000) return 3;
                    writeFile(tree / "p" / (name + "-" + std::to_string(file) + ".o"), "");
                }
                const timespec before = modifiedTime(tree / "p");
                watch.clear();
                writeFile(tree / "p" / (name + ".d"), "");
                const timespec after = modifiedTime(tree / "p");
                racy += before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec ? 1 : 0;
                if (!watch.waitForFolders({"p"})) return 4;
            }
            return 10 + racy;
        });
        if (result == 77) GTEST_SKIP() << "user namespaces are not available";
        ASSERT_GE(result, 10) << "failed at step " << result;
        // Informative: on a loaded machine every round may fall across a granule.
        RecordProperty("rounds_within_one_granule", result - 10);
    }
}

INSTANTIATE_TEST_SUITE_P(MountedImages, CoarseClockWatchTest,
                         ::testing::Values(CoarseFileSystem::fat, CoarseFileSystem::exfat,
                                           CoarseFileSystem::ext4SmallInodes),
                         [](const auto& info) { return nameOf(info.param); });

// As a user without root's rights: a folder at mode 0000 when watching starts is neither watched nor
// listed, and once it can be read, it is listed again and what lies inside is kept current. So is what
// lies inside a folder that could be listed but not passed through.
TEST(InotifyExplorerWatcher, FolderUnreadableAtStartIsKeptCurrentOnceReadable) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // Only passing through the test's folders is opened to others; their contents stay closed.
    for (fs::path folder = root; folder != folder.parent_path(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && !(info.st_mode & S_IXOTH))
            ::chmod(folder.c_str(), info.st_mode | S_IXOTH);
        if (folder == test::testRoot()) break;
    }
    const auto run = test::runWithoutRootRights(root, [&]() -> std::string {
        if (::access(root.c_str(), X_OK) != 0) return "skip:the test's folder cannot be reached";
        fs::create_directories(root / "locked/inner");
        fs::create_directories(root / "closed/inner");
        fs::permissions(root / "locked", fs::perms::none);
        fs::permissions(root / "closed", fs::perms::owner_read | fs::perms::owner_write);
        ChildWatch watch(root);
        if (!watch.activate()) return "1";
        writeFile(root / "probe", "");
        if (!watch.waitForFolders({""})) return "2";
        watch.clear();
        fs::permissions(root / "locked", fs::perms::owner_all);
        fs::permissions(root / "closed", fs::perms::owner_all);
        if (!watch.waitForFolders({"locked", "closed"})) return "3";
        watch.clear();
        writeFile(root / "locked/inner/new", "");
        writeFile(root / "closed/inner/new", "");
        if (!watch.waitForFolders({"locked/inner", "closed/inner"})) return "4";
        return "0";
    });
    if (!run.output) {
        ASSERT_FALSE(run.skipReason.empty()) << "the child failed";
        GTEST_SKIP() << run.skipReason;
    }
    if (run.output->starts_with("skip:")) GTEST_SKIP() << run.output->substr(5);
    EXPECT_EQ(*run.output, "0");
}

// Folders of the project with a file system mounted on one, a folder from outside bound on another
// (as a container's volume is) and two bound on a third, one over the other, unmounted while watched
// (the upper one alone on the third): each folder is listed again, showing what lies beneath, the
// mounts' watches go, and changes there show.
TEST(InotifyExplorerWatcher, FolderUnmountedBelowTheRootShowsWhatLiesBeneath) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "project";
    const fs::path volume = fs::canonical(dir.path()) / "volume";
    fs::create_directories(root / "mnt");
    fs::create_directories(root / "bound");
    fs::create_directories(volume / "inside");
    fs::create_directories(root / "stacked");
    fs::create_directories(dir / "lower/inside");
    fs::create_directories(dir / "upper/inside");
    writeFile(root / "mnt/beneath.txt", "");
    writeFile(root / "bound/beneath.txt", "");

    const int result = runInUserNamespace(
        [&] {
            if (::mount("pelko-test", (root / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
            for (const auto& [from, to] :
                 {std::pair{volume, root / "bound"}, std::pair{dir / "lower", root / "stacked"},
                  std::pair{dir / "upper", root / "stacked"}}) {
                if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
            }
            fs::create_directories(root / "mnt/inside/deep");
            writeFile(root / "mnt/inside/deep/file.txt", "");
            ChildWatch watch(root);
            if (!watch.activate()) return 1;
            writeFile(root / "probe", "");
            if (!watch.waitForFolders({""})) return 2;
            if (!eventually([] { return countInotifyWatches() == 8; })) return 3;

            watch.clear();
            if (::umount2((root / "mnt").c_str(), 0) != 0) return 4;
            if (::umount2((root / "bound").c_str(), 0) != 0) return 4;
            if (::umount2((root / "stacked").c_str(), 0) != 0) return 4;
            if (!watch.waitForFolders({"mnt", "bound", "stacked"})) return 5;
            // The root's, the folders' beneath, and the lower volume's two on the third.
            if (!eventually([] { return countInotifyWatches() == 5; })) return 6;
            watch.clear();
            writeFile(root / "mnt/later.txt", "");
            writeFile(root / "bound/later.txt", "");
            writeFile(root / "stacked/inside/later.txt", "");
            if (!watch.waitForFolders({"mnt", "bound", "stacked/inside"})) return 7;
            return 0;
        },
        CLONE_NEWNS);
    if (result == 77) GTEST_SKIP() << "user and mount namespaces are not available";
    EXPECT_EQ(result, 0);
}

// Waits until the page shows what the disk holds: 0 then, else `step`, saying why in the child.
int pageDiffers(ChildWatch& watch, int step, std::chrono::milliseconds timeout = 60s) {
    const auto difference = watch.waitForPageToShowDisk(timeout);
    if (difference.empty()) return 0;
    std::cerr << "step " << step << ": " << difference << std::endl;
    return step;
}

// Watches `root` with the page open and waits until the page shows the disk: 0 then, else the step
// that failed (1 to 3).
int startWatching(ChildWatch& watch, const fs::path& root) {
    if (!watch.activate()) return 1;
    watch.openPage();
    writeFile(root / "probe", "");
    if (!watch.waitForFolders({""})) return 2;
    return pageDiffers(watch, 3);
}

// A project past its watch limit, on a tmpfs of the test's own, as its owner without root's rights: the
// root, p and p/d are watched, p/d/e and p/d/g are looked at, and so are a and z (their modes refuse
// a watch); a gets the one watch more once it can be read. p's mode goes to 000 and back after 2.5 s;
// meanwhile a is removed, which frees its watch, and someone with the rights removes g and makes h
// beside it. Then a `chmod -R` takes every search bit below p for a few seconds. Then the folder that
// holds the project is closed for 2.5 s, while someone with the rights makes a file in a watched folder
// and folders beside watched and looked-at ones. Each time, the folders below p and the folders made
// show the files made in them afterwards, and the page shows what the disk holds.
TEST(InotifyExplorerWatcher, LookedAtFolderBelowAFolderClosedForAMomentStaysCurrent) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "project";
    fs::create_directories(root);
    const int result = runInUserNamespace(
        [&] {
            if (!setInotifyLimit("max_inotify_watches", 3)) return 77;
            if (::mount("pelko-test", root.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) return 77;
            for (const char* folder : {"p/d/e", "p/d/g", "a", "z"}) fs::create_directories(root / folder);
            const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
            const auto shut = fs::perms::owner_write | fs::perms::owner_exec;
            fs::permissions(root / "a", shut);
            fs::permissions(root / "z", shut);
            if (!workWithoutRootRights(root)) return 77;
            ChildWatch watch(root);
            if (!watch.activate()) return 1;
            watch.openPage();
            writeFile(root / "probe", "");
            if (!watch.waitForFolders({""})) return 2;
            if (countInotifyWatches() != 3) return 3;
            writeFile(root / "p/d/e/before", "");
            if (const int failed = pageDiffers(watch, 4)) return failed;

            // Two turns of looks that saw z change, the second begun after the change: every looked-at
            // folder was looked at since.
            int mark = 0;
            const auto twoTurnsOfLooks = [&] {
                for (int turn = 0; turn < 2; ++turn) {
                    watch.clear();
                    writeFile(root / "z" / ("m" + std::to_string(++mark)), "");
                    if (!watch.waitForFolders({"z"})) return false;
                }
                return true;
            };
            // a, first in path order, is seen readable before there is room for one more watch.
            fs::permissions(root / "a", open);
            if (!twoTurnsOfLooks()) return 5;
            if (!test::commandOutput("echo 4 > /proc/sys/user/max_inotify_watches")) return 6;
            if (!eventually([] { return countInotifyWatches() == 4; })) return 7;
            fs::permissions(root / "p", fs::perms::none);
            const auto closed = std::chrono::steady_clock::now();
            fs::remove(root / "a");
            if (!test::commandOutput("rm -r " + quoted(root / "p/d/g") + " && mkdir " +
                                     quoted(root / "p/d/h")))
                return 8;
            if (!twoTurnsOfLooks()) return 9;
            // The mode is held for 2.5 s, as the user did.
            std::this_thread::sleep_until(closed + 2500ms);
            fs::permissions(root / "p", open);
            writeFile(root / "p/d/e/after", "");
            if (const int failed = pageDiffers(watch, 10)) return failed;
            writeFile(root / "p/d/h/after", "");
            if (const int failed = pageDiffers(watch, 100)) return failed;

            fs::create_directories(root / "p/d/f");
            if (const int failed = pageDiffers(watch, 11)) return failed;
            if (!test::commandOutput("chmod -R a-x " + quoted(root / "p"))) return 12;
            if (!twoTurnsOfLooks()) return 13;
            if (!test::commandOutput("chmod -R a+X " + quoted(root / "p"))) return 14;
            writeFile(root / "p/d/e/after-all", "");
            writeFile(root / "p/d/f/after-all", "");
            if (const int failed = pageDiffers(watch, 15)) return failed;

            fs::permissions(root.parent_path(), fs::perms::none);
            const auto holderClosed = std::chrono::steady_clock::now();
            const bool made =
                test::commandOutput("mkdir " + quoted(root / "n") + " " + quoted(root / "p/d/n") + " " +
                                    quoted(root / "p/d/e/n") + " && touch " + quoted(root / "p/d/made"))
                    .has_value();
            std::this_thread::sleep_until(holderClosed + 2500ms);
            fs::permissions(root.parent_path(), fs::perms::owner_all);
            if (!made) return 16;
            if (const int failed = pageDiffers(watch, 17)) return failed;
            for (const char* folder : {"n", "p/d/n", "p/d/e/n"}) writeFile(root / folder / "after", "");
            if (const int failed = pageDiffers(watch, 18)) return failed;
            return 0;
        },
        CLONE_NEWNS);
    if (result == 77)
        GTEST_SKIP() << "user and mount namespaces, or a user without rights, are not available";
    EXPECT_EQ(result, 0);
}

// What a user does to fix a project's modes, over the whole tree at once, as the folders' owner
// without root's rights: every folder closes, then, 2 s later, opens again (`chmod -R 644`, then
// `u+X`; or `a-x`, then `a+X`, round after round). A file made afterwards shows within the explorer's
// delay (0.4 s after the changes settle, at most 1 s after the first; more here only for a loaded
// machine, far less than rescanning every folder inside each one that opens takes), and the page
// shows what the disk holds, a folder made inside a closed one included.
struct ModeRoundTrip {
    const char* name;
    int tops;
    int perTop;
    int rounds;
    const char* close;
    const char* open;
};

void PrintTo(const ModeRoundTrip& trip, std::ostream* out) {
    *out << trip.name;
}

class ModeRoundTripTest : public ::testing::TestWithParam<ModeRoundTrip> {};

TEST_P(ModeRoundTripTest, TheNextChangeShowsWithinTheDelay) {
    // The explorer's own delay is at most 1 s; the rest is room for a loaded machine.
    constexpr auto kDelay = 5s;
    const ModeRoundTrip trip = GetParam();
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "project";
    fs::create_directories(root);
    const int result = runInUserNamespace(
        [&] {
            if (::mount("pelko-test", root.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) return 77;
            for (int top = 0; top < trip.tops; ++top) {
                for (int inner = 0; inner < trip.perTop; ++inner)
                    fs::create_directories(root / "p" / ("d" + std::to_string(top)) /
                                           ("e" + std::to_string(inner)));
            }
            if (!workWithoutRootRights(root)) return 77;
            ChildWatch watch(root);
            if (const int failed = startWatching(watch, root)) return failed;
            for (int round = 0; round < trip.rounds; ++round) {
                const std::string suffix = std::to_string(round);
                if (!test::commandOutput(std::string("chmod -R ") + trip.close + " " + quoted(root / "p")))
                    return 10 * round + 4;
                const auto closed = std::chrono::steady_clock::now();
                // Made while closed: the folder's own opening has to bring it in.
                if (!test::commandOutput("mkdir " + quoted(root / "p/d0/e0" / ("made" + suffix))))
                    return 10 * round + 5;
                // The modes are held for 2 s, as the user did.
                std::this_thread::sleep_until(closed + 2s);
                if (!test::commandOutput(std::string("chmod -R ") + trip.open + " " + quoted(root / "p")))
                    return 10 * round + 6;
                writeFile(root / "p" / ("after" + suffix), "");
                if (const int failed = pageDiffers(watch, 10 * round + 7, kDelay)) return failed;
                writeFile(root / "p/d0/e0" / ("made" + suffix) / "inside", "");
                if (const int failed = pageDiffers(watch, 10 * round + 8, kDelay)) return failed;
            }
            return 0;
        },
        CLONE_NEWNS);
    if (result == 77)
        GTEST_SKIP() << "user and mount namespaces, or a user without rights, are not available";
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    WholeTree, ModeRoundTripTest,
    ::testing::Values(ModeRoundTrip{"TenThousandFolders", 100, 100, 1, "644", "u+X"},
                      ModeRoundTrip{"TwoThousandFiveHundredFolders", 50, 50, 1, "644", "u+X"},
                      ModeRoundTrip{"ThreeRoundsOverTwoThousandFiveHundredFolders", 50, 50, 3, "a-x", "a+X"}),
    [](const auto& info) { return std::string(info.param.name); });

// As the folders' owner without root's rights: a folder and one inside it both closed, folders made
// in each meanwhile, then the outer one opened while the inner one stays closed, then the inner one
// opened too. Each opening brings in what was made inside, the inner one's by its own opening, and
// later changes there show; the page then shows what the disk holds.
TEST(InotifyExplorerWatcher, AFolderStillClosedInsideOneThatOpensIsBroughtInByItsOwnOpening) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "project";
    fs::create_directories(root);
    const int result = runInUserNamespace(
        [&] {
            if (::mount("pelko-test", root.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) return 77;
            fs::create_directories(root / "p/d/e");
            fs::create_directories(root / "p/other");
            if (!workWithoutRootRights(root)) return 77;
            ChildWatch watch(root);
            if (const int failed = startWatching(watch, root)) return failed;
            fs::permissions(root / "p/d", fs::perms::none);
            fs::permissions(root / "p", fs::perms::none);
            const auto closed = std::chrono::steady_clock::now();
            if (!test::commandOutput("mkdir " + quoted(root / "p/other/made") + " " +
                                     quoted(root / "p/d/made") + " " + quoted(root / "p/d/e/made")))
                return 4;
            // The modes are held for 2 s, as a user does.
            std::this_thread::sleep_until(closed + 2s);
            fs::permissions(root / "p", fs::perms::owner_all);
            // The page keeps its last listing of the closed p/d, which a walk of the disk cannot make.
            watch.clear();
            writeFile(root / "p/other/made/later", "");
            if (!watch.waitForFolders({"p/other/made"})) return 5;
            fs::permissions(root / "p/d", fs::perms::owner_all);
            if (const int failed = pageDiffers(watch, 7)) return failed;
            writeFile(root / "p/d/made/later", "");
            writeFile(root / "p/d/e/made/later", "");
            if (const int failed = pageDiffers(watch, 8)) return failed;
            return 0;
        },
        CLONE_NEWNS);
    if (result == 77)
        GTEST_SKIP() << "user and mount namespaces, or a user without rights, are not available";
    EXPECT_EQ(result, 0);
}

// As the folders' owner without root's rights: folders whose names begin with a closed one's and a
// character that sorts before '/' ("b-c", "b.c" beside "b") lie between "b" and "b/..." in path order,
// yet are not inside b. With a/b closed, a closed and folders made in b's neighbours meanwhile, a
// opening while b stays closed brings those folders in, and files made in them later show.
TEST(InotifyExplorerWatcher, NeighboursOfAFolderStillClosedAreBroughtInWhenTheirHolderOpens) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "project";
    fs::create_directories(root);
    const int result = runInUserNamespace(
        [&] {
            if (::mount("pelko-test", root.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) return 77;
            for (const char* folder : {"a/b", "a/b-c", "a/b.c/d"}) fs::create_directories(root / folder);
            if (!workWithoutRootRights(root)) return 77;
            ChildWatch watch(root);
            if (const int failed = startWatching(watch, root)) return failed;
            fs::permissions(root / "a/b.c/d", fs::perms::none);
            fs::permissions(root / "a/b", fs::perms::none);
            fs::permissions(root / "a", fs::perms::none);
            if (!test::commandOutput("mkdir " + quoted(root / "a/b-c/made") + " " +
                                     quoted(root / "a/b.c/made")))
                return 4;
            fs::permissions(root / "a", fs::perms::owner_all);
            // b and b.c/d stay closed; then they open too, which rescans only what lies inside them.
            watch.clear();
            writeFile(root / "a/probe", "");
            if (!watch.waitForFolders({"a"})) return 5;
            fs::permissions(root / "a/b", fs::perms::owner_all);
            fs::permissions(root / "a/b.c/d", fs::perms::owner_all);
            writeFile(root / "a/b-c/made/later", "");
            writeFile(root / "a/b.c/made/later", "");
            if (const int failed = pageDiffers(watch, 6, 10s)) return failed;
            return 0;
        },
        CLONE_NEWNS);
    if (result == 77)
        GTEST_SKIP() << "user and mount namespaces, or a user without rights, are not available";
    EXPECT_EQ(result, 0);
}

// As the folders' owner without root's rights, all folders watched and then only the root and two
// more: while p/a is closed, someone with the rights moves a folder of the project into it, moves one
// in from outside the project and makes one in a folder inside it, and renames its neighbour. Once a
// opens, the page shows what the disk holds, a's own listing included (the changes found deeper do not
// list it), and files made later show.
TEST(InotifyExplorerWatcher, AFolderThatOpensAgainShowsWhatWasMovedIntoItMeanwhile) {
    for (const int watches : {1 << 20, 3}) {
        TempDir dir;
        TempDir outside;
        const fs::path root = fs::canonical(dir.path()) / "project";
        const fs::path away = fs::canonical(outside.path());
        fs::create_directories(root);
        fs::create_directories(away / "in/deep");
        const int result = runInUserNamespace(
            [&] {
                if (::mount("pelko-test", root.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) return 77;
                if (!setInotifyLimit("max_inotify_watches", watches)) return 77;
                for (const char* folder : {"p/a/x", "p/a-b/z", "p/ab/s"})
                    fs::create_directories(root / folder);
                if (!workWithoutRootRights(root)) return 77;
                ChildWatch watch(root);
                if (const int failed = startWatching(watch, root)) return failed;
                fs::permissions(root / "p/a", fs::perms::none);
                const auto closed = std::chrono::steady_clock::now();
                if (!test::commandOutput("mv " + quoted(root / "p/ab") + " " + quoted(root / "p/a/ab") +
                                         " && mv " + quoted(away / "in") + " " + quoted(root / "p/a/x/in") +
                                         " && mkdir " + quoted(root / "p/a/x/made") + " && mv " +
                                         quoted(root / "p/a-b") + " " + quoted(root / "p/a-c")))
                    return 4;
                // The mode is held for 2 s, as a user does.
                std::this_thread::sleep_until(closed + 2s);
                fs::permissions(root / "p/a", fs::perms::owner_all);
                if (const int failed = pageDiffers(watch, 5)) return failed;
                for (const char* file :
                     {"p/a/ab/s/later", "p/a/x/in/deep/later", "p/a/x/made/later", "p/a-c/z/later"})
                    writeFile(root / file, "");
                if (const int failed = pageDiffers(watch, 6)) return failed;
                return 0;
            },
            CLONE_NEWNS);
        if (result == 77)
            GTEST_SKIP() << "user and mount namespaces, or a user without rights, are not available";
        EXPECT_EQ(result, 0) << "with " << watches << " watches";
    }
}

// src bound onto mirror, another folder of the project, before watching starts and after: the two are
// one folder, and a file made through either, in it or in a folder inside (one made, then moved, while
// bound), shows under both. After the unmount, mirror shows what lies beneath, and both stay current.
// Each time, the page shows what the disk holds.
TEST(InotifyExplorerWatcher, AFolderBoundOntoAnotherKeepsBothCurrentAndEachAfterTheUnmount) {
    for (const bool boundFirst : {true, false}) {
        SCOPED_TRACE(boundFirst ? "bound before watching" : "bound while watched");
        TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "project";
        fs::create_directories(root);
        const int result = runInUserNamespace(
            [&] {
                if (::mount("pelko-test", root.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) return 77;
                fs::create_directories(root / "src/inner");
                fs::create_directories(root / "mirror/below");
                writeFile(root / "src/inner/old", "");
                const auto bind = [&] {
                    return ::mount((root / "src").c_str(), (root / "mirror").c_str(), nullptr, MS_BIND,
                                   nullptr) == 0;
                };
                if (boundFirst && !bind()) return 77;
                ChildWatch watch(root);
                if (const int failed = startWatching(watch, root)) return failed;
                if (!boundFirst) {
                    if (!bind()) return 77;
                    if (const int failed = pageDiffers(watch, 4)) return failed;
                }

                writeFile(root / "src/a", "");
                writeFile(root / "mirror/b", "");
                writeFile(root / "src/inner/c", "");
                writeFile(root / "mirror/inner/d", "");
                if (const int failed = pageDiffers(watch, 5)) return failed;
                fs::create_directory(root / "src/new");
                writeFile(root / "mirror/new/e", "");
                if (const int failed = pageDiffers(watch, 6)) return failed;
                writeFile(root / "src/new/f", "");
                if (const int failed = pageDiffers(watch, 7)) return failed;
                std::error_code error;
                fs::rename(root / "mirror/new", root / "mirror/inner/moved", error);
                if (error) return 69;
                if (const int failed = pageDiffers(watch, 70)) return failed;
                writeFile(root / "src/inner/moved/f2", "");
                writeFile(root / "mirror/inner/moved/f3", "");
                if (const int failed = pageDiffers(watch, 71)) return failed;

                if (::umount2((root / "mirror").c_str(), 0) != 0) return 8;
                if (const int failed = pageDiffers(watch, 9)) return failed;
                writeFile(root / "src/g", "");
                writeFile(root / "src/inner/h", "");
                writeFile(root / "src/inner/moved/i", "");
                writeFile(root / "mirror/j", "");
                writeFile(root / "mirror/below/k", "");
                if (const int failed = pageDiffers(watch, 10)) return failed;
                return 0;
            },
            CLONE_NEWNS);
        if (result == 77) GTEST_SKIP() << "user and mount namespaces are not available";
        EXPECT_EQ(result, 0);
    }
}

// An overlay mounted on a folder of the project (as a container's root is), before watching starts and
// while watched: files and folders made through it show, a folder moved within it (or copied, where
// the overlay refuses the rename) keeps its changes showing, and after the unmount the folder shows what lies
// beneath. Each time, the page shows what the disk holds.
TEST(InotifyExplorerWatcher, AnOverlayOverAProjectFolderKeepsItCurrent) {
    for (const bool mountedFirst : {true, false}) {
        SCOPED_TRACE(mountedFirst ? "mounted before watching" : "mounted while watched");
        TempDir dir;
        const fs::path top = fs::canonical(dir.path());
        const int result = runInUserNamespace(
            [&] {
                // Layers on a tmpfs of the test's own: an overlay's upper layer may not be an overlay.
                if (::mount("pelko-test", top.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) return 77;
                const fs::path root = top / "project";
                for (const char* folder : {"project/layered/beneath", "lower/inside", "upper", "work"})
                    fs::create_directories(top / folder);
                writeFile(top / "lower/inside/old", "");
                const auto mountOverlay = [&] {
                    const std::string options = "lowerdir=" + (top / "lower").string() +
                                                ",upperdir=" + (top / "upper").string() +
                                                ",workdir=" + (top / "work").string();
                    return ::mount("overlay", (root / "layered").c_str(), "overlay", 0, options.c_str()) == 0;
                };
                if (mountedFirst && !mountOverlay()) return 77;
                ChildWatch watch(root);
                if (const int failed = startWatching(watch, root)) return failed;
                if (!mountedFirst) {
                    if (!mountOverlay()) return 77;
                    if (const int failed = pageDiffers(watch, 4)) return failed;
                }

                writeFile(root / "layered/a", "");
                writeFile(root / "layered/inside/b", "");
                fs::create_directory(root / "layered/new");
                writeFile(root / "layered/new/c", "");
                if (const int failed = pageDiffers(watch, 5)) return failed;
                // The overlay may refuse to rename a folder (EXDEV): mv copies it then, as for a user.
                if (!test::commandOutput("mv " + quoted(root / "layered/new") + " " +
                                         quoted(root / "layered/inside/moved")))
                    return 6;
                writeFile(root / "layered/inside/moved/d", "");
                fs::remove(root / "layered/inside/old");
                if (const int failed = pageDiffers(watch, 7)) return failed;

                if (::umount2((root / "layered").c_str(), 0) != 0) return 8;
                if (const int failed = pageDiffers(watch, 9)) return failed;
                writeFile(root / "layered/beneath/e", "");
                if (const int failed = pageDiffers(watch, 10)) return failed;
                return 0;
            },
            CLONE_NEWNS);
        if (result == 77) GTEST_SKIP() << "user and mount namespaces, or overlays in them, are not available";
        EXPECT_EQ(result, 0);
    }
}

// Whether `pid` is stopped (by SIGSTOP), from /proc.
bool isStopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
}

// The watching process stopped (SIGSTOP) while more changes than inotify's queue holds are made (files
// made and removed, folders made with files inside, one removed), with every folder watched and with
// most only looked at: once it goes on, the page shows what the disk holds within the explorer's
// delay (far more here only for a loaded machine), and later changes show too.
TEST(InotifyExplorerWatcher, AWatcherStoppedWhileItsQueueOverflowsCatchesUpOnceItGoesOn) {
    constexpr auto kDelay = 5s;
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long queue = 0;
    limitFile >> queue;
    if (queue <= 0 || queue > 100000) GTEST_SKIP() << "queue limit too large to overflow quickly";

    for (const int watchLimit : {1 << 20, 3}) {
        SCOPED_TRACE(watchLimit == 3 ? "most folders looked at" : "every folder watched");
        TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "project";
        for (int top = 0; top < 10; ++top) {
            for (int inner = 0; inner < 10; ++inner)
                fs::create_directories(root / ("d" + std::to_string(top)) / ("e" + std::to_string(inner)));
        }
        int ready[2];
        int resumed[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(resumed, O_CLOEXEC), 0);
        // Stops the watching child once it says it is ready, changes the tree, and lets it go on. A
        // process of its own, made while this one has no other thread, so the child forked next
        // inherits no lock held elsewhere.
        const pid_t driver = ::fork();
        ASSERT_GE(driver, 0);
        if (driver == 0) {
            ::close(ready[1]);
            ::close(resumed[0]);
            pid_t child = 0;
            // The pipe closed: the child ended before it was ready.
            if (::read(ready[0], &child, sizeof child) != sizeof child) ::_exit(0);
            ::kill(child, SIGSTOP);
            const bool stopped = eventually([&] { return isStopped(child); });
            // Each file made gives a create and a close-after-write event, each removal one more.
            for (long file = 0; file < queue / 2 + 256; ++file) {
                const fs::path folder =
                    root / ("d" + std::to_string(file % 10)) / ("e" + std::to_string(file / 10 % 10));
                writeFile(folder / ("f" + std::to_string(file)), "");
                if (file % 3 == 0) fs::remove(folder / ("f" + std::to_string(file)));
            }
            fs::create_directories(root / "d0/new/deeper");
            writeFile(root / "d0/new/deeper/made", "");
            fs::remove_all(root / "d9/e9");
            ::kill(child, SIGCONT);
            const char go = 1;
            const bool told = ::write(resumed[1], &go, 1) == 1;
            ::_exit(!stopped ? 1 : !told ? 2 : 0);
        }
        ::close(ready[0]);
        ::close(resumed[1]);
        const int result = runInUserNamespace([&] {
            if (!setInotifyLimit("max_inotify_watches", watchLimit)) return 77;
            ChildWatch watch(root);
            if (const int failed = startWatching(watch, root)) return failed;
            const pid_t self = ::getpid();
            if (::write(ready[1], &self, sizeof self) != sizeof self) return 4;
            char go = 0;
            if (::read(resumed[0], &go, 1) != 1) return 5;
            const auto goneOn = std::chrono::steady_clock::now();
            if (const int failed = pageDiffers(watch, 6, kDelay)) return failed;
            std::cerr << "the page showed the disk "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - goneOn).count()
                      << " s after the watcher went on" << std::endl;
            writeFile(root / "d0/new/deeper/later", "");
            writeFile(root / "d5/e5/later", "");
            if (const int failed = pageDiffers(watch, 7)) return failed;
            return 0;
        });
        // A child that ended before it was ready: the driver sees the pipe closed.
        ::close(ready[1]);
        ::close(resumed[0]);
        int driverStatus = 0;
        ::waitpid(driver, &driverStatus, 0);
        if (result == 77) GTEST_SKIP() << "user namespaces are not available";
        EXPECT_TRUE(WIFEXITED(driverStatus) && WEXITSTATUS(driverStatus) == 0)
            << "the driver failed (1: the child did not stop, 2: it could not be told to go on)";
        EXPECT_EQ(result, 0);
    }
}

}  // namespace
}  // namespace pelko
