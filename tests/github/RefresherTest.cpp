// GitTokenRefresher with the real OAuth client against a loopback server, an in-memory keyring and a
// scheduler fired by hand.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <future>

#include "github/CurlGitHubOAuthClient.hpp"
#include "github/GitHubTestSupport.hpp"
#include "github/GitTokenRefresher.hpp"
#include "github/RefreshingGitAuthProvider.hpp"
#include "github/SystemKeychainStore.hpp"
#include "platform/Environment.hpp"
#include "platform/ProcessEnd.hpp"
#include "platform/UniqueFd.hpp"
#include "support/LoopbackListener.hpp"
#include "support/RoutedHttpServer.hpp"
#include "support/TestInChild.hpp"

namespace pelko {
namespace {

constexpr std::int64_t now = 1'700'000'000;

class RefresherTest : public ::testing::Test {
  protected:
    test::RoutedHttpServer server;
    std::shared_ptr<test::MemoryKeychain> keychain = std::make_shared<test::MemoryKeychain>();
    std::shared_ptr<GitAuthManager> authManager = std::make_shared<GitAuthManager>(keychain);
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    std::shared_ptr<GitTokenRefresher> refresher = GitTokenRefresher::create(
        authManager, test::clientAt(server.base()), scheduler, [] { return Date::fromSeconds(now); });
    std::shared_ptr<test::RecordingDelegate> delegate = std::make_shared<test::RecordingDelegate>();

    void SetUp() override {
        refresher->setDelegate(delegate);
        server.respond(
            "POST", "/login/oauth/access_token", 200,
            R"({"access_token":"gho_new","refresh_token":"ghr_new","scope":"repo","expires_in":28800})");
    }
    OAuthTokenRecord stored(std::int64_t expiresIn, const std::string& refreshToken = "ghr_old") {
        OAuthTokenRecord record{
            "gho_old", refreshToken, Date::fromSeconds(now + expiresIn), {"repo"}, "bearer", "octocat", {}};
        authManager->saveToken(record);
        return record;
    }
    size_t tokenRequests() const { return server.requests("/login/oauth/access_token").size(); }
    // The token endpoint: tells `arrived` of a request, answers `body` once `released` is ready.
    void holdTokenAnswer(std::promise<void>& arrived, std::shared_future<void> released, std::string body) {
        server.route("POST", "/login/oauth/access_token",
                     [&arrived, released, body = std::move(body)](const test::HttpExchangeRequest&) {
                         arrived.set_value();
                         released.wait();
                         return test::HttpExchangeResponse{200, body, {}};
                     });
    }
};

TEST_F(RefresherTest, TheMinutelyCheckRefreshesOnlyWithinTheMarginAndWithARefreshToken) {
    refresher->start();
    EXPECT_EQ(scheduler->interval, std::chrono::seconds(60));
    struct Case {
        std::int64_t expiresIn;
        std::string refreshToken;
        bool refreshes;
    };
    const Case cases[] = {{301, "ghr_old", false},
                          {300, "ghr_old", true},
                          {-50, "ghr_old", true},
                          {200, "", false},
                          {64'000'000'000, "ghr_old", false}};
    for (const auto& c : cases) {
        size_t before = tokenRequests();
        stored(c.expiresIn, c.refreshToken);
        scheduler->handler();
        EXPECT_EQ(tokenRequests() - before, c.refreshes ? 1u : 0u) << c.expiresIn << " " << c.refreshToken;
        if (c.refreshes) {
            auto record = authManager->loadToken();
            ASSERT_TRUE(record);
            EXPECT_EQ(record->accessToken, "gho_new");
            EXPECT_EQ(record->accountLogin, "octocat") << "account fields are kept";
            EXPECT_EQ(record->expiresAt, Date::fromSeconds(now + 28800));
        }
    }
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refresh", "refresh"}));
    auto sent = test::formFields(server.requests("/login/oauth/access_token").at(0).body);
    EXPECT_EQ(sent["grant_type"], "refresh_token");
    EXPECT_EQ(sent["refresh_token"], "ghr_old");
    EXPECT_EQ(sent.count("client_secret"), 0u) << "none is configured";
    refresher->stop();
    EXPECT_FALSE(scheduler->handler);
}

// The refresh request is held at the server while the user signs out (or Git deletes a rejected
// token, or a new sign-in stores its token): then its answer, a new pair or GitHub's refusal, must not
// touch what is stored. With nothing in between, a refusal deletes the token and reports; when the
// keyring keeps the token, it stays and the report says so.
TEST_F(RefresherTest, ARefreshAnswerTakesEffectOnlyIfNothingChangedMeanwhile) {
    struct Case {
        std::string meanwhile;
        bool refused;
    };
    const Case cases[] = {{"nothing", true},    {"signOut", false},  {"gitDeletes", false},
                          {"newSignIn", false}, {"newSignIn", true}, {"keyringRefusesDeletes", true}};
    for (const auto& c : cases) {
        std::promise<void> arrived;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        holdTokenAnswer(arrived, released,
                        c.refused ? R"({"error":"bad_refresh_token"})"
                                  : R"({"access_token":"gho_new","refresh_token":"ghr_new","scope":"repo"})");
        refresher->start();
        auto original = stored(10);
        auto check = std::async(std::launch::async, [&] { refresher->evaluateRefresh(); });
        ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        std::optional<OAuthTokenRecord> expected;
        if (c.meanwhile == "newSignIn") {
            expected = stored(3600, "ghr_fresh");
        } else if (c.meanwhile == "keyringRefusesDeletes") {
            keychain->refuseRemoves = true;
            expected = original;
        } else if (c.meanwhile != "nothing") {
            authManager->deleteToken();
        }
        if (c.meanwhile == "signOut") refresher->stop();
        release.set_value();
        check.get();
        EXPECT_EQ(authManager->loadToken(), expected) << c.meanwhile << " " << c.refused;
        keychain->refuseRemoves = false;
    }
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refreshFail refreshTokenRefused",
                                                           "refreshFail keychainDeleteFailed"}));
}

// GitHub refuses the refresh token and the keyring keeps the record: the page hears it once, and the
// dead refresh token is not sent again each minute. A record stored later with another refresh token
// is checked afresh: reported once in its turn when it fails the same way, refreshed when GitHub
// takes it.
TEST_F(RefresherTest, ARefusedRefreshTheKeyringKeptIsReportedOnceAndNeverSentAgain) {
    server.respond("POST", "/login/oauth/access_token", 200, R"({"error":"bad_refresh_token"})");
    refresher->start();
    keychain->refuseRemoves = true;
    const char* const refreshTokens[] = {"ghr_old", "ghr_second"};
    for (const char* refreshToken : refreshTokens) {
        auto kept = stored(10, refreshToken);
        for (int minute = 0; minute < 4; ++minute) scheduler->handler();
        EXPECT_EQ(authManager->loadToken(), kept) << refreshToken;
    }
    auto sent = server.requests("/login/oauth/access_token");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(test::formFields(sent[0].body)["refresh_token"], "ghr_old");
    EXPECT_EQ(test::formFields(sent[1].body)["refresh_token"], "ghr_second");
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refreshFail keychainDeleteFailed",
                                                           "refreshFail keychainDeleteFailed"}));

    keychain->refuseRemoves = false;
    server.respond(
        "POST", "/login/oauth/access_token", 200,
        R"({"access_token":"gho_new","refresh_token":"ghr_new","scope":"repo","expires_in":28800})");
    stored(10, "ghr_third");
    scheduler->handler();
    ASSERT_EQ(tokenRequests(), 3u);
    EXPECT_EQ(test::formFields(server.requests("/login/oauth/access_token").at(2).body)["refresh_token"],
              "ghr_third");
    EXPECT_EQ(delegate->calls().back(), "refresh");
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_new");
}

// Hands each call to `current`, which the test switches between refreshes: GitHub out of reach first,
// then answering.
class SwitchedClient final : public GitHubOAuthHTTPClient {
  public:
    OAuthTokenResponse exchangeCode(const std::string& code, const std::string& verifier) override {
        return current->exchangeCode(code, verifier);
    }
    OAuthTokenResponse refreshToken(const std::string& refreshToken) override {
        return current->refreshToken(refreshToken);
    }
    GitHubUser fetchUser(const std::string& accessToken) override { return current->fetchUser(accessToken); }
    std::shared_ptr<GitHubOAuthHTTPClient> current;
};

// Fault mended: any failed refresh deleted the token, so a night offline, a hotel's portal or a proxy's
// 502 near the token's expiry signed the user out. Only GitHub's refusal of the grant does now: each of
// these keeps the record and its refresh token, is reported once however many checks fail, and a check
// once GitHub answers again stores the new pair.
TEST_F(RefresherTest, AFailureThatSaysNothingAboutTheGrantKeepsTheTokenForALaterCheck) {
    struct Case {
        std::string name;
        int status;  // 0: nothing listens
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string reported;
    };
    const Case cases[] = {
        {"portal page",
         200,
         "<html><body>Welcome to the hotel Wi-Fi</body></html>",
         {{"Content-Type", "text/html"}},
         "invalidResponse"},
        {"portal redirect", 302, "", {{"Location", "http://portal.example/login"}}, "invalidResponse"},
        {"JSON without the fields", 200, R"({"status":"ok"})", {}, "invalidResponse"},
        {"a pair without refresh token",
         200,
         R"({"access_token":"gho_half","scope":"repo"})",
         {},
         "missingRefreshToken"},
        {"bad gateway", 502, "<html>Bad Gateway</html>", {}, "invalidResponse"},
        {"unavailable", 503, "", {{"Retry-After", "120"}}, "invalidResponse"},
        {"rate limited", 429, R"({"message":"slow down"})", {{"Retry-After", "60"}}, "invalidResponse"},
        {"no listener", 0, "", {}, "cannotConnect(code: 7)"},
    };
    for (const auto& c : cases) {
        test::RoutedHttpServer out;
        out.route("POST", "/login/oauth/access_token", [&](const test::HttpExchangeRequest&) {
            return test::HttpExchangeResponse{c.status, c.body, c.headers};
        });
        std::string base = out.base();
        if (c.status == 0) {
            const auto nobody = test::listenOnLoopback(1);
            ::close(nobody.fd);
            base = "http://127.0.0.1:" + std::to_string(nobody.port);
        }
        auto client = std::make_shared<SwitchedClient>();
        client->current = test::clientAt(base);
        auto checks = std::make_shared<test::ManualScheduler>();
        auto recorder = std::make_shared<test::RecordingDelegate>();
        auto kept =
            GitTokenRefresher::create(authManager, client, checks, [] { return Date::fromSeconds(now); });
        kept->setDelegate(recorder);
        kept->start();
        const auto record = stored(10);

        for (int minute = 0; minute < 3; ++minute) checks->handler();
        EXPECT_EQ(authManager->loadToken(), record) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(out.requests("/login/oauth/access_token").size(), 3u) << c.name;
        }
        EXPECT_EQ(recorder->calls(), (std::vector<std::string>{"refreshKept " + c.reported})) << c.name;

        client->current = test::clientAt(server.base());
        const size_t before = tokenRequests();
        checks->handler();
        EXPECT_EQ(tokenRequests(), before + 1) << c.name;
        EXPECT_EQ(test::formFields(server.requests("/login/oauth/access_token").back().body)["refresh_token"],
                  "ghr_old")
            << c.name;
        ASSERT_TRUE(authManager->loadToken()) << c.name;
        EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_new") << c.name;
        EXPECT_EQ(recorder->calls().back(), "refresh") << c.name;
    }

    // GitHub's own refusal still ends the sign-in.
    server.respond(
        "POST", "/login/oauth/access_token", 200,
        R"({"error":"bad_refresh_token","error_description":"The refresh token passed is incorrect or expired."})");
    stored(10);
    refresher->start();
    scheduler->handler();
    EXPECT_FALSE(authManager->loadToken());
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refreshFail refreshTokenRefused"}));
}

// Fault mended: the token of the record went out as it was, expired or not, and GitHub's 401 deleted it.
// Those about to send it now get it refreshed first: one refresh for all who ask at once, none on the
// main thread, and none for a token outside the margin.
TEST_F(RefresherTest, ThoseAboutToSendAnExpiredTokenShareOneRefresh) {
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    holdTokenAnswer(
        arrived, released,
        R"({"access_token":"gho_new","refresh_token":"ghr_new","scope":"repo","expires_in":28800})");
    auto supply = std::make_shared<RefreshingGitAuthProvider>(authManager);
    supply->attach(refresher);

    stored(3600);
    EXPECT_EQ(supply->loadToken()->accessToken, "gho_old");
    stored(-3600);
    EXPECT_EQ(supply->loadToken()->accessToken, "gho_old") << "the main thread waited for a refresh";
    EXPECT_EQ(tokenRequests(), 0u);

    std::vector<std::future<std::optional<OAuthTokenRecord>>> senders;
    senders.push_back(std::async(std::launch::async, [&] { return supply->loadToken(); }));
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    for (int i = 0; i < 3; ++i)
        senders.push_back(std::async(std::launch::async, [&] { return supply->loadToken(); }));
    release.set_value();
    for (auto& sender : senders) {
        auto record = sender.get();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->accessToken, "gho_new");
    }
    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_new");
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refresh"}));
}

// A token GitHub refused (a 401) is refreshed once for one more try, whatever its expiry; the token
// that refresh gave is not refreshed again when refused in its turn. A refresh failing for the network,
// or a keyring that does not answer, keeps the token: those who ask again at once are not sent to
// GitHub again, a later check is.
TEST_F(RefresherTest, ARefusedTokenIsRenewedOnceForOneMoreTry) {
    auto renew = [&](const std::string& accessToken) {
        return std::async(std::launch::async, [&] { return refresher->renewRefusedToken(accessToken); })
            .get();
    };
    stored(3600);
    auto renewal = renew("gho_old");
    ASSERT_TRUE(renewal.retryWith);
    EXPECT_EQ(renewal.retryWith->accessToken, "gho_new");
    EXPECT_FALSE(renewal.revoke);
    EXPECT_EQ(tokenRequests(), 1u);

    renewal = renew("gho_new");
    EXPECT_FALSE(renewal.retryWith);
    EXPECT_TRUE(renewal.revoke) << "a refusal of the refreshed token ends the sign-in";
    renewal = renew("gho_gone");
    ASSERT_TRUE(renewal.retryWith) << "a token stored since is worth the one more try";
    EXPECT_EQ(renewal.retryWith->accessToken, "gho_new");
    stored(3600, "");
    renewal = renew("gho_old");
    EXPECT_FALSE(renewal.retryWith);
    EXPECT_TRUE(renewal.revoke) << "nothing renews a token without refresh token";
    EXPECT_EQ(tokenRequests(), 1u);

    server.respond("POST", "/login/oauth/access_token", 502, "");
    auto record = stored(3600, "ghr_other");
    for (int i = 0; i < 2; ++i) {
        renewal = renew("gho_old");
        EXPECT_FALSE(renewal.retryWith);
        EXPECT_FALSE(renewal.revoke) << "a 502 says nothing about the grant";
    }
    EXPECT_EQ(tokenRequests(), 2u);
    EXPECT_EQ(authManager->loadToken(), record);
    keychain->silentLoads = true;
    renewal = renew("gho_old");
    keychain->silentLoads = false;
    EXPECT_FALSE(renewal.retryWith);
    EXPECT_FALSE(renewal.revoke) << "a keyring that did not answer says nothing about the token";
    refresher->start();
    stored(10, "ghr_other");
    scheduler->handler();
    EXPECT_EQ(tokenRequests(), 3u) << "the check tries again";
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refresh", "refreshKept invalidResponse"}));
}

// Fault mended: GitHub's new pair spends the refresh token sent, yet a keyring that did not take the
// pair left the spent one stored; the next check sent it again, GitHub refused it, and the user was
// signed out. Now the pair is held: requests get its token, a refresh sends its refresh token, each
// check offers it to the keyring again, and no refresh token goes to GitHub twice.
TEST_F(RefresherTest, APairTheKeyringDidNotTakeIsHeldAndNoRefreshTokenIsSentTwice) {
    test::SpendingTokenEndpoint endpoint(server);
    std::atomic<std::int64_t> clock{now};
    auto held = GitTokenRefresher::create(authManager, test::clientAt(server.base()), scheduler,
                                          [&] { return Date::fromSeconds(clock); });
    held->setDelegate(delegate);
    held->start();
    auto supply = std::make_shared<RefreshingGitAuthProvider>(authManager);
    supply->attach(held);
    // The access token a request sends, off the main thread; "none" without one.
    auto send = [&] {
        auto record = std::async(std::launch::async, [&] { return supply->loadToken(); }).get();
        return record ? record->accessToken : std::string("none");
    };
    const auto original = stored(10);

    keychain->refuseSaves = true;
    scheduler->handler();
    EXPECT_EQ(authManager->loadToken(), original);
    EXPECT_EQ(send(), "gho_1") << "a request got the spent pair";
    scheduler->handler();
    clock += 28800;  // the held pair about to expire in its turn
    EXPECT_EQ(send(), "gho_2");
    scheduler->handler();
    EXPECT_EQ(authManager->loadToken(), original);
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refreshKept keychainSaveFailed"}));

    keychain->refuseSaves = false;
    scheduler->handler();
    ASSERT_TRUE(authManager->loadToken());
    EXPECT_EQ(authManager->loadToken()->accessToken, "gho_2");
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_2");
    EXPECT_EQ(send(), "gho_2");
    EXPECT_EQ(endpoint.sent(), (std::vector<std::string>{"ghr_old", "ghr_1"}));
    EXPECT_EQ(tokenRequests(), 2u) << "a spent refresh token was sent again";
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refreshKept keychainSaveFailed", "refresh"}));

    // The keyring does not answer the read made just before the write: the pair is held all the same.
    auto hooked = std::make_shared<test::HookedKeychain>(keychain);
    auto unread =
        GitTokenRefresher::create(std::make_shared<GitAuthManager>(hooked), test::clientAt(server.base()),
                                  scheduler, [&] { return Date::fromSeconds(clock); });
    unread->start();
    clock += 28800;
    // The check's read, the refresh's, then the write's.
    hooked->beforeLoad = [&](int number) { keychain->silentLoads = number == 3; };
    scheduler->handler();
    hooked->beforeLoad = nullptr;
    keychain->silentLoads = false;
    ASSERT_TRUE(authManager->loadToken());
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_2");
    scheduler->handler();
    ASSERT_TRUE(authManager->loadToken()) << "signed out";
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_3");
    EXPECT_EQ(endpoint.sent(), (std::vector<std::string>{"ghr_old", "ghr_1", "ghr_2"}));
}

// Fault mended: a keyring that stopped answering reads while GitHub answered had the pair taken for
// overtaken and dropped, so the next check sent the spent refresh token and GitHub's refusal signed
// the user out. Now the pair is held until the keyring answers and takes it.
TEST_F(RefresherTest, APairSentWhileTheKeyringDoesNotAnswerIsHeldUntilItDoes) {
    test::SpendingTokenEndpoint endpoint(server);
    endpoint.whileAnswering = [&] { keychain->silentLoads = true; };
    const auto original = stored(10);
    refresher->start();
    scheduler->handler();
    keychain->silentLoads = false;
    EXPECT_EQ(authManager->loadToken(), original);
    scheduler->handler();
    ASSERT_TRUE(authManager->loadToken()) << "signed out";
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_1");
    EXPECT_EQ(endpoint.sent(), std::vector<std::string>{"ghr_old"});
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"refreshKept keychainSaveFailed", "refresh"}));
}

// A connection waiting on `listener`, taken within `bound`; invalid if none came.
UniqueFd acceptWithin(int listener, std::chrono::milliseconds bound) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return UniqueFd();
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A running refresher whose OAuth server is a bare loopback listener, over a memory keychain.
struct EndRig {
    EndRig() {
        const auto listener = test::listenOnLoopback(8);
        listening.reset(listener.fd);
        const std::string base = "http://127.0.0.1:" + std::to_string(listener.port);
        refresher = GitTokenRefresher::create(authManager, test::clientAt(base), scheduler,
                                              [] { return Date::fromSeconds(now); });
        refresher->setDelegate(delegate);
        refresher->start();
    }

    UniqueFd listening;
    std::shared_ptr<test::MemoryKeychain> keychain = std::make_shared<test::MemoryKeychain>();
    std::shared_ptr<GitAuthManager> authManager = std::make_shared<GitAuthManager>(keychain);
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    std::shared_ptr<test::RecordingDelegate> delegate = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<GitTokenRefresher> refresher;
    const OAuthTokenRecord record{"gho_old", "ghr_old", Date::fromSeconds(now + 10), {"repo"}, "bearer",
                                  "octocat", {}};
};

// While the application runs, a refresh whose connection is lost keeps the token and says so. Once
// the end of the process has begun, neither the refresh the end cuts off (its server holds the answer)
// nor a check that fires afterwards touches the stored token or reports anything.
void refreshesAroundTheEnd() {
    EndRig rig;
    auto& [listening, keychain, authManager, scheduler, delegate, refresher, record] = rig;

    authManager->saveToken(record);
    auto lost = std::async(std::launch::async, [&] { scheduler->handler(); });
    ASSERT_TRUE(acceptWithin(listening.get(), std::chrono::seconds(60)).valid()) << "no refresh came";
    ASSERT_EQ(lost.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(authManager->loadToken(), record) << "a lost connection says nothing about the grant";
    auto calls = delegate->calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("refreshKept ", 0), 0u) << calls[0];

    authManager->saveToken(record);
    auto held = std::async(std::launch::async, [&] { scheduler->handler(); });
    UniqueFd holding = acceptWithin(listening.get(), std::chrono::seconds(60));
    ASSERT_TRUE(holding.valid()) << "no refresh came";
    ProcessEnd::begin();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the end waited for the refresh";
    EXPECT_EQ(authManager->loadToken(), record) << "the refresh the end cut off deleted the token";

    authManager->saveToken(record);
    scheduler->handler();
    EXPECT_FALSE(acceptWithin(listening.get(), std::chrono::milliseconds(0)).valid())
        << "a refresh started after the end had begun";
    EXPECT_EQ(authManager->loadToken(), record) << "a check after the end deleted the token";
    EXPECT_EQ(delegate->calls(), calls) << "the end's cut-off was reported";
}

constexpr const char* endChildVariable = "PELKO_TEST_REFRESH_END";

// Answers the refresh that comes to `listener` with GitHub's refusal of the grant.
bool refuseTheRefresh(int listener) {
    UniqueFd connection = acceptWithin(listener, std::chrono::seconds(60));
    if (!connection.valid()) return false;
    std::string data;
    char buffer[4096];
    auto readMore = [&] {
        const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
        if (n > 0) data.append(buffer, static_cast<size_t>(n));
        return n > 0;
    };
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) return false;
    }
    test::readHttpRequest(data, headEnd, readMore);
    const std::string body = R"({"error":"bad_refresh_token"})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(answer.size());
}

// The end begins while a refresh GitHub refused before it asks the keyring to delete its token: the
// keyring's refusal is the end's cut-off, so nothing is remembered or reported.
void aDeletionTheEndCutsOff() {
    EndRig rig;
    auto& [listening, keychain, authManager, scheduler, delegate, refresher, record] = rig;
    authManager->saveToken(record);
    std::atomic<bool> deletionAsked = false;
    keychain->beforeRemove = [&] {
        deletionAsked = true;
        ProcessEnd::begin();
        keychain->refuseRemoves = true;
    };

    auto refused = std::async(std::launch::async, [&] { scheduler->handler(); });
    ASSERT_TRUE(refuseTheRefresh(listening.get())) << "no refresh came";
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(deletionAsked) << "the refusal never asked for the deletion";
    EXPECT_EQ(authManager->loadToken(), record);
    EXPECT_TRUE(delegate->calls().empty()) << "the end's cut-off of the keyring was reported";
}

constexpr const char* deletionChildVariable = "PELKO_TEST_REFRESH_END_DELETION";

// Runs the test named `name` again in a child whose `variable` is set, where the end of the process
// may begin without ending this one's, and expects its checks to pass there.
void checksPassInChild(const char* name, const char* variable) {
    auto status = test::runTestInChild(name, test::processEnvironmentWith({{variable, "1"}}),
                                       std::chrono::seconds(200));
    ASSERT_TRUE(status) << "the checks did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the checks failed";
}

TEST(RefresherEndTest, ADeletionTheEndCutsOffIsNotReported) {
    if (Environment::process().get(deletionChildVariable)) return aDeletionTheEndCutsOff();
    checksPassInChild("RefresherEndTest.ADeletionTheEndCutsOffIsNotReported", deletionChildVariable);
}

TEST(RefresherEndTest, TheEndNeitherDeletesTheTokenNorReports) {
    if (Environment::process().get(endChildVariable)) return refreshesAroundTheEnd();
    checksPassInChild("RefresherEndTest.TheEndNeitherDeletesTheTokenNorReports", endChildVariable);
}

constexpr const char* pairVariable = "PELKO_TEST_REFRESH_END_PAIR";

// GitHub answers with a new pair, which uses up the refresh token sent, and the end begins as the
// refresher reads the stored token to replace it: the pair is stored all the same.
void aPairSentAsTheEndBegins() {
    test::RoutedHttpServer server;
    server.respond(
        "POST", "/login/oauth/access_token", 200,
        R"({"access_token":"gho_new","refresh_token":"ghr_new","scope":"repo","expires_in":28800})");
    auto keychain = std::make_shared<test::HookedKeychain>(std::make_shared<SystemKeychainStore>());
    auto authManager = std::make_shared<GitAuthManager>(keychain);
    ASSERT_NO_THROW(authManager->saveToken(
        {"gho_old", "ghr_old", Date::fromSeconds(now + 10), {"repo"}, "bearer", "octocat", {}}));
    // The first load is the check's own, the second the look just before the refresh token goes out;
    // the third is the replacement's.
    keychain->beforeLoad = [](int number) {
        if (number == 3) ProcessEnd::begin();
    };
    auto scheduler = std::make_shared<test::ManualScheduler>();
    auto refresher = GitTokenRefresher::create(authManager, test::clientAt(server.base()), scheduler,
                                               [] { return Date::fromSeconds(now); });
    refresher->start();
    scheduler->handler();
    ProcessEnd::awaitErrands();
    EXPECT_TRUE(ProcessEnd::hasBegun());
    EXPECT_EQ(server.requests("/login/oauth/access_token").size(), 1u);
}

// Fault mended: once the end had begun the keyring took nothing, so the spent pair stayed and the
// next start was signed out without a word.
TEST(RefresherEndTest, APairGitHubSentIsStoredThoughTheEndBegins) {
    const auto phase = Environment::process().get(pairVariable);
    if (phase == "end") return aPairSentAsTheEndBegins();
    if (phase == "read") return test::keyringReadBack();
    test::TempDir dir;
    EXPECT_EQ(test::keyringAfterTheEnd("RefresherEndTest.APairGitHubSentIsStoredThoughTheEndBegins",
                                       pairVariable, dir.path()),
              "gho_new ghr_new");
}

constexpr const char* heldPairVariable = "PELKO_TEST_REFRESH_END_HELD_PAIR";

// A pair GitHub sent while the keyring did not answer is held; the keyring answers again, and the user
// quits before the next check.
void aHeldPairAtTheEnd() {
    test::RoutedHttpServer server;
    auto keychain = std::make_shared<test::MemoryKeychain>();
    server.route("POST", "/login/oauth/access_token", [&](const test::HttpExchangeRequest&) {
        keychain->silentLoads = true;
        return test::HttpExchangeResponse{
            200, R"({"access_token":"gho_1","refresh_token":"ghr_1","scope":"repo","expires_in":28800})", {}};
    });
    auto authManager = std::make_shared<GitAuthManager>(keychain);
    authManager->saveToken(
        {"gho_old", "ghr_old", Date::fromSeconds(now + 10), {"repo"}, "bearer", "octocat", {}});
    auto scheduler = std::make_shared<test::ManualScheduler>();
    auto refresher = GitTokenRefresher::create(authManager, test::clientAt(server.base()), scheduler,
                                               [] { return Date::fromSeconds(now); });
    refresher->start();
    scheduler->handler();
    keychain->silentLoads = false;
    ASSERT_EQ(authManager->loadToken()->refreshToken, "ghr_old") << "the pair was not held";

    SerialQueue queue("test.refresh");
    refresher->storeHeldPairBeforeTheEnd(queue);
    ProcessEnd::begin();
    ProcessEnd::awaitErrands();
    ASSERT_TRUE(authManager->loadToken());
    EXPECT_EQ(authManager->loadToken()->refreshToken, "ghr_1") << "the end dropped the pair GitHub sent";
}

// Fault mended: a pair held for a keyring that opened again after the refresh was kept only in memory,
// so quitting before the next check left the spent refresh token stored and the next start was signed
// out. The end offers the held pair to the keyring once more.
TEST(RefresherEndTest, APairHeldForTheKeyringIsStoredAtTheEnd) {
    if (Environment::process().get(heldPairVariable)) return aHeldPairAtTheEnd();
    checksPassInChild("RefresherEndTest.APairHeldForTheKeyringIsStoredAtTheEnd", heldPairVariable);
}

}  // namespace
}  // namespace pelko
