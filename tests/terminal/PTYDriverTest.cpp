/*
 * Spawns real /bin/sh and zsh children through PTYDriver and checks, from what they print on the
 * pseudo-terminal, their session, controlling terminal, folder, terminal settings, exit statuses,
 * inherited descriptors and locale. The Child helper starts one script, gathers the master's
 * output under a mutex from the reading callback, and flags the exit from the termination handler.
 * Tests then poll both with test::waitFor. Two helpers read /proc to tell when a child has run
 * exec and how many descriptors the test process holds. The environment tests call
 * childEnvironment directly and spawn nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "support/TestSupport.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalProcessReaper.hpp"
#include "terminal/TerminalTestSupport.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Collects a spawned program's output and its exit.
struct Child {
    // Holds the process and its master handle; the destructor closes the master.
    PTYProcess spawned;
    // Guards output, which the reading callback appends to while tests read it through text().
    std::mutex mutex;
    std::string output;
    // Set by the termination handler and polled by waitForExit.
    std::atomic<bool> exited{false};

    explicit Child(const std::string& script, const fs::path& folder = test::testRoot()) {
        // A single driver, built on first use and shared by every Child.
        static const PTYDriver driver;
        // The shell runs the script in the given folder with no extra environment, on an 80 by 24
        // window.
        spawned = driver.spawn("/bin/sh", {"-c", script}, folder, {}, 80, 24);
        // The callback captures this, so the master is closed in the destructor while the members
        // still exist.
        spawned.masterHandle->startReading([this](std::span<const std::uint8_t> chunk) {
            std::lock_guard lock(mutex);
            output.append(chunk.begin(), chunk.end());
        });
        spawned.process->setTerminationHandler([this](TerminalProcess&) { exited = true; });
    }
    ~Child() { spawned.masterHandle->close(); }

    // Returns a copy taken under the lock, so callers search it without holding the mutex.
    std::string text() {
        std::lock_guard lock(mutex);
        return output;
    }
    // Polls until the needle appears anywhere in the gathered output; false if test::waitFor gives
    // up first.
    bool waitForText(const std::string& needle) {
        return test::waitFor([&] { return text().find(needle) != std::string::npos; });
    }
    // Writes straight to the master descriptor. The test fails if one write takes fewer bytes than
    // given, and ASSERT here returns only from type.
    void type(const std::string& input) {
        ASSERT_EQ(::write(spawned.masterHandle->fd(), input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
    }
    bool waitForExit() {
        return test::waitFor([&] { return exited.load(); });
    }
};

// Whether `pid` has a child that already runs `name` (its exec is over).
bool runsChild(pid_t pid, const std::string& name) {
    // This file lists the children of the process's main thread; only the first pid is read.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    // No child yet, so the shell has not forked.
    if (!(children >> child)) return false;
    // comm names the running executable, so a forked shell still shows "sh" until its exec of the
    // named program is done.
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string text;
    return comm >> text && text == name;
}

// Used before and after a failing spawn, so a descriptor held by the iterator itself counts the
// same both times and cancels out.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(PTYDriverTest, ChildLeadsItsSessionOnTheSlaveInTheGivenFolder) {
    test::TempDir folder;
    Child child("echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$ tty=$(tty) cwd=$(pwd -P)\"",
                folder.path());
    // The exit is awaited first, then the text, since output can still arrive after the exit is
    // seen.
    ASSERT_TRUE(child.waitForExit());
    ASSERT_TRUE(child.waitForText("cwd="));
    std::string text = child.text();
    std::string pid = std::to_string(child.spawned.process->pid());
    // The session id equals the pid only if the child leads its own session.
    EXPECT_NE(text.find("sid=" + pid + " pid=" + pid), std::string::npos) << text;
    EXPECT_NE(text.find("tty=/dev/pts/"), std::string::npos) << text;
    // canonical matches pwd -P, which resolves any symlink in the folder's path.
    EXPECT_NE(text.find("cwd=" + fs::canonical(folder.path()).string()), std::string::npos) << text;
}

TEST(PTYDriverTest, SaneTerminalSettingsWithUtf8Input) {
    // A cooked terminal turns LF into CR LF, echoes and knows ^C and ^D.
    Child child("stty -a; echo stty-done; read line; echo \"got:$line\"");
    // "stty-done" marks the end of the stty listing, so the whole listing is in the text.
    ASSERT_TRUE(child.waitForText("stty-done"));
    std::string settings = child.text();
    EXPECT_NE(settings.find("intr = ^C"), std::string::npos) << settings;
    // The leading space tells an enabled flag from a disabled one, which stty prints as "-iutf8".
    EXPECT_NE(settings.find(" iutf8"), std::string::npos) << settings;
    EXPECT_NE(settings.find(" icanon"), std::string::npos) << settings;
    EXPECT_NE(settings.find(" onlcr"), std::string::npos) << settings;
    child.type("hello\n");
    // The echoed result ends in CR LF because onlcr is on.
    EXPECT_TRUE(child.waitForText("got:hello\r\n"));
}

TEST(PTYDriverTest, ControlCInterruptsAndControlDEndsInput) {
    Child interrupted("sleep 30");
    // A ^C that reaches sh while it is still starting sleep can be lost; typed once sleep runs.
    ASSERT_TRUE(test::waitFor([&] { return runsChild(interrupted.spawned.process->pid(), "sleep"); }));
    // Byte 3 is ^C, the intr character, so the line discipline sends SIGINT to the foreground
    // process group.
    interrupted.type("\x03");
    ASSERT_TRUE(interrupted.waitForExit());
    // A signal death is reported as the negated signal number.
    EXPECT_EQ(interrupted.spawned.process->terminationStatus(), -SIGINT);

    Child reading("cat; echo cat-done");
    // A ^D at the start of a line gives cat end of input, so it exits and the echo runs.
    reading.type("\x04");
    EXPECT_TRUE(reading.waitForText("cat-done"));
}

TEST(PTYDriverTest, ExitCodesAndSignalDeaths) {
    Child three("exit 3");
    ASSERT_TRUE(three.waitForExit());
    EXPECT_EQ(three.spawned.process->terminationStatus(), 3);

    Child killed("kill -9 $$");
    ASSERT_TRUE(killed.waitForExit());
    // The shell kills itself with signal 9, which shows as -9.
    EXPECT_EQ(killed.spawned.process->terminationStatus(), -9);

    // A handler set after the exit runs at once.
    bool called = false;
    // The handler is registered after the exit was already seen.
    killed.spawned.process->setTerminationHandler([&](TerminalProcess&) { called = true; });
    EXPECT_TRUE(called);
    // Signalling a process that is gone is not an error.
    EXPECT_NO_THROW(
        PTYDriver::sendSignal(*killed.spawned.process, killed.spawned.masterHandle->fd(), SIGTERM));
}

TEST(PTYDriverTest, NoDescriptorAboveTwoLeaksIntoTheChild) {
    int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    // exec makes ls replace the shell, so it lists its own descriptors.
    Child child("exec ls -1 /proc/self/fd");
    ASSERT_TRUE(child.waitForExit());
    // Closed only after the child exited, so it stayed open through the spawn.
    close(leaky);
    // The wait's result is not checked; the exact comparison below reports any difference.
    test::waitFor([&] { return child.text().find("3") != std::string::npos; }, std::chrono::seconds(60));
    // ls itself holds 3 for the folder it lists.
    EXPECT_EQ(child.text(), "0\r\n1\r\n2\r\n3\r\n");
}

TEST(PTYDriverTest, EnvironmentKeepsExistingTermAndAddsMissingOnes) {
    PTYDriver bare(Environment({{"PATH", "/usr/bin:/bin"}, {"KEEP", "k"}}));
    // An empty KEEP does not override the base "k", while NEWEMPTY, missing in the base, is added
    // with an empty value.
    auto env = bare.childEnvironment({{"KEEP", ""}, {"NEWEMPTY", ""}, {"X", "1"}});
    // TERM, COLORTERM and PELKO_TERMINAL are added because the base lacks them.
    EXPECT_EQ(env["TERM"], "xterm-256color");
    EXPECT_EQ(env["COLORTERM"], "truecolor");
    EXPECT_EQ(env["PELKO_TERMINAL"], "1");
    EXPECT_EQ(env["KEEP"], "k");
    EXPECT_EQ(env.count("NEWEMPTY"), 1u);
    EXPECT_EQ(env["NEWEMPTY"], "");
    EXPECT_EQ(env["X"], "1");

    // Here the base already sets TERM and an empty COLORTERM, and carries PELKO_ZDOTDIR_RESTORED.
    PTYDriver configured(Environment({{"TERM", "dumb"}, {"COLORTERM", ""}, {"PELKO_ZDOTDIR_RESTORED", "1"}}));
    auto kept = configured.childEnvironment({});
    EXPECT_EQ(kept["TERM"], "dumb");
    // An empty COLORTERM in the base is kept, not replaced with "truecolor".
    EXPECT_EQ(kept["COLORTERM"], "");
    EXPECT_EQ(kept.count("PELKO_ZDOTDIR_RESTORED"), 0u);
}

TEST(PTYDriverTest, AShellStartedWithoutALocaleGetsUtf8AndANamedLocaleStays) {
    EXPECT_EQ(
        PTYDriver(Environment(Environment::Map{{"PATH", "/usr/bin:/bin"}})).childEnvironment({})["LANG"],
        "C.UTF-8");
    EXPECT_EQ(PTYDriver(Environment(Environment::Map{{"LANG", ""}})).childEnvironment({})["LANG"], "C.UTF-8");
    EXPECT_EQ(PTYDriver(Environment(Environment::Map{{"LANG", "de_DE.UTF-8"}})).childEnvironment({})["LANG"],
              "de_DE.UTF-8");
    // With LC_ALL or LC_CTYPE set, no LANG is added and the variable keeps its value.
    for (const char* name : {"LC_ALL", "LC_CTYPE"}) {
        auto env = PTYDriver(Environment(Environment::Map{{name, "C"}})).childEnvironment({});
        EXPECT_EQ(env.count("LANG"), 0u) << name;
        EXPECT_EQ(env[name], "C");
    }

    // As from a service or a bare session: the shell counts and edits characters, not bytes.
    PTYDriver bare(Environment({{"PATH", "/usr/bin:/bin"}, {"HOME", test::testRoot().string()}}));
    // zsh -f reads no startup files, so only the environment decides its locale.
    auto spawned = bare.spawn("/bin/zsh", {"-f"}, test::testRoot(), {}, 80, 24);
    std::mutex mutex;
    std::string output;
    spawned.masterHandle->startReading([&](std::span<const std::uint8_t> chunk) {
        std::lock_guard lock(mutex);
        output.append(chunk.begin(), chunk.end());
    });
    auto waitForText = [&](const std::string& text) {
        return test::waitFor([&] {
            std::lock_guard lock(mutex);
            return output.find(text) != std::string::npos;
        });
    };
    auto type = [&](const std::string& text) {
        // Input goes through queueInput here rather than a raw write; its result must be true.
        ASSERT_TRUE(spawned.masterHandle->queueInput(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    };
    // In a UTF-8 locale ${#x} counts characters, so the two-character string gives length-2 and
    // not its byte count.
    type("print -r -- map-$(locale charmap); x=日本; print -r -- length-${#x}\r");
    EXPECT_TRUE(waitForText("map-UTF-8")) << output;
    EXPECT_TRUE(waitForText("length-2")) << output;
    // One backspace takes the whole 日 back.
    type("print -r -- X日\x7fZ\r");
    // The leading newline matches the printed line, not the echoed command.
    EXPECT_TRUE(waitForText("\nXZ\r")) << output;
    type("exit\r");
    spawned.masterHandle->close();
}

TEST(PTYDriverTest, OversizedWindowIsClampedAndFailuresCloseEveryDescriptor) {
    PTYDriver driver;
    // 70000 columns exceed the 16-bit field and are clamped to 65535; -3 rows become 0.
    auto spawned = driver.spawn("/bin/sh", {"-c", "sleep 5"}, test::testRoot(), {}, 70000, -3);
    winsize size{};
    ASSERT_EQ(ioctl(spawned.masterHandle->fd(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_col, 65535);
    EXPECT_EQ(size.ws_row, 0);
    spawned.masterHandle->close();

    std::size_t before = openDescriptorCount();
    try {
        driver.spawn("/nonexistent/shell", {"-l"}, test::testRoot(), {}, 80, 24);
        FAIL() << "spawn succeeded";
    } catch (const PTYDriverError& error) {
        EXPECT_EQ(error.code(), PTYDriverError::Code::spawnFailed);
        // The description embeds the error code of the failed start.
        EXPECT_EQ(error.description(), "spawnFailed(code: 2)");
    }
    // The same count as before means no descriptor opened by the failing spawn stayed open.
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(PTYDriverTest, EndOfOutputIsDrainedAfterAFastExit) {
    // Writes 20480 bytes of 'x' quickly, so the shell can exit before the reader has taken them
    // all.
    Child child("head -c 20480 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(child.waitForExit());
    std::atomic<bool> finished{false};
    // The callback runs once the rest of the output is drained, after which the text must be
    // complete.
    child.spawned.masterHandle->finishReading([&] { finished = true; });
    ASSERT_TRUE(test::waitFor([&] { return finished.load(); }));
    EXPECT_EQ(child.text(), std::string(20480, 'x'));
}

}  // namespace
}  // namespace pelko
