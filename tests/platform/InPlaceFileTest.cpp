#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

// A large file written in place by a process killed once the file has begun to change: its old text
// is whole in the copy, which the next start finds.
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
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);
            const UniqueFd folder(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            _exit(writeFileInPlaceAt(folder.get(), "big.txt", newText, copies) ? 1 : 0);
        }
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && firstByteOf(target) != 'n') {
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        const std::string now = test::readFile(target);
        const auto kept = sweepInterruptedSaves(copies);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(now, newText);
            EXPECT_TRUE(kept.empty());
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        // Killed after the copy went: the new text was whole and synced.
        if (kept.empty()) {
            EXPECT_EQ(now, newText);
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].filename().string().starts_with("big.txt.")) << kept[0];
        EXPECT_EQ(test::fileMode(kept[0]), 0600u);
        EXPECT_EQ(test::fileMode(copies), 0700u);
        EXPECT_TRUE(test::readFile(kept[0]) == oldText) << "the copy is not the old text";
        caught += now != newText ? 1 : 0;
        fs::remove(kept[0]);
    }
    EXPECT_GT(caught, 0) << "no kill landed while the file was written";
}

// Copies cut short while they were made belong to files never written: they go, the whole ones stay.
TEST(InPlaceFileTest, TheNextStartFindsWholeCopiesAndDropsPartialOnes) {
    test::TempDir dir;
    test::writeFile(dir / "notes.txt.Ab12Cd", "old notes");
    test::writeFile(dir / "main.cpp.Xy34Zw.partial", "old ma");
    fs::create_directories(dir / "folder");
    const auto kept = sweepInterruptedSaves(dir.path());
    EXPECT_EQ(kept, std::vector<fs::path>{dir / "notes.txt.Ab12Cd"});
    EXPECT_FALSE(fs::exists(dir / "main.cpp.Xy34Zw.partial"));
    EXPECT_TRUE(sweepInterruptedSaves(dir / "missing").empty());
}

}  // namespace
}  // namespace pelko
