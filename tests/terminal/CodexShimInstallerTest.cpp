#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "support/TestSupport.hpp"
#include "terminal/CodexShimInstaller.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalTestSupport.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

const std::string startMarker = "\x1b]633;pelko-codex:start\x07";
std::string endMarker(int status) {
    return "\x1b]633;pelko-codex:end;status=" + std::to_string(status) + "\x07";
}

// Runs a command line on a pseudo-terminal with the given environment and returns all its output.
std::string runOnTerminal(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment, const fs::path& folder) {
    PTYDriver driver(Environment(Environment::Map(environment.begin(), environment.end())));
    auto spawned =
        driver.spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), folder, {}, 200, 50);
    std::mutex mutex;
    std::string output;
    std::atomic<bool> exited{false};
    std::atomic<bool> drained{false};
    spawned.masterHandle->startReading([&](std::span<const std::uint8_t> chunk) {
        std::lock_guard lock(mutex);
        output.append(chunk.begin(), chunk.end());
    });
    spawned.process->setTerminationHandler([&](TerminalProcess&) { exited = true; });
    if (!test::waitFor([&] { return exited.load(); }, std::chrono::seconds(60))) {
        // A wrapper that keeps running itself must not outlive the test: end its whole group.
        kill(-spawned.process->pid(), SIGKILL);
        ADD_FAILURE() << "the command did not finish";
        test::waitFor([&] { return exited.load(); });
    }
    spawned.masterHandle->finishReading([&] { drained = true; });
    EXPECT_TRUE(test::waitFor([&] { return drained.load(); }));
    spawned.masterHandle->close();
    std::lock_guard lock(mutex);
    return output;
}

class CodexShimInstallerTest : public ::testing::Test {
  protected:
    test::TempDir root;
    fs::path home = root / "home";
    fs::path fakeBin = root / "fake-bin";

    void SetUp() override {
        fs::create_directories(home);
        test::writeFile(fakeBin / "codex", "#!/bin/sh\necho \"real codex $*\"\n");
        fs::permissions(fakeBin / "codex", fs::perms(0755));
    }
};

TEST_F(CodexShimInstallerTest, OverridesPutTheShimFirstAndAreComputedOnce) {
    CodexShimInstaller installer(root / "cache",
                                 Environment({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}));
    auto overrides = installer.environmentOverrides();
    EXPECT_EQ(overrides["PATH"], (root / "cache" / "codex-shims").string() + ":/usr/bin:/bin");
    EXPECT_EQ(overrides["ZDOTDIR"], (root / "cache" / "zsh-bootstrap").string());
    EXPECT_EQ(test::fileMode(installer.shimDirectory() / "codex"), 0755u);
    EXPECT_EQ(test::fileMode(installer.zshBootstrapDirectory() / ".zshrc"), 0644u);

    fs::remove(installer.shimDirectory() / "codex");
    EXPECT_EQ(installer.environmentOverrides(), overrides);
    EXPECT_FALSE(fs::exists(installer.shimDirectory() / "codex"));

    CodexShimInstaller noPath(root / "cache2", Environment({{"HOME", home.string()}}));
    EXPECT_EQ(noPath.environmentOverrides()["PATH"], (root / "cache2" / "codex-shims").string());
}

TEST_F(CodexShimInstallerTest, BootstrapRewritesOnlyChangedFiles) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_TRUE(installer.prepareZshBootstrap());
    fs::path zshrc = installer.zshBootstrapDirectory() / ".zshrc";
    auto before = fs::last_write_time(zshrc);
    fs::last_write_time(zshrc, before - std::chrono::hours(1));
    fs::remove(installer.zshBootstrapDirectory() / ".zlogin");
    ASSERT_TRUE(installer.prepareZshBootstrap());
    EXPECT_TRUE(fs::exists(installer.zshBootstrapDirectory() / ".zlogin"));
    EXPECT_EQ(fs::last_write_time(zshrc), before - std::chrono::hours(1));
    EXPECT_EQ(test::readFile(zshrc).back(), 'h');  // no final line feed

    EXPECT_FALSE(installer.userZdotdir());
    CodexShimInstaller custom(root / "cache", Environment({{"HOME", home.string()}, {"ZDOTDIR", "~/zdot"}}));
    EXPECT_EQ(custom.userZdotdir(), (home / "zdot").string());
    // A ZDOTDIR the bootstrap left behind is not taken for the user's.
    CodexShimInstaller nested(root / "cache",
                              Environment({{"HOME", home.string()},
                                           {"ZDOTDIR", installer.zshBootstrapDirectory().string() + "/"}}));
    EXPECT_FALSE(nested.userZdotdir());
}

// The user's start-up files, each recording how it finds ZDOTDIR, and a .zshrc that reads files beside
// itself the usual way. Each run appends to "trace" in the home folder.
void writeStartupFiles(const fs::path& folder) {
    for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"}) {
        std::ofstream(folder / name, std::ios::app)
            << "print -r -- \"" << name << " ${+ZDOTDIR} ${ZDOTDIR-} ${(t)ZDOTDIR}\" >> $HOME/trace\n";
    }
    std::ofstream(folder / ".zshrc", std::ios::app) << "source ${ZDOTDIR:-$HOME}/.aliases\n"
                                                       "HISTFILE=${ZDOTDIR:-$HOME}/.zsh_history\n"
                                                       "[[ -n $ZDOTDIR ]] && source $ZDOTDIR/extra.zsh\n";
    test::writeFile(folder / ".aliases", "alias greet='print -r -- greeted >> $HOME/trace'\n");
    test::writeFile(folder / "extra.zsh", "EXTRA=yes\n");
}

TEST_F(CodexShimInstallerTest, UserStartupFilesRunAsInAPlainLoginShell) {
    const fs::path own = home / ".config" / "zsh";
    const std::string command =
        "greet; print -r -- \"prompt ${+ZDOTDIR} ${ZDOTDIR-} ${(t)ZDOTDIR} $HISTFILE ${EXTRA-}\" >> "
        "$HOME/trace";
    struct Case {
        const char* name;
        std::optional<std::string> zdotdir;  // in the program's environment
        std::string homeZshenv;              // ahead of the traced lines of $HOME/.zshenv
    };
    const std::vector<Case> cases{
        {"no ZDOTDIR", std::nullopt, ""},
        {"ZDOTDIR of the user's own", own.string(), ""},
        {"ZDOTDIR set by .zshenv", std::nullopt, "ZDOTDIR=$HOME/.config/zsh\n"},
        {"ZDOTDIR exported by .zshenv", std::nullopt, "export ZDOTDIR=$HOME/.config/zsh\n"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        fs::remove_all(home);
        fs::create_directories(own);
        bool elsewhere = example.zdotdir || !example.homeZshenv.empty();
        if (!example.homeZshenv.empty()) test::writeFile(home / ".zshenv", example.homeZshenv);
        writeStartupFiles(elsewhere ? own : home);
        // Files where zsh must not look: a home folder's own files while ZDOTDIR names another.
        if (elsewhere) test::writeFile(home / ".zshrc", "print -r -- 'home .zshrc' >> $HOME/trace\n");

        Environment::Map environment{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
        if (example.zdotdir) environment["ZDOTDIR"] = *example.zdotdir;
        runOnTerminal({"/bin/zsh", "-l", "-i", "-c", command},
                      std::map<std::string, std::string>(environment.begin(), environment.end()),
                      root.path());
        std::string plain = test::readFile(home / "trace");
        fs::remove(home / "trace");

        CodexShimInstaller installer(root / ("cache-" + std::to_string(&example - cases.data())),
                                     Environment(environment));
        auto withBootstrap = std::map<std::string, std::string>(environment.begin(), environment.end());
        for (const auto& [name, value] : installer.environmentOverrides()) withBootstrap[name] = value;
        ASSERT_EQ(withBootstrap["ZDOTDIR"], installer.zshBootstrapDirectory().string());
        runOnTerminal({"/bin/zsh", "-l", "-i", "-c", command}, withBootstrap, root.path());
        EXPECT_EQ(test::readFile(home / "trace"), plain);

        const std::string expectedFolder = elsewhere ? own.string() : "";
        EXPECT_NE(plain.find("greeted\n"), std::string::npos) << plain;
        EXPECT_NE(plain.find(".zlogout " + std::string(elsewhere ? "1 " : "0 ") + expectedFolder),
                  std::string::npos)
            << plain;
        EXPECT_EQ(plain.find("home .zshrc"), std::string::npos) << plain;
    }
}

TEST_F(CodexShimInstallerTest, EscapingKeepsQuotesDollarsAndBackticksLiteral) {
    EXPECT_EQ(CodexShimInstaller::escapeForDoubleQuotes("a\\b\"c$d`e"), "a\\\\b\\\"c\\$d\\`e");

    // A home and a caches folder whose names hold command substitutions start zsh without running them.
    fs::path weirdHome = root / "h\"$(touch PWNED1)`touch PWNED2`";
    fs::path weirdCache = root / "c$(touch PWNED3)";
    fs::create_directories(weirdHome);
    test::writeFile(weirdHome / ".zshrc", "export FROM_USER_RC=yes\n");
    // The user's own ZDOTDIR is written into the bootstrap files too.
    Environment environment({{"HOME", weirdHome.string()},
                             {"ZDOTDIR", weirdHome.string()},
                             {"PATH", fakeBin.string() + ":/usr/bin:/bin"}});
    CodexShimInstaller installer(weirdCache, environment);
    auto overrides = installer.environmentOverrides();
    std::map<std::string, std::string> childEnv{{"HOME", weirdHome.string()}, {"TERM", "dumb"}};
    childEnv.insert(overrides.begin(), overrides.end());
    test::TempDir work;
    std::string output =
        runOnTerminal({"/bin/zsh", "-l", "-i", "-c",
                       "print -r -- \"Z=$ZDOTDIR|${PATH%%:*}|$FROM_USER_RC|\"; codex --version"},
                      childEnv, work.path());
    EXPECT_NE(output.find("Z=" + weirdHome.string() + "|" + installer.shimDirectory().string() + "|yes|"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(startMarker + "real codex --version"), std::string::npos) << output;
    EXPECT_NE(output.find(endMarker(0)), std::string::npos) << output;
    EXPECT_TRUE(fs::is_empty(work.path()));
    EXPECT_FALSE(fs::exists(root / "PWNED1"));
}

TEST_F(CodexShimInstallerTest, WrapperWithoutARealCodexEndsWith127) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(installer.installCodexShim());
    std::string shim = (installer.shimDirectory() / "codex").string();
    std::string output = runOnTerminal(
        {"/bin/bash", shim}, {{"PATH", installer.shimDirectory().string() + ":/nowhere"}}, root.path());
    EXPECT_NE(output.find("pelko codex shim: failed to locate real codex binary"), std::string::npos)
        << output;
    EXPECT_NE(output.find(endMarker(127)), std::string::npos);
    EXPECT_EQ(output.find(startMarker), std::string::npos);
}

TEST_F(CodexShimInstallerTest, OtherSpellingsOfTheShimFolderAreSkipped) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(installer.installCodexShim());
    fs::create_directory_symlink(installer.shimDirectory(), root / "shim-link");
    std::string path = installer.shimDirectory().string() + "/.:" + (root / "shim-link").string() + ":" +
                       installer.shimDirectory().string() + "//:" + fakeBin.string() + ":/usr/bin:/bin";
    std::string output =
        runOnTerminal({"/bin/bash", (installer.shimDirectory() / "codex").string(), "exec", "x"},
                      {{"PATH", path}}, root.path());
    EXPECT_NE(output.find(startMarker + "real codex exec x"), std::string::npos) << output;
    EXPECT_NE(output.find(endMarker(0)), std::string::npos);
}

TEST_F(CodexShimInstallerTest, WrappersOfRunsAboveAreNeverTakenForTheRealCodex) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(installer.installCodexShim());
    std::string shim = (installer.shimDirectory() / "codex").string();
    // A fake "other installation" named by the chain is skipped: the real codex behind it runs.
    test::writeFile(root / "other" / "codex", "#!/bin/sh\necho \"other wrapper\"\n");
    fs::permissions(root / "other" / "codex", fs::perms(0755));
    std::string output = runOnTerminal({"/bin/bash", shim, "x"},
                                       {{"PATH", (root / "other").string() + ":" + fakeBin.string()},
                                        {"PELKO_CODEX_SHIM_CHAIN", "/nowhere:" + (root / "other").string()}},
                                       root.path());
    EXPECT_EQ(output.find("other wrapper"), std::string::npos) << output;
    EXPECT_NE(output.find(startMarker + "real codex x"), std::string::npos) << output;

    // Two installations' wrappers on one PATH: each runs once, then the real codex.
    CodexShimInstaller other(root / "other-cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(other.installCodexShim());
    output = runOnTerminal({"/bin/bash", shim, "y"},
                           {{"PATH", other.shimDirectory().string() + ":" +
                                         installer.shimDirectory().string() + ":" + fakeBin.string()}},
                           root.path());
    EXPECT_NE(output.find(startMarker + startMarker + "real codex y"), std::string::npos) << output;
    EXPECT_NE(output.find(endMarker(0) + endMarker(0)), std::string::npos) << output;

    // A chain already 17 wrappers long ends at once.
    std::string longChain = "/a";
    for (int i = 0; i < 16; ++i) longChain += ":/a";
    output = runOnTerminal({"/bin/bash", shim},
                           {{"PATH", fakeBin.string()}, {"PELKO_CODEX_SHIM_CHAIN", longChain}}, root.path());
    EXPECT_NE(output.find(endMarker(127)), std::string::npos) << output;
    EXPECT_EQ(output.find(startMarker), std::string::npos) << output;
}

}  // namespace
}  // namespace pelko
