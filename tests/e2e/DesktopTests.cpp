#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "app/WebProcessCrashRecovery.hpp"
#include "e2e/PelkoWindowFixture.hpp"
#include "e2e/XWindows.hpp"
#include "support/PrivateKeyring.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using test::PelkoWindowTest;

// Reports each page start, each configuration event and each new terminal's shell pid.
const char* const lifeScript = R"(
  log('page-start');
  window.__pelko__ = {
    dispatch: function (event) {
      if (event.type === 'app/config') log('config');
      if (event.type === 'terminal/created') log('created ' + event.payload.pid);
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
)";

// Reports each page start, each event, each new terminal's shell pid and the sessions of each snapshot.
const char* const sessionsScript = R"(
  log('page-start');
  window.__pelko__ = {
    dispatch: function (event) {
      log('event ' + event.type);
      if (event.type === 'terminal/created') log('created ' + event.payload.pid);
      if (event.type === 'terminal/snapshot') {
        event.payload.sessions.forEach(function (s) { log('session ' + s.status + ' ' + s.pid); });
      }
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
)";

class DesktopTest : public PelkoWindowTest {
  protected:
    long count(const std::string& message) const {
        auto messages = pageMessages();
        return std::count(messages.begin(), messages.end(), message);
    }

    // The pids of the processes below `root`, children of any of its threads included.
    static std::vector<pid_t> descendants(pid_t root) {
        std::vector<pid_t> found{root};
        for (std::size_t i = 0; i < found.size(); ++i) {
            std::error_code error;
            const auto tasks = "/proc/" + std::to_string(found[i]) + "/task";
            for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
                std::ifstream children(task.path() / "children");
                for (pid_t child = 0; children >> child;) found.push_back(child);
            }
        }
        found.erase(found.begin());
        return found;
    }

    static bool isWebProcess(pid_t pid) {
        const std::string commandLine = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        return commandLine.find("WebKitWebProcess") != std::string::npos;
    }

    // The web content process running below `pelko` once one shows (0 if none did).
    static pid_t webProcessOf(test::PelkoProcess& pelko) {
        pid_t webProcess = 0;
        test::waitFor(
            [&] {
                for (pid_t pid : descendants(pelko.pid())) {
                    if (isWebProcess(pid) && alive(pid)) webProcess = pid;
                }
                return webProcess != 0;
            },
            30s);
        return webProcess;
    }

    // Waits until `pelko` ends or a window of its own (a second page start) shows; its wait status
    // when it ended.
    std::optional<int> exitOrWindow(test::PelkoProcess& pelko, long pagesBefore) const {
        std::optional<int> status;
        test::waitFor(
            [&] {
                if (!status) status = pelko.waitForExit(std::chrono::milliseconds(0));
                return status || count("page-start") > pagesBefore;
            },
            60s);
        return status;
    }

    // Every entry of the data folder: a regular file's content (another's type) and its modification
    // time.
    std::map<std::string, std::pair<std::string, std::int64_t>> dataFiles() const {
        std::map<std::string, std::pair<std::string, std::int64_t>> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "data/pelko")) {
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            files[entry.path().filename().string()] = {
                S_ISREG(info.st_mode) ? test::readFile(entry.path())
                                      : "type " + std::to_string(info.st_mode >> 12),
                std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
        }
        return files;
    }

    static bool alive(pid_t pid) {
        const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    }
};

// A desktop matches a window to its launcher (and so to its name and icon) by the window's WM_CLASS
// class, which must equal the installed launcher's StartupWMClass.
TEST_F(DesktopTest, TheWindowsClassIsTheOneTheInstalledLauncherNames) {
    const std::string displayName = Environment::process().nonEmpty("DISPLAY").value_or("");
    test::XWindows windows(displayName);
    if (!windows.available()) GTEST_SKIP() << "needs an X display";

    const auto prefix = dir / "prefix";
    const auto buildFolder = test::binFolder().parent_path();
    const std::string install = "cmake --install '" + buildFolder.string() + "' --prefix '" +
                                prefix.string() + "' >'" + (dir / "install.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << test::readFile(dir / "install.txt");
    const auto launcher = prefix / "share/applications/app.pelko.Pelko.desktop";
    GKeyFile* entry = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(entry, launcher.c_str(), G_KEY_FILE_NONE, nullptr)) << launcher;
    gchar* startupClass = g_key_file_get_string(entry, "Desktop Entry", "StartupWMClass", nullptr);
    const std::string wantedClass = startupClass ? startupClass : "";
    g_free(startupClass);
    g_key_file_free(entry);
    ASSERT_FALSE(wantedClass.empty()) << "the launcher names no StartupWMClass";

    writeTestPage(R"(log('page-start');)");
    auto pelko = start({{"GDK_BACKEND", "x11"}});
    std::vector<test::XWindows::Window> topLevel;
    ASSERT_TRUE(test::waitFor(
        [&] {
            topLevel.clear();
            for (const auto& window : windows.ofProcess(pelko->pid()))
                if (window.hasWindowType) topLevel.push_back(window);
            return !topLevel.empty();
        },
        60s))
        << output();
    for (const auto& window : topLevel) {
        EXPECT_EQ(window.className, wantedClass) << "instance " << window.instance;
    }
}

TEST_F(DesktopTest, ASecondStartBringsTheFirstWindowForwardAndEnds) {
    if (!Environment::process().nonEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
    writeTestPage(lifeScript);
    auto first = start();
    ASSERT_TRUE(test::waitFor([&] { return hasMessage("page-start"); }, 60s)) << output();

    auto second = start({}, {}, "second.txt");
    auto status = second->waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the second start keeps running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::readFile(dir / "second.txt");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(count("page-start"), 1);
}

TEST_F(DesktopTest, ASecondStartHandsOverHoweverTheFolderIsSpelled) {
    if (!Environment::process().nonEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
    std::filesystem::create_directory_symlink(dir / "data", dir / "data-link");
    writeTestPage(lifeScript);
    auto first = start();
    ASSERT_TRUE(test::waitFor([&] { return hasMessage("page-start"); }, 60s)) << output();

    for (const std::string& spelling : {(dir / "data").string() + "/", (dir / "data-link").string(),
                                        (dir / "home/../data-link/").string()}) {
        auto second = start({{"XDG_DATA_HOME", spelling}}, {}, "second.txt");
        auto status = exitOrWindow(*second, 1);
        ASSERT_TRUE(status.has_value()) << spelling << ": the second start keeps running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << spelling << ": " << test::readFile(dir / "second.txt");
        EXPECT_EQ(count("page-start"), 1) << spelling;
    }
    EXPECT_TRUE(first->running());
}

// Another session (a remote desktop, a second login) has a bus of its own, where the first cannot be
// asked to come forward: the start is refused and leaves the folder as it was. A crash frees it.
TEST_F(DesktopTest, AStartThatCannotReachTheFirstIsRefusedUntilTheFirstHasEnded) {
    test::PrivateKeyring otherSession(dir / "keyring");
    ASSERT_TRUE(otherSession.ready);
    test::writeFile(dir / "data/pelko/projects.db", R"({"projects":[],"version":1})");
    writeTestPage(lifeScript);
    auto first = start();
    ASSERT_TRUE(test::waitFor([&] { return count("config") > 0; }, 60s)) << output();

    const auto before = dataFiles();
    ASSERT_TRUE(before.contains("config.json") && before.contains("projects.db"));
    const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
    for (const std::string& address : {otherSession.address, nowhere}) {
        auto second = start({{"DBUS_SESSION_BUS_ADDRESS", address}}, {}, "second.txt");
        auto status = exitOrWindow(*second, 1);
        ASSERT_TRUE(status.has_value()) << address << ": a second instance runs on the same folder";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << address;
        const std::string said = test::readFile(dir / "second.txt");
        EXPECT_NE(said.find((dir / "data/pelko").string() + " is in use by another pelko"), std::string::npos)
            << said;
        EXPECT_EQ(dataFiles(), before) << address;
    }
    EXPECT_EQ(count("page-start"), 1);

    first->signal(SIGKILL);
    ASSERT_TRUE(first->waitForExit(60s).has_value());
    auto third = start({{"DBUS_SESSION_BUS_ADDRESS", otherSession.address}}, {}, "third.txt");
    ASSERT_TRUE(test::waitFor([&] { return count("page-start") == 2; }, 60s))
        << test::readFile(dir / "third.txt");
    // It holds the folder now: a start on the first's bus is the one refused.
    auto fourth = start({}, {}, "fourth.txt");
    auto status = exitOrWindow(*fourth, 2);
    ASSERT_TRUE(status.has_value()) << "two instances run on the same folder";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << test::readFile(dir / "fourth.txt");
    EXPECT_TRUE(third->running());
}

// Fault mended: with a directory or a FIFO at "instance.lock" the first ran without a lock, and a
// second on a bus of its own ran beside it.
TEST_F(DesktopTest, WhatLiesInTheDataFolderNeverLetsASecondInstanceRun) {
    test::PrivateKeyring otherSession(dir / "keyring");
    ASSERT_TRUE(otherSession.ready);
    writeTestPage(lifeScript);
    const auto stray = dir / "data/pelko/instance.lock";
    for (const std::string kind : {"directory", "FIFO"}) {
        std::filesystem::remove_all(stray);
        if (kind == "directory")
            std::filesystem::create_directories(stray);
        else
            ASSERT_EQ(::mkfifo(stray.c_str(), 0600), 0);
        const long pages = count("page-start");
        const long configs = count("config");
        auto first = start();
        ASSERT_TRUE(test::waitFor([&] { return count("config") > configs; }, 60s)) << kind << output();

        const auto before = dataFiles();
        auto second = start({{"DBUS_SESSION_BUS_ADDRESS", otherSession.address}}, {}, "second.txt");
        auto status = exitOrWindow(*second, pages + 1);
        ASSERT_TRUE(status.has_value()) << kind << ": a second instance runs on the same folder";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
            << kind << ": " << test::readFile(dir / "second.txt");
        EXPECT_EQ(dataFiles(), before) << kind;

        first->signal(SIGTERM);
        ASSERT_TRUE(first->waitForExit(60s).has_value()) << kind;
    }
}

TEST_F(DesktopTest, SigtermEndsTheSessionsAndTheProcessWithStatusZero) {
    saveWithZshSession();
    writeTestPage(lifeScript);
    auto pelko = start();
    std::string created;
    ASSERT_TRUE(test::waitFor(
        [&] {
            for (const auto& message : pageMessages()) {
                if (message.rfind("created ", 0) == 0) created = message.substr(8);
            }
            return !created.empty();
        },
        60s))
        << output();
    const pid_t shell = std::stoi(created);
    ASSERT_TRUE(alive(shell));

    pelko->signal(SIGTERM);
    auto status = pelko->waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output();
    EXPECT_TRUE(test::waitFor([&] { return !alive(shell); }, 30s)) << "the shell outlived the application";
}

TEST_F(DesktopTest, ACrashedPageIsLoadedAgainAtMostThreeTimesAMinute) {
    writeTestPage(lifeScript);
    auto pelko = start();
    std::chrono::steady_clock::time_point firstCrash;
    for (long starts = 1; starts <= 4; ++starts) {
        ASSERT_TRUE(test::waitFor([&] { return count("page-start") == starts; }, 60s))
            << "page start " << starts << "\n"
            << output();
        const pid_t webProcess = webProcessOf(*pelko);
        ASSERT_NE(webProcess, 0);
        if (starts == 1) firstCrash = std::chrono::steady_clock::now();
        ::kill(webProcess, SIGKILL);
        if (starts == 4) break;
    }
    // A machine so loaded that four page loads took most of the minute may see the first reload leave
    // the minute before the application hears of the fourth crash, and then reloading is right.
    const auto crashes = std::chrono::steady_clock::now() - firstCrash;
    if (crashes > WebProcessCrashRecovery::window * 3 / 4) {
        GTEST_SKIP() << "the fourth crash came "
                     << std::chrono::duration_cast<std::chrono::seconds>(crashes).count()
                     << " s after the first, too near the minute in which reloads are counted";
    }
    // The fourth crash within the minute is logged and not reloaded; the application stays.
    EXPECT_TRUE(test::waitFor([&] { return output().find("not reloading") != std::string::npos; }, 30s))
        << output();
    EXPECT_EQ(count("page-start"), 4);
    EXPECT_TRUE(pelko->running());
}

// Fault mended: the page loaded again after its web content process ended was sent only the
// configuration, whose sessions say "pending", so its terminals looked as if they had never started.
TEST_F(DesktopTest, APageLoadedAgainAfterACrashLearnsThatItsShellRuns) {
    saveWithZshSession();
    writeTestPage(sessionsScript);
    auto pelko = start();
    std::string shell;
    ASSERT_TRUE(test::waitFor(
        [&] {
            for (const auto& message : pageMessages()) {
                if (message.rfind("created ", 0) == 0) shell = message.substr(8);
            }
            return !shell.empty() && count("session ready " + shell) > 0;
        },
        60s))
        << output();
    const pid_t webProcess = webProcessOf(*pelko);
    ASSERT_NE(webProcess, 0);
    ::kill(webProcess, SIGKILL);

    // What the second page hears, from its start on.
    const auto secondPage = [&] {
        auto messages = pageMessages();
        auto start = std::find(messages.begin(), messages.end(), "page-start");
        if (start != messages.end()) start = std::find(start + 1, messages.end(), "page-start");
        return std::vector<std::string>(start, messages.end());
    };
    const auto heard = [&](const std::vector<std::string>& messages, const std::string& message) {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    };
    // The sign-in status comes when the keyring answers, which may be after the sessions.
    ASSERT_TRUE(test::waitFor(
        [&] {
            const auto messages = secondPage();
            return heard(messages, "session ready " + shell) && heard(messages, "event github/oauth/status");
        },
        60s))
        << output();
    const auto messages = secondPage();
    // As a first page hears it: the configuration, the project shown and its tabs, then the sessions.
    std::vector<std::string> order;
    for (const auto& message : messages) {
        for (const char* type : {"event app/config", "event project/activate", "event previewTab:hydrate",
                                 "event terminal/snapshot"}) {
            if (message == type && std::find(order.begin(), order.end(), message) == order.end())
                order.push_back(message);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"event app/config", "event project/activate",
                                               "event previewTab:hydrate", "event terminal/snapshot"}));
    // The same shell: nothing was started again.
    EXPECT_FALSE(std::any_of(messages.begin(), messages.end(),
                             [](const std::string& message) { return message.rfind("created ", 0) == 0; }));
    EXPECT_TRUE(alive(std::stoi(shell)));
    EXPECT_TRUE(pelko->running());
}

// Reports each page start, each terminal snapshot, and each whole line of terminal output.
const char* const linesScript = R"(
  log('page-start');
  let text = '';
  window.__pelko__ = {
    dispatch: function (event) {
      if (event.type === 'terminal/snapshot') log('snapshot');
      if (event.type !== 'terminal/output') return;
      text += atob(event.payload.chunk);
      const lines = text.split('\n');
      text = lines.pop();
      lines.forEach(function (line) { log('line ' + line.replace('\r', '')); });
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
)";

// Fault mended: between the end of the web content process and the start of the new page's load, the
// dead page still counted as ready, and the output sent to it then (about half a second of it) was lost.
// A shell numbers a line every 50 ms; the web process is killed twice. Each page loaded anew hears, after
// its snapshot, every line from the one after the last the page before it showed (or from one it may
// have been given again), without a gap.
TEST_F(DesktopTest, OutputWrittenAsThePageEndsReachesThePageLoadedAnew) {
    const auto script = dir / "home/count.sh";
    test::writeFile(script, "#!/bin/sh\ni=0\nwhile :; do i=$((i + 1)); echo \"L$i\"; sleep 0.05; done\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    config.cliSessions = {{Uuid::random(), "count", (dir / "home").string(), script.string(), std::nullopt}};
    config.enabledFeatures = {AppConfig::Feature::terminalV2};
    saveConfig();
    writeTestPage(linesScript);
    auto pelko = start();

    // What each page heard, by page: the numbers of its lines, and whether they came after a snapshot.
    struct Page {
        std::vector<long> lines;
        std::vector<long> afterSnapshot;
    };
    const auto pages = [&] {
        std::vector<Page> found;
        bool snapshot = false;
        for (const auto& message : pageMessages()) {
            if (message == "page-start") {
                found.emplace_back();
                snapshot = false;
            } else if (message == "snapshot") {
                snapshot = true;
            } else if (message.starts_with("line L") && !found.empty()) {
                const long number = std::stol(message.substr(6));
                found.back().lines.push_back(number);
                if (snapshot) found.back().afterSnapshot.push_back(number);
            }
        }
        return found;
    };
    for (std::size_t page = 1; page <= 3; ++page) {
        // Ten lines shown since this page's snapshot, so the page is live when its process is killed.
        ASSERT_TRUE(test::waitFor(
            [&] {
                const auto found = pages();
                return found.size() == page && found.back().afterSnapshot.size() >= 10;
            },
            60s))
            << "page " << page << "\n"
            << output() << test::readFile(logFile());
        if (page == 3) break;
        const pid_t webProcess = webProcessOf(*pelko);
        ASSERT_NE(webProcess, 0);
        ::kill(webProcess, SIGKILL);
    }
    const auto found = pages();
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t page = 1; page < found.size(); ++page) {
        const auto& before = found[page - 1].lines;
        const auto& heard = found[page].lines;
        ASSERT_FALSE(before.empty());
        // All of the new page's lines came after its snapshot: none is lost to a page that knows no
        // terminal yet.
        EXPECT_EQ(heard, found[page].afterSnapshot) << "page " << page + 1;
        ASSERT_FALSE(heard.empty());
        // No gap. Output the dead page ran without WebKit confirming it before the kill (a window that
        // grows on a loaded machine) is given to the new page again, so it may start earlier.
        EXPECT_LE(heard.front(), before.back() + 1) << "page " << page + 1 << "\n"
                                                    << test::readFile(logFile());
        for (std::size_t i = 1; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], heard[i - 1] + 1) << "page " << page + 1 << " line " << i;
    }
    EXPECT_TRUE(pelko->running());
}

}  // namespace
}  // namespace pelko
