#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Date.hpp"
#include "platform/InPlaceFile.hpp"
#include "platform/UniqueFd.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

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

// A large file written in place by a process killed once the file has begun to change: its old text
// is whole in the copy, which the next start finds with the file's full path.
TEST(InPlaceFileTest, AWriterKilledMidwayLeavesTheOldTextWholeInItsCopy) {
    test::TempDir dir;
    const fs::path target = dir / "big.txt";
    const fs::path copies = dir / "copies";
    const std::string oldText(32 << 20, 'o');
    const std::string newText(32 << 20, 'n');
    int caught = 0;
    for (int round = 0; round < 20 && caught == 0; ++round) {
        SCOPED_TRACE(round);
        test::writeFile(target, oldText);
        const bool killed = killMidwayThroughInPlaceWrite(dir.path(), "big.txt", newText, copies);
        const std::string now = test::readFile(target);
        const auto swept = sweepInterruptedSaves(copies);
        EXPECT_EQ(swept.refusal, "");
        if (swept.kept.empty()) {
            EXPECT_EQ(now, newText);
            continue;
        }
        ASSERT_EQ(swept.kept.size(), 1u);
        const auto& kept = swept.kept[0];
        EXPECT_TRUE(kept.copy.filename().string().starts_with("big.txt.")) << kept.copy;
        EXPECT_EQ(test::fileMode(kept.copy), 0600u);
        EXPECT_EQ(test::fileMode(copies), 0700u);
        EXPECT_TRUE(test::readFile(kept.copy) == oldText) << "the copy is not the old text";
        EXPECT_EQ(kept.takenFrom, target.string());
        ASSERT_TRUE(kept.takenAt);
        EXPECT_TRUE(Date::parseIso(*kept.takenAt)) << *kept.takenAt;
        caught += killed ? 1 : 0;
        for (const auto& entry : fs::directory_iterator(copies)) {
            EXPECT_EQ(test::fileMode(entry.path()), 0600u) << entry.path();
            fs::remove(entry.path());
        }
    }
    EXPECT_GT(caught, 0) << "no kill landed while the file was written";
}

// Two projects whose files share a name, each cut short: the copies say which file each one holds.
TEST(InPlaceFileTest, CopiesOfFilesOfTheSameNameNameTheirOwnFiles) {
    test::TempDir dir;
    const fs::path copies = dir / "data/interrupted-saves";
    const std::string newText(32 << 20, 'n');
    std::vector<std::string> cutShort;
    for (const char* project : {"alpha", "beta"}) {
        const fs::path folder = dir / project / "src";
        fs::create_directories(folder);
        for (int round = 0; round < 20; ++round) {
            test::writeFile(folder / "main.cpp", std::string(32 << 20, project[0]));
            if (killMidwayThroughInPlaceWrite(folder, "main.cpp", newText, copies)) break;
        }
        cutShort.push_back((folder / "main.cpp").string());
    }
    const auto swept = sweepInterruptedSaves(copies);
    std::vector<std::string> named;
    for (const auto& save : swept.kept) {
        ASSERT_TRUE(save.takenFrom) << save.copy;
        // Each project's old text is its own name's first letter, repeated.
        const bool ofAlpha = save.takenFrom->find("/alpha/") != std::string::npos;
        EXPECT_EQ(firstByteOf(save.copy), ofAlpha ? 'a' : 'b') << *save.takenFrom;
        named.push_back(*save.takenFrom);
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, cutShort);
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

// What stands where the copies belong and is no private folder of ours is neither swept nor named:
// a link (to a downloads folder, say), a file, someone else's folder, one open to others.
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
    auto expectUntouched = [](const fs::path& folder, const std::string& why) {
        const auto swept = sweepInterruptedSaves(folder);
        EXPECT_TRUE(swept.kept.empty());
        EXPECT_NE(swept.refusal.find(why), std::string::npos) << swept.refusal;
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
    fs::permissions(copies,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    expectUntouched(copies, "mode 0755");
    fs::permissions(copies, fs::perms::owner_all, fs::perm_options::replace);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(copies.c_str(), 65534, 65534), 0);
        expectUntouched(copies, "another user");
        ASSERT_EQ(chown(copies.c_str(), 0, 0), 0);
    }
    fs::rename(copies, elsewhere);
    EXPECT_EQ(test::readFile(elsewhere / "film.mkv.partial"), "half a film");
    EXPECT_TRUE(fs::exists(elsewhere / "notes.txt.Ab12Cd.taken-from"));
}

}  // namespace
}  // namespace pelko
