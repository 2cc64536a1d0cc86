// The token the Git service sends, as the application wires it: the token manager over a keyring,
// the refresher and its OAuth client, against a loopback GitHub of the test's own that serves the
// token endpoint, GraphQL and a real repository over git's smart HTTP, each taking only the token
// it last issued.
#include <gtest/gtest.h>

#include "git/GitHttpBackend.hpp"
#include "git/GitTestSupport.hpp"
#include "github/CurlGitHubGraphQLClient.hpp"
#include "github/CurlGitHubOAuthClient.hpp"
#include "github/GitHubTestSupport.hpp"
#include "github/GitTokenRefresher.hpp"
#include "github/RefreshingGitAuthProvider.hpp"
#include "support/RoutedHttpServer.hpp"

namespace pelko {
namespace {

using test::GitRepo;

class GitServiceTokenRefreshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gitHub.route("POST", "/login/oauth/access_token", [this](const test::HttpExchangeRequest&) {
            std::lock_guard lock(mutex);
            return tokenAnswer;
        });
        gitHub.route("POST", "/graphql", [this](const test::HttpExchangeRequest& request) {
            if (!accepts(request.header("authorization"), "Bearer ")) return test::HttpExchangeResponse{401};
            return test::HttpExchangeResponse{200, historyAnswer(), {}};
        });
        gitHub.fallback([this](const test::HttpExchangeRequest& request) {
            if (!accepts(request.header("authorization"), "Basic ")) return test::basicChallenge();
            return test::serveWithGitHttpBackend(request, dir / "github");
        });

        GitRepo upstream{dir / "upstream"};
        upstream.git({"init", "-q"});
        upstream.commit("first");
        upstream.git(
            {"clone", "-q", "--bare", upstream.path().string(), (dir / "github/octo/repo.git").string()});
        work.git({"clone", "-q", (dir / "github/octo/repo.git").string(), "."});
        work.git({"remote", "set-url", "origin", gitHub.url("/octo/repo.git")});
        work.commit("local");
        id = projects->add(work.path());

        supply->attach(refresher);
        refresher->setDelegate(delegate);
        auto environment = test::isolatedGitEnvironment();
        environment["GIT_ASKPASS"] = "/bin/false";
        service = std::make_shared<GitService>(
            projects, supply, std::make_shared<GitCredentialBroker>(dir / "credentials"),
            std::make_shared<ProcessGitProcessRunner>(),
            std::make_shared<CurlGitHubGraphQLClient>(GitHubEndpoints{gitHub.base(), gitHub.base()}),
            GitService::Options{.gitHubWebBase = gitHub.base(), .environment = environment});
        service->setEventSink(sink);
    }

    // Whether `authorization` carries the token GitHub takes now, in the given scheme.
    bool accepts(const std::string& authorization, const std::string& scheme) {
        std::lock_guard lock(mutex);
        if (acceptedToken.empty()) return false;
        return authorization ==
               (scheme == "Basic " ? test::basicToken(acceptedToken) : scheme + acceptedToken);
    }
    std::string historyAnswer() const {
        Json edges = Json::array();
        for (const auto& oid : work.revList()) {
            edges.push_back(
                {{"node",
                  {{"oid", oid}, {"messageHeadline", "m"}, {"committedDate", "2024-01-01T00:00:00Z"}}}});
        }
        Json history = {{"edges", edges}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}};
        return json::encode(
            {{"data", {{"repository", {{"defaultBranchRef", {{"target", {{"history", history}}}}}}}}}});
    }
    // GitHub issues the pair "<access>"/"<refresh>" for the next refresh and takes `accepted` from now on.
    void gitHubIssues(const std::string& access, const std::string& refresh, const std::string& accepted) {
        std::lock_guard lock(mutex);
        tokenAnswer = {200,
                       R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                           R"(","scope":"repo","expires_in":28800})",
                       {}};
        acceptedToken = accepted;
    }
    void store(const std::string& access, const std::string& refresh, std::int64_t expiresIn) {
        authManager->saveToken({access,
                                refresh,
                                Date::fromSeconds(Date::now().seconds() + expiresIn),
                                {"repo"},
                                "bearer",
                                "octocat",
                                {}});
    }
    size_t tokenRequests() const { return gitHub.requests("/login/oauth/access_token").size(); }
    // Every request to GitHub that carried `token`, in any header.
    size_t requestsCarrying(const std::string& token) const {
        size_t count = 0;
        for (const auto& request : gitHub.requests()) count += test::carries(request, token) ? 1 : 0;
        return count;
    }
    void settle() { test::settleGitService(*service); }

    test::TempDir dir;
    test::RoutedHttpServer gitHub;
    std::mutex mutex;
    test::HttpExchangeResponse tokenAnswer;
    std::string acceptedToken;
    GitRepo work{dir / "work"};
    Uuid id;
    std::shared_ptr<test::FakeProjects> projects = std::make_shared<test::FakeProjects>();
    std::shared_ptr<test::MemoryKeychain> keychain = std::make_shared<test::MemoryKeychain>();
    std::shared_ptr<GitAuthManager> authManager = std::make_shared<GitAuthManager>(keychain);
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    std::shared_ptr<GitTokenRefresher> refresher =
        GitTokenRefresher::create(authManager, test::clientAt(gitHub.base()), scheduler);
    std::shared_ptr<RefreshingGitAuthProvider> supply =
        std::make_shared<RefreshingGitAuthProvider>(authManager);
    std::shared_ptr<test::RecordingDelegate> delegate = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<test::RecordingGitSink> sink = std::make_shared<test::RecordingGitSink>();
    std::shared_ptr<GitService> service;
};

// Fault mended: the morning after, the stored token had expired an hour before; the history went to
// GitHub with it before the refresher's first check, GitHub's 401 deleted it with its refresh token, and
// the page heard "tokenInvalid". Now the history and the push both wait for one refresh and send the
// new token only.
TEST_F(GitServiceTokenRefreshTest, AnExpiredTokenIsRefreshedOnceBeforeTheHistoryAndThePushSendIt) {
    store("gho_expired", "ghr_good", -3600);
    gitHubIssues("gho_morning", "ghr_morning", "gho_morning");

    service->fetchCommitHistory(id, std::nullopt, 5, std::string("r1"));
    service->push(id);
    ASSERT_TRUE(MainQueue::shared().drainUntil(
        [&] { return !sink->payloads("git/history").empty() && !sink->payloads("git/result").empty(); },
        std::chrono::seconds(120)));
    settle();

    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(test::formFields(gitHub.requests("/login/oauth/access_token").at(0).body)["refresh_token"],
              "ghr_good");
    EXPECT_EQ(requestsCarrying("gho_expired"), 0u) << "the expired token was sent";
    EXPECT_GT(requestsCarrying("gho_morning"), 1u) << "the history or the push went without the token";
    EXPECT_FALSE(gitHub.requests("/graphql").empty());
    EXPECT_TRUE(sink->payloads("git/history/error").empty());
    EXPECT_TRUE(sink->payloads("github/oauth/status").empty()) << "the page was told of a sign-out";
    EXPECT_EQ(sink->payloads("git/result").at(0)["success"], true) << sink->payloads("git/result").at(0);
    EXPECT_EQ(work.git({"rev-parse", "HEAD"}),
              GitRepo(dir / "github/octo/repo.git").git({"rev-parse", "main"}));
    auto stored = authManager->loadToken();
    ASSERT_TRUE(stored) << "signed out";
    EXPECT_EQ(stored->accessToken, "gho_morning");
    EXPECT_EQ(stored->refreshToken, "ghr_morning");
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"refresh"});
}

// A project whose history GitHub does not hold reads it from git alone: an expired token is neither
// refreshed nor waited for on its behalf.
TEST_F(GitServiceTokenRefreshTest, AHistoryGitHubDoesNotHoldWaitsForNoRefresh) {
    store("gho_expired", "ghr_good", -3600);
    gitHubIssues("gho_morning", "ghr_morning", "gho_morning");
    GitRepo other{dir / "other"};
    other.git({"init", "-q"});
    other.commit("mine");
    other.git({"remote", "add", "origin", "https://gitlab.example.com/octo/repo.git"});
    const auto otherID = projects->add(other.path());

    service->fetchCommitHistory(otherID, std::nullopt, 5, std::string("r1"));
    ASSERT_TRUE(MainQueue::shared().drainUntil([&] { return !sink->payloads("git/history").empty(); },
                                               std::chrono::seconds(120)));
    settle();
    EXPECT_EQ(tokenRequests(), 0u);
    EXPECT_TRUE(delegate->calls().empty());
    EXPECT_EQ(authManager->loadToken()->accessToken, "gho_expired");
}

// Fault mended: a 401 deleted a token that had a refresh token. GitHub refuses a token the record
// still gives an hour (revoked, or a clock that is off): each request refreshes once and is made once
// more with the new token, and the user stays signed in.
TEST_F(GitServiceTokenRefreshTest, ARefusedTokenIsRefreshedAndTheRequestMadeOnceMore) {
    struct Case {
        std::string name;
        std::function<void()> request;
        std::string answer;
    };
    const Case cases[] = {
        {"history", [&] { service->fetchCommitHistory(id, std::nullopt, 5, std::nullopt); }, "git/history"},
        {"graph", [&] { service->fetchCommitGraph(id, 20); }, "git/graph"},
        {"fetch", [&] { service->fetch(id); }, "git/result"},
        {"push", [&] { service->push(id); }, "git/result"},
    };
    for (const auto& c : cases) {
        sink->clear();
        store("gho_refused_" + c.name, "ghr_" + c.name, 3600);
        gitHubIssues("gho_new_" + c.name, "ghr_new_" + c.name, "gho_new_" + c.name);
        const size_t before = tokenRequests();
        c.request();
        ASSERT_TRUE(sink->waitForType(c.answer)) << c.name;
        settle();

        EXPECT_EQ(tokenRequests(), before + 1) << c.name;
        EXPECT_GT(requestsCarrying("gho_new_" + c.name), 0u) << c.name;
        EXPECT_TRUE(sink->payloads("github/oauth/status").empty()) << c.name;
        EXPECT_TRUE(sink->payloads("git/history/error").empty()) << c.name;
        for (const auto& result : sink->payloads("git/result")) {
            EXPECT_EQ(result["success"], true) << c.name << result;
        }
        if (c.answer == "git/graph") {
            EXPECT_FALSE(sink->payloads("git/graph").at(0)["nodes"].empty()) << c.name;
        }
        auto stored = authManager->loadToken();
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->accessToken, "gho_new_" + c.name);
    }
}

// GitHub refuses the refreshed token too: that refusal ends the sign-in, after one refresh. A refresh
// that fails for the network keeps the token, and the request that GitHub refused is not made again
// nor followed by a second refresh.
TEST_F(GitServiceTokenRefreshTest, OnlyARefusalOfTheRefreshedTokenSignsOut) {
    for (const std::string request : {"push", "history"}) {
        sink->clear();
        store("gho_old", "ghr_" + request, 3600);
        gitHubIssues("gho_also_refused", "ghr_next", "nobody's");
        const size_t before = tokenRequests();
        if (request == "push") {
            service->push(id);
            ASSERT_TRUE(sink->waitForType("git/result"));
        } else {
            service->fetchCommitHistory(id, std::nullopt, 5, std::nullopt);
            ASSERT_TRUE(sink->waitForType("git/history/error"));
        }
        settle();
        EXPECT_EQ(tokenRequests(), before + 1) << request;
        EXPECT_FALSE(authManager->loadToken()) << request;
        EXPECT_EQ(sink->payloads("github/oauth/status"),
                  std::vector<Json>{Json::parse(
                      R"({"status":"disconnected","account":{"login":"octocat"},"reason":"tokenInvalid"})")})
            << request;
    }

    sink->clear();
    store("gho_expired", "ghr_offline", -3600);
    {
        std::lock_guard lock(mutex);
        tokenAnswer = {502, "<html>Bad Gateway</html>", {}};
    }
    const size_t before = tokenRequests();
    service->fetchCommitHistory(id, std::nullopt, 5, std::nullopt);
    ASSERT_TRUE(sink->waitForType("git/history/error"));
    settle();
    EXPECT_EQ(tokenRequests(), before + 1);
    EXPECT_EQ(sink->payloads("git/history").at(0)["edges"].size(), 2u) << "the local history is the page";
    EXPECT_TRUE(sink->payloads("github/oauth/status").empty());
    ASSERT_TRUE(authManager->loadToken());
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_offline");
    EXPECT_EQ(delegate->calls().back(), "refreshKept invalidResponse");
}

}  // namespace
}  // namespace pelko
