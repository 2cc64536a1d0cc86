#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/LogFile.hpp"
#include "platform/SystemLogger.hpp"
#include "support/MountGuard.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

constexpr uid_t kNobody = 65534;

bool appends(const fs::path& file, const std::string& line) {
    std::error_code error;
    const UniqueFd fd = LogFile::openForAppend(file, error);
    return fd.valid() && ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Fault mended: a log file showing any owner but the user was dropped, so on a mount that shows the
// user's own files under another owner (bindfs --force-user here; sshfs without idmap, an NFS home
// mapped to "nobody"), where the folder shows that owner too, every log was lost. A file another user
// owns in a folder that is not theirs is still refused, and so is a file in another user's folder on a
// file system that shows the user's files as the user's: there the owner is a real other user.
TEST(LogFileTest, AFileOwnedAsItsFolderIsWrittenAndAnotherUsersIsNot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    test::TempDir dir;
    const fs::path source = dir / "source";
    const fs::path shown = dir / "shown-as-nobody";
    fs::create_directories(source);
    fs::create_directories(shown);
    test::writeFile(source / "old.log", "old\n");
    test::MountGuard guard(shown);
    ASSERT_TRUE(guard.bindfs(source, "--force-user=nobody --force-group=nogroup"))
        << "bindfs could not mount";
    struct stat status {};
    ASSERT_EQ(stat((shown / "old.log").c_str(), &status), 0);
    ASSERT_EQ(status.st_uid, kNobody);
    EXPECT_TRUE(appends(shown / "old.log", "new\n"));
    EXPECT_EQ(test::readFile(source / "old.log"), "old\nnew\n");

    test::writeFile(dir / "theirs.log", "theirs\n");
    ASSERT_EQ(chown((dir / "theirs.log").c_str(), kNobody, kNobody), 0);
    std::error_code error;
    EXPECT_FALSE(LogFile::openForAppend(dir / "theirs.log", error).valid());
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_EQ(test::readFile(dir / "theirs.log"), "theirs\n");

    const fs::path theirFolder = dir / "their-folder";
    fs::create_directories(theirFolder);
    test::writeFile(theirFolder / "old.log", "theirs\n");
    ASSERT_EQ(chmod((theirFolder / "old.log").c_str(), 0666), 0);
    ASSERT_EQ(chown((theirFolder / "old.log").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(theirFolder.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(appends(theirFolder / "old.log", "typed\n"));
    EXPECT_EQ(test::readFile(theirFolder / "old.log"), "theirs\n");
}

// Where a log cannot be written at all, the journal says so once, with the reason, however many lines
// are lost, and again only once the file has been written since.
TEST(LogFileTest, AnUnwritableLogIsSaidOnceInTheJournal) {
    test::TempDir dir;
    const fs::path file = dir / "pelko-terminal.log";
    LogCapture capture;
    auto said = [&] { return capture.entries("app.pelko", "logs"); };
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(appends(file, "lost\n"));
    fs::remove(file);
    fs::create_symlink(dir / "elsewhere", file);
    EXPECT_FALSE(appends(file, "lost\n"));
    ASSERT_EQ(said().size(), 1u);
    EXPECT_EQ(said()[0].level, LogLevel::error);
    EXPECT_EQ(said()[0].message, "the log " + file.string() + " cannot be written: it is a FIFO");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));

    fs::remove(file);
    EXPECT_TRUE(appends(file, "written\n"));
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(appends(file, "lost\n"));
    ASSERT_EQ(said().size(), 2u);
    EXPECT_EQ(said()[1].message, "the log " + file.string() + " cannot be written: it is a folder");
}

}  // namespace
}  // namespace pelko
