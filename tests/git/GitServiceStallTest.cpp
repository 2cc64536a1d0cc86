// A remote that accepts and then says nothing: the run ends at the silence limit as a failed fetch,
// and another project's requests are answered while it stalls (a barrier waits for it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "git/GitTestSupport.hpp"
#include "git/ProcessGitProcessRunner.hpp"
#include "support/LoopbackListener.hpp"
#include "support/TestInChild.hpp"

namespace pelko {
namespace {

using test::GitRepo;

TEST(GitServiceStallTest, AStalledFetchFailsAtTheLimitAndNeverHoldsUpAnotherProject) {
    test::GitServiceHarness h;
    // Accepts connections (the backlog) and never reads or answers.
    auto silent = test::listenOnLoopback(16);
    GitService::Options options;
    options.environment = test::isolatedGitEnvironment();
    options.networkSilenceLimit = std::chrono::seconds(2);
    h.service = std::make_shared<GitService>(h.projects, h.auth, h.broker,
                                             std::make_shared<ProcessGitProcessRunner>(), nullptr, options);
    h.service->setEventSink(h.sink);

    GitRepo stalled{h.dir / "stalled"};
    stalled.git({"init", "-q"});
    stalled.commit("first", "a.txt", "a\n");
    stalled.git({"remote", "add", "origin", "http://127.0.0.1:" + std::to_string(silent.port) + "/x.git"});
    GitRepo other{h.dir / "other"};
    other.git({"init", "-q"});
    other.commit("first", "b.txt", "b\n");
    Uuid stalledId = h.projects->add(stalled.path());
    Uuid otherId = h.projects->add(other.path());

    h.service->refreshStatus(otherId);
    ASSERT_TRUE(h.sink->waitForType("git/status"));
    h.sink->clear();
    h.service->fetch(stalledId);
    // A barrier waits for the stalled fetch; the other project's next request does not wait for either.
    h.service->reachRefreshBarrier(otherId, "b");
    h.service->refreshStatus(otherId);
    ASSERT_TRUE(h.sink->waitForType("git/status"));
    // The other project was answered while the fetch still hung.
    EXPECT_EQ(h.sink->types(), std::vector<std::string>{"git/status"});
    EXPECT_EQ(h.sink->payloads("git/status")[0]["projectId"], otherId.string());

    ASSERT_TRUE(h.sink->waitForType("git/refresh/barrier"));
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/status", "git/result", "git/refresh/barrier"}));
    auto result = h.sink->payloads("git/result")[0];
    EXPECT_EQ(result["success"], false);
    ::close(silent.fd);
}

// A service over real git whose push, pull and fetch end after `silence` without a word from the remote.
std::shared_ptr<GitService> serviceWithSilenceLimit(test::GitServiceHarness& h,
                                                    std::chrono::milliseconds silence,
                                                    const Environment::Map& extra = {}) {
    GitService::Options options;
    options.environment = test::isolatedGitEnvironment();
    for (const auto& [key, value] : extra) options.environment[key] = value;
    options.networkSilenceLimit = silence;
    auto service = std::make_shared<GitService>(
        h.projects, h.auth, h.broker, std::make_shared<ProcessGitProcessRunner>(), nullptr, options);
    service->setEventSink(h.sink);
    return service;
}

// A pre-push hook that works quietly for longer than the silence limit (a test suite, a type check) is
// waited for, as plain git waits, and the push lands.
TEST(GitServiceStallTest, AQuietPrePushHookIsWaitedForAndThePushLands) {
    test::GitServiceHarness h;
    h.service = serviceWithSilenceLimit(h, std::chrono::seconds(2));
    GitRepo origin{h.dir / "origin.git"};
    origin.git({"init", "-q", "--bare"});
    GitRepo work{h.dir / "work"};
    GitRepo(h.dir.path()).git({"clone", "-q", origin.path().string(), work.path().string()});
    work.commit("first");
    work.git({"push", "-q", "-u", "origin", "main"});
    std::string pushed = work.commit("second");
    auto ran = h.dir / "hook ran";
    test::writeFile(work / ".git/hooks/pre-push",
                    "#!/bin/sh\ncat > /dev/null\nsleep 6\ntouch '" + ran.string() + "'\n");
    ASSERT_EQ(::chmod((work / ".git/hooks/pre-push").c_str(), 0755), 0);

    h.service->push(h.projects->add(work.path()));
    ASSERT_TRUE(h.sink->waitForType("git/result"));
    auto result = h.sink->payloads("git/result")[0];
    EXPECT_EQ(result["success"], true) << result["message"];
    EXPECT_TRUE(std::filesystem::exists(ran));
    EXPECT_EQ(origin.revList({"-1", "main"}), std::vector<std::string>{pushed});
    h.settle();

    // A user who sends git's events to a file of their own keeps them there; the hook's time then counts.
    auto events = h.dir / "events.json";
    test::writeFile(h.dir / "gitconfig", test::readFile(test::isolatedGitEnvironment()["GIT_CONFIG_GLOBAL"]) +
                                             "[trace2]\n\teventTarget = " + events.string() + "\n");
    h.service = serviceWithSilenceLimit(h, std::chrono::seconds(2),
                                        {{"GIT_CONFIG_GLOBAL", (h.dir / "gitconfig").string()}});
    work.commit("third");
    h.sink->clear();
    h.service->push(h.projects->add(work.path()));
    ASSERT_TRUE(h.sink->waitForType("git/result"));
    result = h.sink->payloads("git/result")[0];
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result["message"].get<std::string>().find("no answer from the remote 'origin'"),
              std::string::npos)
        << result["message"];
    EXPECT_NE(test::readFile(events).find(R"("child_class":"hook")"), std::string::npos);
    h.settle();
}

// A remote that accepts the connection and then says nothing is still ended at the silence limit, and
// the message names it: over git's own protocol, which has no limit of its own, and over HTTP where the
// user turned git's own low-speed limit off. A stricter limit of the user's own is theirs to keep.
TEST(GitServiceStallTest, ASilentRemoteIsEndedAndNamedAndTheUsersOwnLimitsStay) {
    test::GitServiceHarness h;
    h.service = serviceWithSilenceLimit(h, std::chrono::seconds(4));
    auto silent = test::listenOnLoopback(16);
    const std::string port = std::to_string(silent.port);
    struct Case {
        std::string scheme;
        std::vector<std::pair<std::string, std::string>> lowSpeed;  // the user's git configuration
        std::string said;
    };
    const std::vector<Case> cases{
        {"git", {}, "no answer from the remote 'upstream' for 4 s"},
        {"http", {{"http.lowSpeedLimit", "0"}}, "no answer from the remote 'upstream' for 4 s"},
        {"http", {{"http.lowSpeedLimit", "1"}, {"http.lowSpeedTime", "1"}}, "Operation too slow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        GitRepo repo{h.dir / (c.scheme + std::to_string(c.lowSpeed.size()) + c.said.substr(0, 1))};
        repo.git({"init", "-q"});
        repo.commit("first");
        repo.git({"remote", "add", "upstream", c.scheme + "://127.0.0.1:" + port + "/x.git"});
        for (const auto& [key, value] : c.lowSpeed) repo.git({"config", key, value});
        h.sink->clear();
        h.service->fetch(h.projects->add(repo.path()));
        ASSERT_TRUE(h.sink->waitForType("git/result"));
        auto result = h.sink->payloads("git/result")[0];
        EXPECT_EQ(result["success"], false);
        EXPECT_NE(result["message"].get<std::string>().find(c.said), std::string::npos) << result["message"];
    }
    ::close(silent.fd);
}

// For the runner's own tests: a repository with one commit, its remote "origin" a bare repository
// beside it, and the limits of a push whose hooks are not silence.
struct PushRig {
    PushRig() {
        origin.git({"init", "-q", "--bare"});
        work.git({"init", "-q"});
        work.commit("first");
        work.git({"remote", "add", "origin", origin.path().string()});
        limits.silence = std::chrono::seconds(1);
        limits.hooksAreNotSilence = true;
        limits.remote = "origin";
    }
    // Makes `script` the executable hook `name` of `repo`.
    static void hook(const GitRepo& repo, const std::string& name, const std::string& script) {
        test::writeFile(repo / (".git/hooks/" + name), script);
        ASSERT_EQ(::chmod((repo / (".git/hooks/" + name)).c_str(), 0755), 0);
    }

    test::TempDir dir;
    GitRepo origin{dir / "origin.git"};
    GitRepo work{dir / "work"};
    GitProcessLimits limits;
};

// The runner leaves a hook's time out of the silence only where git's events say a hook runs; a user
// who sends those events to a file of their own keeps them there, and the hook's time counts.
TEST(GitProcessLimitsTest, OnlyAHookThatGitSaysIsRunningIsNotSilence) {
    PushRig rig;
    auto& [dir, origin, work, limits] = rig;
    ASSERT_NO_FATAL_FAILURE(PushRig::hook(work, "pre-push", "#!/bin/sh\ncat > /dev/null\nsleep 4\n"));
    ProcessGitProcessRunner runner;
    const std::vector<std::string> push{"git", "push", "-q", "origin", "main"};

    auto environment = test::isolatedGitEnvironment();
    auto traced = dir / "events.json";
    environment["GIT_TRACE2_EVENT"] = traced.string();
    auto counted = runner.runWithin(push, work.path(), environment, limits);
    EXPECT_EQ(counted.status, 128 + 9);
    EXPECT_TRUE(counted.stderr.ends_with("fatal: no answer from the remote 'origin' for 1 s"))
        << counted.stderr;
    EXPECT_NE(test::readFile(traced).find(R"("child_class":"hook")"), std::string::npos);

    auto waited = runner.runWithin(push, work.path(), test::isolatedGitEnvironment(), limits);
    EXPECT_EQ(waited.status, 0) << waited.stderr;
    EXPECT_EQ(origin.revList({"main"}), work.revList());
}

// A hook keeps its own descriptors: git's events come to a socket of ours, never a descriptor of the
// child's, so the git commands a hook runs write nothing to a descriptor 3 the hook opened. Those
// commands report to the socket too, and the hook is still waited for. The socket's private folder goes
// with the run.
TEST(GitProcessLimitsTest, AHooksOwnDescriptorsAreLeftAloneAndItsGitsDoNotEndTheWatch) {
    PushRig rig;
    auto& [dir, origin, work, limits] = rig;
    auto seen = dir / "seen";
    std::filesystem::create_directories(seen);
    ASSERT_NO_FATAL_FAILURE(PushRig::hook(work, "pre-push", "#!/bin/sh\nseen='" + seen.string() + "'\n" + R"(
cat > /dev/null
printf %s "$GIT_TRACE2_EVENT" > "$seen/target"
folder=${GIT_TRACE2_EVENT#af_unix:dgram:}
stat -c %a "${folder%/*}" > "$seen/mode"
exec 3> "$seen/log"
git rev-parse HEAD > /dev/null
git status > /dev/null
exec 3>&-
sleep 3
)"));
    auto runtime = dir / "runtime";
    std::filesystem::create_directories(runtime);
    auto environment = test::isolatedGitEnvironment();
    environment["XDG_RUNTIME_DIR"] = runtime.string();

    ProcessGitProcessRunner runner;
    // The socket is ours alone: the child gets no descriptor but the standard three.
    auto listed = runner.runWithin({"sh", "-c", "ls /proc/$$/fd; echo \"$GIT_TRACE2_EVENT\""}, work.path(),
                                   environment, limits);
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(listed.stdout.starts_with("0\n1\n2\naf_unix:dgram:/")) << listed.stdout;

    auto pushed = runner.runWithin({"git", "push", "-q", "origin", "main"}, work.path(), environment, limits);
    EXPECT_EQ(pushed.status, 0) << pushed.stderr;
    EXPECT_EQ(origin.revList({"main"}), work.revList());
    EXPECT_TRUE(test::readFile(seen / "log").empty());
    std::string target = test::readFile(seen / "target");
    const std::string expected = "af_unix:dgram:" + runtime.string() + "/pelko-git-trace.";
    EXPECT_TRUE(target.starts_with(expected)) << target;
    EXPECT_EQ(test::readFile(seen / "mode"), "700\n");
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

// A git that a hook runs and that is killed while its own hook runs never reports that hook's end; the
// end of the hook that ran it ends its watch too, and a remote that then stalls is still ended.
TEST(GitProcessLimitsTest, AHookWhoseGitWasKilledInItsOwnHookLeavesNoHookRunning) {
    PushRig rig;
    auto& [dir, origin, work, limits] = rig;
    GitRepo side{dir / "side"};
    side.git({"init", "-q"});
    auto killed = dir / "killed";
    ASSERT_NO_FATAL_FAILURE(
        PushRig::hook(side, "pre-commit", "#!/bin/sh\ntouch '" + killed.string() + "'\nkill -KILL $PPID\n"));
    ASSERT_NO_FATAL_FAILURE(
        PushRig::hook(work, "pre-push",
                      "#!/bin/sh\ncat > /dev/null\nunset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n"
                      "git -C '" +
                          side.path().string() + "' commit -q --allow-empty -m nested\nexit 0\n"));
    // A receiving end that lists the refs and then says nothing more.
    auto stalling = dir / "stalling receive-pack";
    test::writeFile(stalling, "#!/bin/sh\ngit receive-pack --advertise-refs \"$1\"\nexec sleep 600\n");
    ASSERT_EQ(::chmod(stalling.c_str(), 0755), 0);
    limits.silence = std::chrono::seconds(2);
    limits.overall = std::chrono::seconds(90);

    auto pushed = ProcessGitProcessRunner().runWithin(
        {"git", "push", "-q", "--receive-pack='" + stalling.string() + "'", origin.path().string(), "main"},
        work.path(), test::isolatedGitEnvironment(), limits);
    EXPECT_TRUE(std::filesystem::exists(killed));
    EXPECT_EQ(pushed.status, 128 + 9);
    EXPECT_TRUE(pushed.stderr.ends_with("fatal: no answer from the remote 'origin' for 2 s"))
        << pushed.stderr;
}

// A process killed while a push's quiet hook runs leaves its trace socket's folder behind; the next start
// removes it. While the run lives, in another process, a start leaves its folder alone.
TEST(GitProcessLimitsTest, AFolderAKilledRunLeftIsRemovedAtTheNextStart) {
    constexpr const char* childVariable = "PELKO_TEST_KILLED_RUN";
    if (const char* rig = std::getenv(childVariable)) {
        const std::filesystem::path dir = rig;
        test::writeFile(dir / "pid.tmp", std::to_string(::getpid()));
        std::filesystem::rename(dir / "pid.tmp", dir / "pid");
        auto environment = test::isolatedGitEnvironment();
        environment["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
        GitProcessLimits limits;
        limits.silence = std::chrono::seconds(1);
        limits.hooksAreNotSilence = true;
        ProcessGitProcessRunner().runWithin({"git", "push", "-q", "origin", "main"}, dir / "work",
                                            environment, limits);
        return;
    }
    PushRig rig;
    auto& [dir, origin, work, limits] = rig;
    const auto started = dir / "started";
    const auto release = dir / "release";
    ASSERT_NO_FATAL_FAILURE(PushRig::hook(work, "pre-push",
                                          "#!/bin/sh\ncat > /dev/null\necho $PPID > '" + started.string() +
                                              ".tmp'\nmv '" + started.string() + ".tmp' '" +
                                              started.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                                              "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"));
    const auto runtime = dir / "runtime";
    std::filesystem::create_directories(runtime);
    auto environment = test::isolatedGitEnvironment();
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    auto until = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return condition();
    };
    auto folders = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(runtime))
            names.push_back(entry.path().filename().string());
        return names;
    };

    std::optional<int> ended;
    std::thread child([&] {
        ended = test::runTestInChild(
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + std::string(".") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name(),
            test::processEnvironmentWith({{childVariable, dir.path().string()}}), std::chrono::seconds(120));
    });
    // A test that fails early still waits for its child, which ends at its bound.
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{child};
    ASSERT_TRUE(
        until([&] { return std::filesystem::exists(started) && std::filesystem::exists(dir / "pid"); }));
    ASSERT_EQ(folders().size(), 1u);
    EXPECT_TRUE(folders()[0].starts_with("pelko-git-trace.")) << folders()[0];
    ProcessGitProcessRunner::sweepLeftFolders(environment);
    EXPECT_EQ(folders().size(), 1u);

    ::kill(std::stoi(test::readFile(dir / "pid")), SIGKILL);
    child.join();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFSIGNALED(*ended));
    EXPECT_EQ(folders().size(), 1u);
    ProcessGitProcessRunner::sweepLeftFolders(environment);
    EXPECT_TRUE(folders().empty());

    // The push the killed process started goes on without it, as it would from a closed terminal.
    std::string push = test::readFile(started);
    push = push.substr(0, push.find('\n'));
    test::writeFile(release, "");
    EXPECT_TRUE(until([&] { return test::processEnded(push); }));
    EXPECT_EQ(origin.revList({"main"}), work.revList());
}

// Script lines that start a job in the background, left holding the outputs: it writes its process id to
// `pidFile`, then waits for `release` (a minute at most, so none outlives the test). The script goes on
// once the id is written.
std::string backgroundJob(const std::filesystem::path& pidFile, const std::filesystem::path& release) {
    const std::string pid = "'" + pidFile.string() + "'";
    return "sh -c \"echo \\$\\$ > " + pid + ".tmp; mv " + pid + ".tmp " + pid + "; i=0; while [ ! -e '" +
           release.string() + "' ] && [ \\$i -lt 600 ]; do sleep 0.1; i=\\$((i+1)); done\" &\n" +
           "while [ ! -e " + pid + " ]; do sleep 0.05; done\n";
}

// Plain git in a terminal ends when its work is done, whatever its hooks left running in the background:
// so does a run, with everything the child wrote, and the job is neither waited for nor ended. A commit
// whose post-commit hook leaves one is answered at once.
TEST(GitProcessLimitsTest, AJobAHookLeftInTheBackgroundIsNeitherWaitedForNorEnded) {
    PushRig rig;
    auto& [dir, origin, work, limits] = rig;
    auto release = dir / "release";
    auto job = dir / "job";
    auto jobRunning = [&] {
        std::string pid = test::readFile(job);
        return !test::processEnded(pid.substr(0, pid.size() - 1));
    };
    ProcessGitProcessRunner runner;
    // More than a pipe holds on each output, part of it still unread when the child ends.
    auto written = runner.runWithin({"sh", "-c", backgroundJob(job, release) + "seq 200000; seq 100000 >&2"},
                                    dir.path(), test::isolatedGitEnvironment(), limits);
    EXPECT_TRUE(jobRunning());
    EXPECT_EQ(written.status, 0) << written.stderr;
    EXPECT_EQ(written.stdout, runner.run({"seq", "200000"}, dir.path(), {}).stdout);
    EXPECT_TRUE(written.stderr.ends_with("\n99999\n100000\n"));
    test::writeFile(release, "");

    test::GitServiceHarness h;
    std::filesystem::remove(release);
    std::filesystem::remove(job);
    ASSERT_NO_FATAL_FAILURE(PushRig::hook(work, "post-commit", "#!/bin/sh\n" + backgroundJob(job, release)));
    work.write("file.txt", "changed\n");
    const auto start = std::chrono::steady_clock::now();
    h.service->commit(h.projects->add(work.path()), "changed");
    ASSERT_TRUE(h.sink->waitForType("git/result"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(h.sink->payloads("git/result")[0]["success"], true);
    EXPECT_TRUE(jobRunning());
    test::writeFile(release, "");
    h.settle();
    EXPECT_EQ(work.git({"status", "--porcelain"}), "");
}

TEST(GitProcessLimitsTest, AChildThatOutlivesItsLimitIsEndedWithItsGroup) {
    ProcessGitProcessRunner runner;
    test::TempDir dir;
    struct Case {
        const char* script;
        GitProcessLimits limits;
        const char* text;
    };
    using std::chrono::milliseconds;
    std::vector<Case> cases = {
        // Silent from the start; the grandchild keeps the pipes open unless the group goes too.
        {"sleep 600 & wait", {milliseconds(1000), milliseconds(0)}, "no answer from the remote for 1 s"},
        // Talks all the time, but for longer than allowed.
        {"while :; do echo tick; sleep 0.05; done",
         {milliseconds(0), milliseconds(1000)},
         "did not finish within 1 s"},
    };
    GitProcessLimits talkative;
    talkative.maxStdout = 100'000;
    // Says more than allowed without end; reading stops at the limit.
    cases.push_back({"sleep 600 & yes", talkative, "standard output over 100000 bytes"});
    for (const auto& c : cases) {
        auto result =
            runner.runWithin({"sh", "-c", c.script}, dir.path(), Environment::process().all(), c.limits);
        EXPECT_EQ(result.status, 128 + 9) << c.script;
        EXPECT_TRUE(result.stderr.ends_with(std::string("fatal: ") + c.text)) << result.stderr;
        EXPECT_EQ(result.stdoutOverLimit, c.limits.maxStdout > 0) << c.script;
        if (c.limits.maxStdout > 0) {
            EXPECT_EQ(result.stdout.size(), c.limits.maxStdout);
        }
    }
    // Within its limits a run is untouched.
    auto quick = runner.runWithin({"sh", "-c", "echo done"}, dir.path(), Environment::process().all(),
                                  {milliseconds(60'000), milliseconds(60'000)});
    EXPECT_EQ(quick.status, 0);
    EXPECT_EQ(quick.stdout, "done\n");
}

}  // namespace
}  // namespace pelko
