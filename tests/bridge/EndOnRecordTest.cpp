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

// A keyring held in memory whose calls the end cuts off as the real one's: once it has begun, a load
// finds nothing but on an errand.
class KeychainTheEndCutsOff final : public KeychainStore {
  public:
    KeychainRead read(const std::string& service, const std::string& account) const override {
        if (ProcessEnd::hasBegun() && !ProcessEnd::onErrand())
            return {KeychainRead::State::missing, std::nullopt};
        return memory->read(service, account);
    }
    bool save(const std::string& data, const std::string& service, const std::string& account) override {
        return memory->save(data, service, account);
    }
    bool remove(const std::string& service, const std::string& account) override {
        return memory->remove(service, account);
    }
    const std::shared_ptr<MemoryKeychain> memory = std::make_shared<MemoryKeychain>();
};

struct Rig {
    TempDir dir;
    std::filesystem::path log = dir / "security-events.log";
    std::shared_ptr<KeychainTheEndCutsOff> store = std::make_shared<KeychainTheEndCutsOff>();
    std::shared_ptr<HookedKeychain> keychain = std::make_shared<HookedKeychain>(store);
    std::shared_ptr<GitAuthManager> authManager = std::make_shared<GitAuthManager>(keychain);
    LoadedBridge loaded;

    Rig() {
        loaded.bridge->configure(
            {.authManager = authManager, .securityLogger = std::make_shared<SecurityEventLogger>(log)});
        // The status configure sends.
        EXPECT_TRUE(MainQueue::shared().drainUntil([&] { return loaded.webView->scripts.size() >= 1; }, 60s));
    }

    // What the keyring holds, read as the next start would.
    std::optional<OAuthTokenRecord> stored() const {
        ProcessEnd::Errand errand;
        return errand.run([&] { return authManager->loadToken(); });
    }

    // The end is over as at the application's end: the page must have heard nothing since `sent`.
    void expectNothingSentAtTheEnd(std::size_t sent) {
        ProcessEnd::awaitErrands();
        MainQueue::shared().drain();
        EXPECT_EQ(loaded.webView->scripts.size(), sent) << "the end sent the page something";
    }

    // A started refresher of the stored token, asking `server` and reporting to the bridge, whose check
    // runs when the test calls the scheduler's handler.
    std::shared_ptr<GitTokenRefresher> startRefresher(const RoutedHttpServer& server,
                                                      const std::shared_ptr<ManualScheduler>& scheduler) {
        auto refresher = GitTokenRefresher::create(authManager, test::clientAt(server.base()), scheduler,
                                                   [] { return Date::fromSeconds(now); });
        refresher->setDelegate(loaded.bridge);
        refresher->start();
        return refresher;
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
    EXPECT_FALSE(rig.stored()) << "the sign-out was not done";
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
    auto refresher = rig.startRefresher(server, scheduler);
    // The first load is the check's own, the second the look just before the refresh token goes out;
    // the third is the replacement's.
    const int loadsBefore = rig.keychain->loads;
    rig.keychain->beforeLoad = [third = loadsBefore + 3](int number) {
        if (number == third) ProcessEnd::begin();
    };
    const auto sent = rig.loaded.webView->scripts.size();
    scheduler->handler();
    ASSERT_TRUE(ProcessEnd::hasBegun());
    rig.expectNothingSentAtTheEnd(sent);

    const auto stored = rig.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, "gho_new");
    const auto lines = linesOf(rig.log);
    ASSERT_EQ(lines.size(), 1u) << readFile(rig.log);
    EXPECT_EQ(lines[0]["action"], "oauthRefreshSuccess");
    EXPECT_EQ(lines[0]["login"], "octocat");
    EXPECT_EQ(lines[0]["metadata"], Json({{"expiresAt", stored->expiresAt.isoMilliseconds()}}));
}

// GitHub refuses the refresh token, the refresher deletes the stored token, and the end begins as it
// reports that.
void aRefusedRefreshAtTheEnd() {
    Rig rig;
    RoutedHttpServer server;
    server.respond("POST", "/login/oauth/access_token", 200, R"({"error":"bad_refresh_token"})");
    ASSERT_NO_THROW(rig.authManager->saveToken(
        {"gho_old", "ghr_old", Date::fromSeconds(now + 10), {"repo"}, "bearer", "octocat", {}}));
    auto scheduler = std::make_shared<ManualScheduler>();
    auto refresher = rig.startRefresher(server, scheduler);
    rig.keychain->afterRemove = [] { ProcessEnd::begin(); };
    const auto sent = rig.loaded.webView->scripts.size();
    scheduler->handler();
    ASSERT_TRUE(ProcessEnd::hasBegun()) << "the token was not deleted";
    rig.expectNothingSentAtTheEnd(sent);

    EXPECT_FALSE(rig.stored());
    const auto lines = linesOf(rig.log);
    ASSERT_EQ(lines.size(), 1u) << readFile(rig.log);
    EXPECT_EQ(lines[0]["action"], "oauthRefreshFailure");
    EXPECT_FALSE(lines[0].contains("login"));
    EXPECT_TRUE(lines[0]["metadata"].contains("error"));
}

// The end begins as the keyring reads the account for the line of a sign-in's start, and cuts that
// read off; the keyring then refuses to delete the token for the sign-out queued behind it.
void whatTheKeyringDidNotDo() {
    Rig rig;
    ASSERT_NO_THROW(rig.authManager->saveToken(
        {"gho_old", "ghr_old", Date::fromSeconds(2'000'000'000), {"repo"}, "bearer", "octocat", {}}));
    rig.store->memory->refuseRemoves = true;
    std::promise<void> queued;
    rig.keychain->beforeLoad = [first = rig.keychain->loads + 1,
                                signOut = queued.get_future().share()](int number) {
        if (number != first) return;
        signOut.wait();
        ProcessEnd::begin();
    };
    const auto sent = rig.loaded.webView->scripts.size();
    rig.loaded.bridge->handle(message("github/oauth/start"));
    rig.loaded.bridge->handle(message("github/oauth/logout"));
    queued.set_value();
    ASSERT_TRUE(MainQueue::shared().drainUntil([] { return ProcessEnd::hasBegun(); }, 60s));
    rig.expectNothingSentAtTheEnd(sent);

    EXPECT_TRUE(rig.stored());
    const auto lines = linesOf(rig.log);
    ASSERT_EQ(lines.size(), 1u) << readFile(rig.log);
    EXPECT_EQ(lines[0]["action"], "oauthLogout");
    EXPECT_EQ(lines[0]["login"], "octocat");
    EXPECT_EQ(lines[0]["metadata"], Json({{"error", "keychainDeleteFailed"}}));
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

// Fault mended: the refresher's failure went through the main queue, which runs nothing once the end
// has begun, so the token was gone and the log did not say why.
TEST(EndOnRecord, ARefreshGitHubRefusedIsLoggedThoughTheEndBegins) {
    if (Environment::process().get(childVariable)) return aRefusedRefreshAtTheEnd();
    expectChildPasses("EndOnRecord.ARefreshGitHubRefusedIsLoggedThoughTheEndBegins", "refused refresh");
}

// Faults mended: a read the end cut off was logged as a sign-in started by nobody, and a sign-out the
// keyring refused within the end's grace left no line.
TEST(EndOnRecord, OnlyWhatTheKeyringAnsweredIsLogged) {
    if (Environment::process().get(childVariable)) return whatTheKeyringDidNotDo();
    expectChildPasses("EndOnRecord.OnlyWhatTheKeyringAnsweredIsLogged", "refused");
}

}  // namespace
}  // namespace pelko::test
