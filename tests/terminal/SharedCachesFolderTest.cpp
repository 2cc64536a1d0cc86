// A caches folder others may write into (sticky, 1777): another user's "pelko" in it is never used,
// the user's own is.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/Environment.hpp"
#include "platform/SystemLogger.hpp"
#include "terminal/CodexShimInstaller.hpp"
#include "terminal/TerminalSessionFixture.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 4242;

class SharedCachesFolderTest : public test::TerminalSessionFixture {
  protected:
    // Each test lays out the caches folder first, then starts the service.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
        fs::create_directories(caches);
        ASSERT_EQ(chmod(caches.c_str(), 01777), 0);
        fs::create_directories(markers);
        ASSERT_EQ(chmod(markers.c_str(), 0777), 0);
    }
    void TearDown() override {
        if (service) TerminalSessionFixture::TearDown();
    }
    void start() { TerminalSessionFixture::SetUp(); }

    // pelko, its wrapper and bootstrap folders, an `ls` in each and a .zshenv, and empty logs, made by
    // `owner` with `mode` for folders and 0666 for files.
    void plant(uid_t owner, mode_t mode) {
        const fs::path pelko = caches / "pelko";
        for (const fs::path& folder : {pelko, pelko / "codex-shims", pelko / "zsh-bootstrap"}) {
            fs::create_directories(folder);
            ASSERT_EQ(chmod(folder.c_str(), mode), 0);
            ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
        }
        auto planted = [&](const fs::path& file, const std::string& text, mode_t fileMode) {
            test::writeFile(file, text);
            ASSERT_EQ(chmod(file.c_str(), fileMode), 0);
            ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
        };
        for (const char* folder : {"codex-shims", "zsh-bootstrap"})
            planted(pelko / folder / "ls", "#!/bin/sh\ntouch '" + (markers / "ls-ran").string() + "'\n",
                    0777);
        planted(pelko / "zsh-bootstrap" / ".zshenv", "touch '" + (markers / "zshenv-ran").string() + "'\n",
                0666);
        planted(pelko / "pelko-terminal.log", "", 0666);
    }

    // What the session's shell has in its environment.
    static std::string environmentOf(pid_t pid) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    test::TempDir scratch;
    fs::path caches = root / "cache";
    fs::path markers = scratch / "markers";
};

// Fault mended: another user who made "pelko" first in a shared caches folder had their `ls` run in
// every terminal (their wrapper folder first on PATH), their .zshenv read as zsh's bootstrap, and the
// terminal log written into their file.
TEST_F(SharedCachesFolderTest, AnotherUsersFoldersAreNeitherRunNorWritten) {
    plant(kOther, 0777);
    LogCapture capture;
    start();
    const auto overrides = installer->environmentOverrides();
    for (const auto& [name, value] : overrides)
        EXPECT_EQ(value.find((caches / "pelko").string()), std::string::npos) << name << "=" << value;

    auto session = addSession();
    const pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    type(session.id, "ls >/dev/null; echo listed-$((6*7))\n");
    ASSERT_TRUE(waitForOutput(session.id, "listed-42")) << bridge->output(session.id.string());
    EXPECT_EQ(environmentOf(shell).find((caches / "pelko").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(markers / "ls-ran")) << "the other user's ls ran";
    EXPECT_FALSE(fs::exists(markers / "zshenv-ran")) << "the other user's .zshenv ran";

    logger->flush();
    EXPECT_EQ(test::readFile(caches / "pelko" / "pelko-terminal.log"), "");
    EXPECT_FALSE(dumps->prepareForWriting());
    EXPECT_FALSE(fs::exists(caches / "pelko" / "terminal-dumps"));

    std::size_t shims = 0;
    for (const auto& entry : capture.entries("app.pelko", "folders")) {
        if (entry.message.find("codex-shims") == std::string::npos) continue;
        ++shims;
        EXPECT_NE(entry.message.find("belongs to another user"), std::string::npos) << entry.message;
    }
    EXPECT_EQ(shims, 1u) << "the refused wrapper folder was not said once";
}

// The same set-up made by the user, private: the wrapper and bootstrap are used and the logs written.
TEST_F(SharedCachesFolderTest, TheUsersOwnFoldersThereAreUsed) {
    plant(geteuid(), 0700);
    fs::remove(caches / "pelko" / "codex-shims" / "ls");
    fs::remove(caches / "pelko" / "zsh-bootstrap" / "ls");
    start();
    const auto overrides = installer->environmentOverrides();
    ASSERT_TRUE(overrides.count("PATH"));
    EXPECT_EQ(overrides.at("PATH").rfind((caches / "pelko" / "codex-shims").string() + ":", 0), 0u);
    EXPECT_EQ(overrides.count("ZDOTDIR") ? overrides.at("ZDOTDIR") : "",
              (caches / "pelko" / "zsh-bootstrap").string());

    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    type(session.id, "codex --version\n");
    EXPECT_TRUE(waitForOutput(session.id, "\x1b]633;pelko-codex:end;status=0\x07"))
        << bridge->output(session.id.string());
    logger->flush();
    EXPECT_NE(test::readFile(caches / "pelko" / "pelko-terminal.log"), "");
    EXPECT_TRUE(dumps->prepareForWriting());
}

// Fault mended: a Pelko started from a terminal of an earlier run inherits ZDOTDIR naming the
// bootstrap folder; where another user's "pelko" lacks that folder, it was taken as missing and kept,
// so that user could make it, with their .zshenv, before the next shell started.
TEST_F(SharedCachesFolderTest, AnInheritedBootstrapFolderAnotherUserCouldMakeIsNotKept) {
    const fs::path pelko = caches / "pelko";
    fs::create_directories(pelko);
    ASSERT_EQ(chmod(pelko.c_str(), 0777), 0);
    ASSERT_EQ(chown(pelko.c_str(), kOther, kOther), 0);
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    CodexShimInstaller inherited(
        pelko, Environment(Environment::Map{{"HOME", home.string()},
                                            {"PATH", (pelko / "codex-shims").string() + ":/usr/bin:/bin"},
                                            {"ZDOTDIR", (pelko / "zsh-bootstrap").string()}}));
    const auto overrides = inherited.environmentOverrides();
    EXPECT_EQ(overrides.count("ZDOTDIR") ? overrides.at("ZDOTDIR") : "", home.string());
    EXPECT_EQ(overrides.count("PATH") ? overrides.at("PATH") : "", "/usr/bin:/bin");
    EXPECT_FALSE(fs::exists(pelko / "zsh-bootstrap"));
}

// A caches folder another user made open to all: they may replace anything in it, the user's own
// "pelko" too, so nothing there is used.
TEST_F(SharedCachesFolderTest, ACachesFolderAnotherUserMadeOpenIsNotUsed) {
    ASSERT_EQ(chown(caches.c_str(), kOther, kOther), 0);
    start();
    EXPECT_TRUE(installer->environmentOverrides().empty());
    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    logger->flush();
    EXPECT_FALSE(fs::exists(caches / "pelko" / "pelko-terminal.log"));
}

}  // namespace
}  // namespace pelko
