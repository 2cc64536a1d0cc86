#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/LogFile.hpp"
#include "platform/SystemLogger.hpp"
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
// user's own files under another owner (bindfs --force-user, sshfs without idmap, an NFS home mapped to
// "nobody"), where the folder shows that owner too, every log was lost. A file another user owns in
// a folder that is not theirs is still refused.
TEST(LogFileTest, AFileOwnedAsItsFolderIsWrittenAndAnotherUsersIsNot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    test::TempDir dir;
    const fs::path shown = dir / "shown-as-nobody";
    fs::create_directories(shown);
    ASSERT_EQ(chown(shown.c_str(), kNobody, kNobody), 0);
    test::writeFile(shown / "old.log", "old\n");
    ASSERT_EQ(chown((shown / "old.log").c_str(), kNobody, kNobody), 0);
    EXPECT_TRUE(appends(shown / "old.log", "new\n"));
    EXPECT_EQ(test::readFile(shown / "old.log"), "old\nnew\n");

    test::writeFile(dir / "theirs.log", "theirs\n");
    ASSERT_EQ(chown((dir / "theirs.log").c_str(), kNobody, kNobody), 0);
    std::error_code error;
    EXPECT_FALSE(LogFile::openForAppend(dir / "theirs.log", error).valid());
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_EQ(test::readFile(dir / "theirs.log"), "theirs\n");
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
