// Where the GitHub token goes when a repository's configuration is hostile: real repositories, one
// loopback smart-HTTP server standing in for GitHub and one for another host, which logs every
// request's headers. The other host must never see the token, whatever the repository says, and
// nothing of ours may be stored by git.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "git/GitHttpBackend.hpp"
#include "git/GitTestSupport.hpp"

namespace pelko {
namespace {

using test::GitRepo;

constexpr const char* goodToken = "gho_good";

std::optional<std::string> contentsOf(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    return test::readFile(path);
}

// One case's world: the two servers, their bare repositories, a home folder with its own git
// configuration, and a clone of GitHub's repository to work in.
struct Scene {
    test::TempDir dir;
    test::RoutedHttpServer gitHub;
    test::RoutedHttpServer other;
    std::filesystem::path home = dir / "home";
    std::filesystem::path globalConfig = home / ".gitconfig";
    GitRepo work{dir / "work"};

    Scene() {
        GitRepo seed;
        seed.commit("first");
        for (const char* bare : {"github/octo/repo.git", "other/other/repo.git", "other/lib.git"}) {
            seed.git({"clone", "-q", "--bare", seed.path().string(), (dir / bare).string()});
        }
        gitHub.fallback([this](const test::HttpExchangeRequest& request) {
            if (request.header("authorization") != test::basicToken(goodToken)) return test::basicChallenge();
            return test::serveWithGitHttpBackend(request, dir / "github");
        });
        other.fallback([this](const test::HttpExchangeRequest& request) {
            if (request.header("authorization").empty()) return test::basicChallenge();
            return test::serveWithGitHttpBackend(request, dir / "other");
        });
        test::writeFile(globalConfig, test::readFile(test::isolatedGitEnvironment().at("GIT_CONFIG_GLOBAL")));
        work.git({"clone", "-q", (dir / "github/octo/repo.git").string(), "."});
        work.git({"remote", "set-url", "origin", gitHubURL()});
        work.commit("local");
    }

    std::string gitHubURL() const { return gitHub.url("/octo/repo.git"); }
    std::string otherURL(const std::string& path = "/other/repo.git") const { return other.url(path); }
    void userConfig(const std::string& key, const std::string& value) const {
        work.git({"config", "--file", globalConfig.string(), key, value});
    }
    Environment::Map environment() const {
        return {{"HOME", home.string()},
                {"GIT_CONFIG_GLOBAL", globalConfig.string()},
                {"GIT_ASKPASS", "/bin/false"}};
    }
    bool gitHubGotTheToken() const {
        for (const auto& request : gitHub.requests()) {
            if (request.header("authorization") == test::basicToken(goodToken)) return true;
        }
        return false;
    }
};

struct Row {
    const char* name;
    const char* operation;  // push, pull or fetch
    std::function<void(Scene&)> arrange;
    // The run authenticates at GitHub and succeeds.
    bool succeedsAtGitHub = false;
    // GitHub's address is https on the loopback server's port, so its http address is not GitHub's.
    bool gitHubIsHTTPS = false;
    // The stored token, which GitHub refuses unless it is the good one; a refresh stores the good one
    // while git runs.
    std::string storedToken = goodToken;
    bool refreshedWhileGitRuns = false;
};

TEST(GitServiceTokenScopeTest, TheTokenReachesGitHubAloneWhateverTheRepositorySays) {
    const Row rows[] = {
        {"GitHub alone", "push", [](Scene&) {}, true},
        {"a push URL on another host", "push",
         [](Scene& s) {
             s.work.git({"config", "remote.origin.pushurl", s.otherURL()});
         }},
        {"insteadOf leading to another host", "fetch",
         [](Scene& s) {
             s.work.git({"config", "url." + s.otherURL("/other/") + ".insteadOf", s.gitHub.url("/octo/")});
         }},
        {"two url lines, git using the first, another host's", "fetch",
         [](Scene& s) {
             s.work.git({"remote", "set-url", "origin", s.otherURL()});
             s.work.git({"config", "--add", "remote.origin.url", s.gitHubURL()});
         }},
        {"the branch's remote on another host", "pull",
         [](Scene& s) {
             s.work.git({"remote", "add", "other", s.otherURL()});
             s.work.git({"config", "branch.main.remote", "other"});
         }},
        {"the push default on another host", "push",
         [](Scene& s) {
             s.work.git({"remote", "add", "other", s.otherURL()});
             s.work.git({"config", "remote.pushDefault", "other"});
         }},
        {"an included push URL on another host", "push",
         [](Scene& s) {
             test::writeFile(s.dir / "included", "[remote \"origin\"]\n\tpushurl = " + s.otherURL() + "\n");
             s.work.git({"config", "include.path", (s.dir / "included").string()});
         }},
        {"a submodule on another host during a pull", "pull",
         [](Scene& s) {
             s.work.git({"submodule", "add", "-q", (s.dir / "other/lib.git").string(), "lib"});
             s.work.commitAll("lib");
             s.work.git({"config", "submodule.lib.url", s.otherURL("/lib.git")});
             s.work.git({"-C", "lib", "remote", "set-url", "origin", s.otherURL("/lib.git")});
             s.work.git({"config", "submodule.recurse", "true"});
         },
         true},
        {"GitHub's host over http through the repository's proxy", "fetch",
         [](Scene& s) {
             s.work.git({"config", "http.proxy", s.other.base()});
         },
         false, true},
        {"the repository turning certificate checks off", "fetch",
         [](Scene& s) {
             s.work.git({"config", "http.sslVerify", "false"});
         }},
        {"the repository's own authorities for GitHub", "fetch",
         [](Scene& s) {
             test::writeFile(s.dir / "authority.pem", "");
             s.work.git({"config", "include.path", (s.dir / "included").string()});
             test::writeFile(s.dir / "included", "[http \"" + s.gitHubURL() + "\"]\n\tsslCAInfo = " +
                                                     (s.dir / "authority.pem").string() + "\n");
         }},
        {"the repository's credential helper", "fetch",
         [](Scene& s) {
             s.work.git({"config", "credential.helper",
                         "!f() { cat >> '" + (s.dir / "helper.log").string() + "'; }; f"});
         },
         true},
        {"the user's store helper", "fetch", [](Scene& s) { s.userConfig("credential.helper", "store"); },
         true},
        {"a stale credential in the user's helper", "fetch",
         [](Scene& s) {
             s.userConfig("credential.helper", "store");
             test::writeFile(s.home / ".git-credentials",
                             "http://x-access-token:gho_stale@127.0.0.1:" +
                                 s.gitHub.base().substr(s.gitHub.base().rfind(':') + 1) + "\n");
         },
         true},
        {"a stale header of the repository's own", "fetch",
         [](Scene& s) {
             s.work.git({"config", "http.extraHeader", "Authorization: " + test::basicToken("gho_stale")});
         }},
        {"a token refreshed while git ran", "fetch", [](Scene&) {}, false, false, "gho_old", true},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        row.arrange(scene);
        std::string base = scene.gitHub.base();
        if (row.gitHubIsHTTPS) base.replace(0, 4, "https");
        test::GitServiceHarness h{base, scene.environment()};
        auto credentialsBefore = contentsOf(scene.home / ".git-credentials");
        h.auth->store(test::tokenRecord(row.storedToken));
        // Loads: the sign-in check, the run, then the check after GitHub's refusal.
        if (row.refreshedWhileGitRuns) h.auth->replaceOnLoad(3, test::tokenRecord(goodToken));
        Uuid id = h.projects->add(scene.work.path());

        std::string operation = row.operation;
        if (operation == "push") h.service->push(id);
        if (operation == "pull") h.service->pull(id);
        if (operation == "fetch") h.service->fetch(id);
        ASSERT_TRUE(h.sink->waitForType("git/result"));
        h.settle();

        auto result = h.sink->payloads("git/result").at(0);
        EXPECT_EQ(result["success"], row.succeedsAtGitHub) << result.dump();
        EXPECT_EQ(scene.gitHubGotTheToken(), row.succeedsAtGitHub);
        for (const auto& request : scene.other.requests()) {
            EXPECT_FALSE(test::carries(request, row.storedToken)) << request.method << " " << request.path;
            EXPECT_FALSE(test::carries(request, goodToken)) << request.method << " " << request.path;
        }
        EXPECT_EQ(h.auth->deletions(), 0);
        ASSERT_TRUE(h.auth->stored());
        EXPECT_EQ(h.auth->stored()->accessToken, row.refreshedWhileGitRuns ? goodToken : row.storedToken);
        EXPECT_TRUE(h.sink->payloads("github/oauth/status").empty());
        EXPECT_EQ(contentsOf(scene.home / ".git-credentials"), credentialsBefore);
        if (auto log = contentsOf(scene.dir / "helper.log")) {
            EXPECT_EQ(log->find(row.storedToken), std::string::npos) << *log;
        }
        EXPECT_TRUE(!std::filesystem::exists(h.dir / "credentials") ||
                    std::filesystem::is_empty(h.dir / "credentials"));
    }
}

// Two projects' authenticated runs at once: each keeps its own askpass script until it has ended. The
// server holds both first requests until both runs have started, so both scripts exist together.
TEST(GitServiceTokenScopeTest, OverlappingAuthenticatedRunsEachKeepTheirOwnScript) {
    test::TempDir dir;
    test::RoutedHttpServer gitHub;
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    gitHub.fallback([&](const test::HttpExchangeRequest& request) {
        if (request.header("authorization") == test::basicToken(goodToken))
            return test::serveWithGitHttpBackend(request, dir / "github");
        std::unique_lock lock(mutex);
        ++waiting;
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(60), [&] { return waiting >= 2; });
        return test::basicChallenge();
    });
    GitRepo seed;
    seed.commit("first");
    test::GitServiceHarness h{gitHub.base(), {{"GIT_ASKPASS", "/bin/false"}}};
    h.auth->store(test::tokenRecord(goodToken));
    std::vector<Uuid> ids;
    for (std::string name : {"a", "b"}) {
        seed.git({"clone", "-q", "--bare", seed.path().string(),
                  (dir / "github/octo" / (name + ".git")).string()});
        GitRepo work{dir / name};
        work.git({"clone", "-q", (dir / "github/octo" / (name + ".git")).string(), "."});
        work.git({"remote", "set-url", "origin", gitHub.url("/octo/" + name + ".git")});
        ids.push_back(h.projects->add(work.path()));
    }
    for (const auto& id : ids) h.service->fetch(id);
    ASSERT_TRUE(h.sink->waitForCount(2));
    h.settle();
    for (const auto& result : h.sink->payloads("git/result"))
        EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_TRUE(std::filesystem::is_empty(h.dir / "credentials"));
}

// A repository whose files would hang or flood a reader: git reports the fault, the request is
// answered, and the project's later requests are answered too.
TEST(GitServiceTokenScopeTest, UnreadableRepositoryFilesAreAnsweredAndDoNotStallTheProject) {
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> rows[] = {
        {".git/config a link to /dev/zero",
         [](const std::filesystem::path& root) {
             GitRepo repo{root};
             repo.git({"init", "-q"});
             std::filesystem::remove(root / ".git/config");
             std::filesystem::create_symlink("/dev/zero", root / ".git/config");
         }},
        {".git a FIFO",
         [](const std::filesystem::path& root) {
             std::filesystem::create_directories(root);
             ASSERT_EQ(mkfifo((root / ".git").c_str(), 0600), 0);
         }},
    };
    for (const auto& [name, arrange] : rows) {
        SCOPED_TRACE(name);
        test::GitServiceHarness h;
        h.auth->store(test::tokenRecord(goodToken));
        arrange(h.dir / "project");
        Uuid id = h.projects->add(h.dir / "project");
        h.service->fetch(id);
        h.service->fetchRemoteTracking(id);
        h.service->reachRefreshBarrier(id, "later");
        ASSERT_TRUE(h.sink->waitForType("git/refresh/barrier"));
        auto results = h.sink->payloads("git/result");
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results[0]["success"], false);
    }
}

}  // namespace
}  // namespace pelko
