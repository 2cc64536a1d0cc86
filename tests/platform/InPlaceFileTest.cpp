#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/Date.hpp"
#include "platform/InPlaceFile.hpp"
#include "platform/UniqueFd.hpp"
#include "support/MountGuard.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

constexpr int noMount = 77;
constexpr int noKillLanded = 78;

// The first byte of `file`, or 0.
char firstByteOf(const fs::path& file) {
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    char byte = 0;
    return fd.valid() && pread(fd.get(), &byte, 1, 0) == 1 ? byte : 0;
}

// Writes `newText` into `folder`/`name` in place in a child killed once the file has begun to change;
// true when the kill landed there, false when the write ended first. Either way the file holds its
// old text, kept in a copy, or the new one.
bool killMidwayThroughInPlaceWrite(const fs::path& folder, const std::string& name,
                                   const std::string& newText, const fs::path& copies) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        alarm(60);
        const UniqueFd at(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        _exit(writeFileInPlaceAt(at.get(), name, newText, copies) ? 1 : 0);
    }
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && firstByteOf(folder / name) != newText[0]) {
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    return WIFSIGNALED(status) && test::readFile(folder / name) != newText;
}

// Large files of the same name in two projects, each written in place by a process killed once the
// file has begun to change: each old text is whole in a private copy, which the next start finds with
// the full path of the file it holds.
TEST(InPlaceFileTest, AWriterKilledMidwayLeavesTheOldTextWholeInACopyThatNamesItsFile) {
    test::TempDir dir;
    const fs::path copies = dir / "data/interrupted-saves";
    const std::string newText(32 << 20, 'n');
    std::map<std::string, char> cutShort;  // the file's path and its old text's letter
    for (const char* project : {"alpha", "beta"}) {
        SCOPED_TRACE(project);
        const fs::path folder = dir / project / "src";
        fs::create_directories(folder);
        for (int round = 0; round < 20 && !cutShort.contains((folder / "main.cpp").string()); ++round) {
            test::writeFile(folder / "main.cpp", std::string(32 << 20, project[0]));
            if (killMidwayThroughInPlaceWrite(folder, "main.cpp", newText, copies)) {
                cutShort[(folder / "main.cpp").string()] = project[0];
            } else {
                // Ended, or killed once the new text was whole and synced: a copy left then is no loss.
                EXPECT_TRUE(test::readFile(folder / "main.cpp") == newText);
                for (const auto& save : sweepInterruptedSaves(copies).kept) {
                    if (save.takenFrom != (folder / "main.cpp").string()) continue;
                    fs::remove(save.copy);
                    fs::remove(save.copy.string() + ".taken-from");
                }
            }
        }
    }
    ASSERT_EQ(cutShort.size(), 2u) << "no kill landed while a file was written";
    const auto swept = sweepInterruptedSaves(copies);
    EXPECT_EQ(swept.refusal, "");
    EXPECT_EQ(test::fileMode(copies), 0700u);
    ASSERT_EQ(swept.kept.size(), 2u);
    for (const auto& save : swept.kept) {
        ASSERT_TRUE(save.takenFrom && save.takenAt) << save.copy;
        ASSERT_TRUE(cutShort.contains(*save.takenFrom)) << *save.takenFrom;
        EXPECT_TRUE(save.copy.filename().string().starts_with("main.cpp.")) << save.copy;
        EXPECT_TRUE(test::readFile(save.copy) == std::string(32 << 20, cutShort[*save.takenFrom]))
            << "the copy is not the old text of " << *save.takenFrom;
        EXPECT_TRUE(Date::parseIso(*save.takenAt)) << *save.takenAt;
        EXPECT_EQ(test::fileMode(save.copy), 0600u);
        EXPECT_EQ(test::fileMode(save.copy.string() + ".taken-from"), 0600u);
    }
}

// The command the README gives to put a kept copy back, for a shell whose `copy` names the copy.
constexpr const char* restoreCommand =
    R"(to=$(tail -n +2 "$copy.taken-from"; echo .); cp -- "$copy" "${to%??}")";

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A path with a line break, a byte that is no UTF-8 and a closing line break is put back whole by
// the README's command, and the file its first line names is left alone.
TEST(InPlaceFileTest, TheReadmesCommandPutsACopyBackWhateverBytesItsPathHolds) {
    test::TempDir dir;
    const fs::path copies = dir / "data/interrupted-saves";
    const fs::path folder = dir / "pro\nject\xff";
    const std::string name = "main.cpp\n";
    fs::create_directories(folder);
    test::writeFile(dir / "pro", "not this one");
    bool cut = false;
    for (int round = 0; round < 20 && !cut; ++round) {
        test::writeFile(folder / name, std::string(32 << 20, 'o'));
        cut = killMidwayThroughInPlaceWrite(folder, name, std::string(32 << 20, 'n'), copies);
        // A save killed once its new text was whole may leave its copy: not the one this test looks at.
        if (!cut) fs::remove_all(copies);
    }
    ASSERT_TRUE(cut) << "no kill landed while the file was written";
    const auto swept = sweepInterruptedSaves(copies);
    ASSERT_EQ(swept.kept.size(), 1u);
    ASSERT_EQ(swept.kept[0].takenFrom, (folder / name).string());
    ASSERT_TRUE(
        test::commandOutput("copy=" + shellQuoted(swept.kept[0].copy.string()) + "; " + restoreCommand));
    EXPECT_TRUE(test::readFile(folder / name) == std::string(32 << 20, 'o')) << "the old text is not back";
    EXPECT_TRUE(test::readFile(dir / "pro") == "not this one")
        << "a file the path's first line names was written";
}

// Fault mended: where the kernel could not name the file's folder (no /proc, as in a bare sandbox),
// the note held the file's name alone, and putting the copy back wrote it into whatever folder the user
// was in. Now such a copy has no note, and the next start names it alone.
TEST(InPlaceFileTest, ACopyWhoseFolderTheKernelCannotNameHasNoNote) {
    test::TempDir dir;
    const fs::path copies = dir / "data/interrupted-saves";
    const fs::path folder = dir / "project";
    fs::create_directories(folder);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            _exit(noMount);
        for (int round = 0; round < 20; ++round) {
            test::writeFile(folder / "main.cpp", std::string(32 << 20, 'o'));
            if (killMidwayThroughInPlaceWrite(folder, "main.cpp", std::string(32 << 20, 'n'), copies))
                _exit(0);
            fs::remove_all(copies);  // left by a save killed once its new text was whole
        }
        _exit(noKillLanded);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == noMount) GTEST_SKIP() << "no mount namespace to hide /proc in";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "no kill landed while the file was written";
    const auto swept = sweepInterruptedSaves(copies);
    ASSERT_EQ(swept.kept.size(), 1u);
    EXPECT_FALSE(swept.kept[0].takenFrom) << *swept.kept[0].takenFrom;
    EXPECT_FALSE(fs::exists(swept.kept[0].copy.string() + ".taken-from"));
    EXPECT_TRUE(test::readFile(swept.kept[0].copy) == std::string(32 << 20, 'o'));
}

// Copies cut short while they were made belong to files never written: they go with their notes; the
// whole ones stay, with or without a note.
TEST(InPlaceFileTest, TheNextStartFindsWholeCopiesAndDropsPartialOnes) {
    test::TempDir dir;
    const fs::path copies = dir / "copies";
    fs::create_directories(copies);
    fs::permissions(copies, fs::perms::owner_all, fs::perm_options::replace);
    test::writeFile(copies / "notes.txt.Ab12Cd", "old notes");
    test::writeFile(copies / "notes.txt.Ab12Cd.taken-from", "2026-12-01T10:00:00Z\n/home/u/p/notes\n.txt\n");
    test::writeFile(copies / "old.txt.Qq11Rr", "from before notes were kept");
    test::writeFile(copies / "main.cpp.Xy34Zw.partial", "old ma");
    test::writeFile(copies / "main.cpp.Xy34Zw.taken-from", "2026-12-01T10:00:00Z\n/home/u/p/main.cpp\n");
    fs::create_directories(copies / "folder");
    const auto swept = sweepInterruptedSaves(copies);
    ASSERT_EQ(swept.kept.size(), 2u);
    EXPECT_EQ(swept.kept[0].copy, copies / "notes.txt.Ab12Cd");
    EXPECT_EQ(swept.kept[0].takenFrom, "/home/u/p/notes\n.txt");
    EXPECT_EQ(swept.kept[0].takenAt, "2026-12-01T10:00:00Z");
    EXPECT_EQ(swept.kept[1].copy, copies / "old.txt.Qq11Rr");
    EXPECT_FALSE(swept.kept[1].takenFrom);
    EXPECT_FALSE(fs::exists(copies / "main.cpp.Xy34Zw.partial"));
    EXPECT_FALSE(fs::exists(copies / "main.cpp.Xy34Zw.taken-from"));
    EXPECT_TRUE(fs::exists(copies / "notes.txt.Ab12Cd.taken-from"));
    const auto missing = sweepInterruptedSaves(dir / "missing");
    EXPECT_TRUE(missing.kept.empty());
    EXPECT_EQ(missing.refusal, "");
}

// A save that finds the copies folder refused writes nothing and makes no copy.
void expectSaveRefused(const fs::path& copies, const fs::path& project) {
    fs::create_directories(project);
    test::writeFile(project / "notes.txt", "old notes");
    const UniqueFd at(open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<fs::path> before;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(copies, ignored)) before.push_back(entry.path());
    EXPECT_TRUE(writeFileInPlaceAt(at.get(), "notes.txt", "new notes", copies)) << "the save took the folder";
    EXPECT_EQ(test::readFile(project / "notes.txt"), "old notes");
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(copies, ignored)) after.push_back(entry.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "the save left something in the folder";
}

// What stands where the copies belong and is no folder of ours that only we may write into is neither
// swept nor named, and no save keeps a copy there: a link (to a downloads folder, say), a file, someone
// else's folder, one others may write into (they may have put a copy there whose note a restore would
// trust). One that others may only read is made private and swept, as a save takes it.
TEST(InPlaceFileTest, TheSweepTouchesNothingButAPrivateFolderOfOurOwn) {
    test::TempDir dir;
    const fs::path elsewhere = dir / "Downloads";
    const fs::path copies = dir / "interrupted-saves";
    auto fill = [](const fs::path& folder) {
        fs::create_directories(folder);
        test::writeFile(folder / "film.mkv.partial", "half a film");
        test::writeFile(folder / "notes.txt.Ab12Cd", "someone's notes");
        test::writeFile(folder / "notes.txt.Ab12Cd.taken-from", "2026-12-01T10:00:00Z\n/x/notes.txt\n");
    };
    auto expectUntouched = [&](const fs::path& folder, const std::string& why) {
        const auto swept = sweepInterruptedSaves(folder);
        EXPECT_TRUE(swept.kept.empty());
        EXPECT_NE(swept.refusal.find(why), std::string::npos) << swept.refusal;
        expectSaveRefused(folder, dir / "project");
    };
    fill(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);

    fs::create_directory_symlink(elsewhere, copies);
    expectUntouched(copies, "symbolic link");
    fs::remove(copies);

    test::writeFile(copies, "a file");
    expectUntouched(copies, "not a folder");
    fs::remove(copies);

    fs::rename(elsewhere, copies);
    for (const mode_t mode : {0777, 0775, 0730, 01777}) {
        ASSERT_EQ(chmod(copies.c_str(), mode), 0);
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
        expectUntouched(copies, std::string("others may write into it (mode ") + shown + ")");
        EXPECT_EQ(test::fileMode(copies), mode);
    }
    fs::permissions(copies, fs::perms::owner_all, fs::perm_options::replace);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(copies.c_str(), 65534, 65534), 0);
        expectUntouched(copies, "another user");
        ASSERT_EQ(chown(copies.c_str(), 0, 0), 0);
    }
    fs::rename(copies, elsewhere);
    EXPECT_EQ(test::readFile(elsewhere / "film.mkv.partial"), "half a film");
    EXPECT_TRUE(fs::exists(elsewhere / "notes.txt.Ab12Cd.taken-from"));

    fs::rename(elsewhere, copies);
    ASSERT_EQ(chmod(copies.c_str(), 0755), 0);
    const auto swept = sweepInterruptedSaves(copies);
    EXPECT_EQ(swept.refusal, "");
    ASSERT_EQ(swept.kept.size(), 1u);
    EXPECT_EQ(swept.kept[0].copy, copies / "notes.txt.Ab12Cd");
    EXPECT_EQ(test::fileMode(copies), 0700u);
}

// Fault mended: a save made its copies folder inside the data folder's "pelko" even where another user
// made that one open to all, and only then refused it; nothing is made there now.
TEST(InPlaceFileTest, ASaveMakesNoCopiesFolderInAnotherUsersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
    test::TempDir dir;
    const fs::path theirs = dir / "data" / "pelko";
    fs::create_directories(theirs);
    ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
    expectSaveRefused(theirs / "interrupted-saves", dir / "project");
    EXPECT_FALSE(fs::exists(theirs / "interrupted-saves"));

    // One the user's private group may write into (a umask of 002) is the user's: the copy is kept.
    const fs::path mine = dir / "mine" / "pelko";
    fs::create_directories(mine);
    ASSERT_EQ(chmod(mine.c_str(), 0775), 0);
    const UniqueFd at(open((dir / "project").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(writeFileInPlaceAt(at.get(), "notes.txt", "new notes", mine / "interrupted-saves"));
    EXPECT_EQ(test::readFile(dir / "project" / "notes.txt"), "new notes");
    EXPECT_EQ(test::fileMode(mine / "interrupted-saves"), 0700u);
}

// Fault mended: where the data folder keeps no modes (FAT, CIFS without Unix extensions; here bindfs
// with --chmod-ignore, every folder shown 0755 and a chmod taking no effect), the saves kept their
// copies in a folder that the start-up sweep refused at every start for its mode, so a copy, and the
// text it holds, was never named. So too on a mount that shows every file under another owner. Now
// the sweep names what the saves keep; a folder that others may write into, and a link, stay refused
// on both sides.
TEST(InPlaceFileTest, ACopyKeptWhereTheDataFolderShowsNoModesOrAnotherOwnerIsNamedAtTheNextStart) {
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount with bindfs";
    for (const std::string options :
         {"--chmod-ignore --create-with-perms=u=rwX,go=rX", "--force-user=nobody --force-group=nogroup"}) {
        SCOPED_TRACE(options);
        test::TempDir dir;
        const fs::path data = dir / "data";
        fs::create_directories(dir / "source");
        fs::create_directories(data);
        test::MountGuard guard(data);
        ASSERT_TRUE(guard.bindfs(dir / "source", options)) << "bindfs could not mount";
        const fs::path copies = data / "interrupted-saves";
        const fs::path folder = dir / "project";
        fs::create_directories(folder);
        bool cut = false;
        for (int round = 0; round < 20 && !cut; ++round) {
            test::writeFile(folder / "main.cpp", std::string(32 << 20, 'o'));
            cut = killMidwayThroughInPlaceWrite(folder, "main.cpp", std::string(32 << 20, 'n'), copies);
            // A save killed once its new text was whole may leave its copy: not the one looked at here.
            if (!cut) fs::remove_all(copies);
        }
        ASSERT_TRUE(cut) << "no kill landed while the file was written";
        const auto swept = sweepInterruptedSaves(copies);
        EXPECT_EQ(swept.refusal, "");
        ASSERT_EQ(swept.kept.size(), 1u);
        EXPECT_EQ(swept.kept[0].takenFrom, (folder / "main.cpp").string());
        EXPECT_TRUE(test::readFile(swept.kept[0].copy) == std::string(32 << 20, 'o'));
        if (options.starts_with("--force-user")) continue;

        EXPECT_EQ(test::fileMode(copies), 0755u) << "the mount kept a mode";
        fs::remove_all(copies);
        fs::create_directories(dir / "source/interrupted-saves");
        ASSERT_EQ(chmod((dir / "source/interrupted-saves").c_str(), 0777), 0);
        ASSERT_EQ(test::fileMode(copies), 0777u);
        const auto open = sweepInterruptedSaves(copies);
        EXPECT_NE(open.refusal.find("others may write into it (mode 0777)"), std::string::npos)
            << open.refusal;
        expectSaveRefused(copies, folder);
        fs::remove(copies);
        fs::create_directory_symlink(dir / "project", copies);
        EXPECT_EQ(sweepInterruptedSaves(copies).refusal, "it is a symbolic link");
        expectSaveRefused(copies, folder);
    }
}

}  // namespace
}  // namespace pelko
