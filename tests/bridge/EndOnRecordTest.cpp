// What the end of the process still carries out for the account, a sign-out asked for before it and a
// token pair GitHub sent as it began, is in the security log when the end is over, and nothing of it
// reaches the page. Each case runs in a child of its own, since the end is for good.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <sstream>

#include "bridge/BridgeTestSupport.hpp"
#include "github/CurlGitHubOAuthClient.hpp"
#include "github/GitHubTestSupport.hpp"
#include "github/GitTokenRefresher.hpp"
#include "github/SecurityEventLogger.hpp"
#include "platform/ProcessEnd.hpp"
#include "support/RoutedHttpServer.hpp"

namespace pelko::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* childVariable = "PELKO_TEST_END_ON_RECORD";
constexpr std::int64_t now = 1'700'000'000;

// The log's lines, each parsed.
std::vector<Json> linesOf(const std::filesystem::path& log) {
    std::vector<Json> lines;
    std::istringstream text(std::filesystem::exists(log) ? readFile(log) : std::string());
    for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line).value_or(Json()));
    return lines;
}

struct Rig {
    TempDir dir;
    std::filesystem::path log = dir / "security-events.log";
    std::shared_ptr<HookedKeychain> keychain =
        std::make_shared<HookedKeychain>(std::make_shared<MemoryKeychain>());
    std::shared_ptr<GitAuthManager> authManager = std::make_shared<GitAuthManager>(keychain);
    LoadedBridge loaded;

    Rig() {
        loaded.bridge->configure(
            {.authManager = authManager, .securityLogger = std::make_shared<SecurityEventLogger>(log)});
        // The status configure sends.
        EXPECT_TRUE(MainQueue::shared().drainUntil([&] { return loaded.webView->scripts.size() >= 1; }, 60s));
    }

    // The end is over as at the application's end: the page must have heard nothing since `sent`.
    void expectNothingSentAtTheEnd(std::size_t sent) {
        ProcessEnd::awaitErrands();
        MainQueue::shared().drain();
        EXPECT_EQ(loaded.webView->scripts.size(), sent) << "the end sent the page something";
    }
};

// The sign-out waits behind a status read that the keyring holds until the end has begun.
void aSignOutAtTheEnd() {
    Rig rig;
    ASSERT_NO_THROW(rig.authManager->saveToken(
        {"gho_old", "ghr_old", Date::fromSeconds(2'000'000'000), {"repo"}, "bearer", "octocat", {}}));
    std::promise<void> ended;
    const int loadsBefore = rig.keychain->loads;
    rig.keychain->beforeLoad = [first = loadsBefore + 1, begun = ended.get_future().share()](int number) {
        if (number == first) begun.wait();
    };
    rig.loaded.bridge->handle(message("github/oauth/requestStatus"));
    rig.loaded.bridge->handle(message("github/oauth/logout"));
    ASSERT_TRUE(MainQueue::shared().drainUntil([&] { return rig.keychain->loads > loadsBefore; }, 60s));

    const auto sent = rig.loaded.webView->scripts.size();
    ProcessEnd::begin();
    ended.set_value();
    rig.expectNothingSentAtTheEnd(sent);
    EXPECT_FALSE(rig.authManager->loadToken()) << "the sign-out was not done";
    const auto lines = linesOf(rig.log);
    ASSERT_EQ(lines.size(), 1u) << readFile(rig.log);
    EXPECT_EQ(lines[0]["action"], "oauthLogout");
    EXPECT_EQ(lines[0]["login"], "octocat");
    EXPECT_FALSE(lines[0].contains("metadata"));
}

// GitHub answers a new pair, and the end begins as the refresher reads the stored token to replace it.
void aRefreshAtTheEnd() {
    Rig rig;
    RoutedHttpServer server;
    server.respond(
        "POST", "/login/oauth/access_token", 200,
        R"({"access_token":"gho_new","refresh_token":"ghr_new","scope":"repo","expires_in":28800})");
    ASSERT_NO_THROW(rig.authManager->saveToken(
        {"gho_old", "ghr_old", Date::fromSeconds(now + 10), {"repo"}, "bearer", "octocat", {}}));
    auto scheduler = std::make_shared<ManualScheduler>();
    auto refresher = GitTokenRefresher::create(
        rig.authManager,
        std::make_shared<CurlGitHubOAuthClient>("cid", std::nullopt, "pelko://oauth/callback",
                                                GitHubEndpoints{server.base(), server.base()}),
        scheduler, [] { return Date::fromSeconds(now); });
    refresher->setDelegate(rig.loaded.bridge);
    refresher->start();
    // The first load is the check's own; the second is the replacement's.
    const int loadsBefore = rig.keychain->loads;
    rig.keychain->beforeLoad = [second = loadsBefore + 2](int number) {
        if (number == second) ProcessEnd::begin();
    };
    const auto sent = rig.loaded.webView->scripts.size();
    scheduler->handler();
    ASSERT_TRUE(ProcessEnd::hasBegun());
    rig.expectNothingSentAtTheEnd(sent);

    const auto stored = rig.authManager->loadToken();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, "gho_new");
    const auto lines = linesOf(rig.log);
    ASSERT_EQ(lines.size(), 1u) << readFile(rig.log);
    EXPECT_EQ(lines[0]["action"], "oauthRefreshSuccess");
    EXPECT_EQ(lines[0]["login"], "octocat");
    EXPECT_EQ(lines[0]["metadata"], Json({{"expiresAt", stored->expiresAt.isoMilliseconds()}}));
}

void expectChildPasses(const std::string& testName, const char* phase) {
    const auto status =
        runTestInChild(testName, processEnvironmentWith({{childVariable, phase}}), std::chrono::seconds(200));
    ASSERT_TRUE(status) << "the checks did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the checks failed";
}

// Fault mended: the bridge wrote nothing once the end had begun, so the log said the user was still
// signed in.
TEST(EndOnRecord, ASignOutTheEndCarriesOutIsLogged) {
    if (Environment::process().get(childVariable)) return aSignOutAtTheEnd();
    expectChildPasses("EndOnRecord.ASignOutTheEndCarriesOutIsLogged", "sign-out");
}

// Fault mended: the refresher's report went through the main queue and the keyring queue, which run
// nothing for it once the end has begun, so the log kept the old token's story.
TEST(EndOnRecord, ARefreshTheEndStoresIsLogged) {
    if (Environment::process().get(childVariable)) return aRefreshAtTheEnd();
    expectChildPasses("EndOnRecord.ARefreshTheEndStoresIsLogged", "refresh");
}

}  // namespace
}  // namespace pelko::test
