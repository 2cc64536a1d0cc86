// CurlGitHubOAuthClient, CurlGitHubGraphQLClient and the transport under them, against a loopback
// server standing in for GitHub's OAuth ("/web") and API ("/api") hosts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "github/CurlGitHubGraphQLClient.hpp"
#include "github/CurlGitHubOAuthClient.hpp"
#include "github/CurlHttpTransport.hpp"
#include "github/GitHubGraphQLClientError.hpp"
#include "github/GitHubOAuthHTTPClientError.hpp"
#include "github/GitHubTestSupport.hpp"
#include "github/HttpTransportError.hpp"
#include "github/OAuthTokenRecord.hpp"
#include "platform/Environment.hpp"
#include "platform/ProcessEnd.hpp"
#include "platform/UniqueFd.hpp"
#include "support/LoopbackListener.hpp"
#include "support/RoutedHttpServer.hpp"
#include "support/TestInChild.hpp"
#include "support/TestSupport.hpp"

namespace pelko {
namespace {

using Code = GitHubOAuthHTTPClientError::Code;

// Fixture shared by the client tests. The server is declared first, so base() is ready when
// endpoints is built, and both clients are then built from endpoints. OAuth calls go under "/web"
// and API calls under "/api" of this one loopback server, so a test scripts both hosts with
// server.respond and reads what each client sent with server.requests.
class ClientsTest : public ::testing::Test {
  protected:
    test::RoutedHttpServer server;
    GitHubEndpoints endpoints{server.base() + "/web", server.base() + "/api"};
    // The client id holds "&" so the form checks can show it is escaped and does not split the
    // body. No client secret is given, so exchanges and refreshes from this fixture carry none.
    CurlGitHubOAuthClient oauth{"client&id", std::nullopt, "pelko://oauth/callback", endpoints};
    CurlGitHubGraphQLClient graphQL{endpoints};

    // Every GraphQL case sends the same query, variables and token, so only the server's answer
    // varies between cases.
    Json runQuery() {
        return graphQL.execute("query { viewer { login } }", Json{{"first", 2}}, "gho_secret");
    }
    // `call` throws `code`, with a text that quotes no token.
    template <class F>
    void expectError(Code code, F call, const std::string& context) {
        // Empty when `call` returns normally. ASSERT_TRUE then returns from this helper only, so
        // the calling test goes on to its next case.
        auto error = test::thrown<GitHubOAuthHTTPClientError>(call);
        ASSERT_TRUE(error) << context << ": no error";
        EXPECT_EQ(error->code(), code) << context;
        // Every token in these tests begins with "gho_", so this one search catches any token that
        // reached the message, including one echoed from a non-JSON body.
        EXPECT_EQ(std::string(error->what()).find("gho_"), std::string::npos) << context;
    }
};

// The secret, code and client id carry spaces, "+", "=" and "&". The body must encode all of them,
// and the form must still decode back to the exact values.
TEST_F(ClientsTest, OAuthCodeExchangePostsTheFormAndReadsTheGrant) {
    server.respond("POST", "/web/login/oauth/access_token", 200,
                   R"({"access_token":"gho_a","refresh_token":"ghr_r","token_type":"bearer",)"
                   R"("scope":"repo,read:user","expires_in":28800})");
    // A second client with a secret, so client_secret shows up in the form.
    CurlGitHubOAuthClient withSecret{"client&id", "s3cret =+", "pelko://oauth/callback", endpoints};
    auto token = withSecret.exchangeCode("code 1+2", "verifier");
    // The comma-separated scope "repo,read:user" in the answer is expected back space-separated as
    // "repo read:user".
    EXPECT_EQ(token, (OAuthTokenResponse{"gho_a", "ghr_r", 28800, "repo read:user", "bearer"}));

    auto requests = server.requests("/web/login/oauth/access_token");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    // Form decoding reads "+" as a space. With neither a raw space nor a "+" in the body, spaces
    // go out percent-encoded, and the secret's literal "+" cannot come back as a space.
    EXPECT_EQ(requests[0].body.find(' '), std::string::npos);
    EXPECT_EQ(requests[0].body.find('+'), std::string::npos);
    EXPECT_EQ(test::formFields(requests[0].body),
              (std::map<std::string, std::string>{{"client_id", "client&id"},
                                                  {"client_secret", "s3cret =+"},
                                                  {"code", "code 1+2"},
                                                  {"code_verifier", "verifier"},
                                                  {"grant_type", "authorization_code"},
                                                  {"redirect_uri", "pelko://oauth/callback"}}));
}

// Each case gives an answer, whether it comes to a refresh or to a code exchange, and the error
// expected, or none.
TEST_F(ClientsTest, OAuthTokenAnswersMapToTheirErrors) {
    struct Case {
        int status;
        const char* body;
        bool refresh;
        std::optional<Code> code;
    };
    // The rows with "bad_refresh_token" show that refreshTokenRefused needs three things: a
    // refresh call, a 200 or 400 status, and a JSON error body. The same error on an exchange,
    // with status 502, or inside HTML falls back to invalidResponse.
    const Case cases[] = {
        {200, R"({"access_token":"gho_a","scope":"repo"})", false, std::nullopt},  // no refresh token: fine
        {200, R"({"access_token":"gho_a","scope":"repo"})", true, Code::missingRefreshToken},
        {200, R"({"error":"bad_verification_code","scope":"repo"})", false, Code::missingAccessToken},
        {200, R"({"access_token":"gho_leak"})", false, Code::invalidResponse},  // no scope
        {200, R"(gho_leak not json)", false, Code::invalidResponse},
        {200, R"({"access_token":"gho_a","scope":"repo","expires_in":"soon"})", false, Code::invalidResponse},
        {401, R"({})", false, Code::invalidResponse},
        {302, R"({})", true, Code::invalidResponse},
        // GitHub's refusal of a refresh grant, as it sends it and as OAuth 2.0 has it; only a refresh
        // can be refused so, and only GitHub's error answer says so.
        {200, R"({"error":"bad_refresh_token","error_description":"expired"})", true,
         Code::refreshTokenRefused},
        {400, R"({"error":"invalid_grant"})", true, Code::refreshTokenRefused},
        {200, R"({"error":"bad_refresh_token"})", false, Code::invalidResponse},
        {200, R"({"error":"incorrect_client_credentials"})", true, Code::invalidResponse},
        {502, R"({"error":"bad_refresh_token"})", true, Code::invalidResponse},
        {200, R"(<html>{"error":"invalid_grant"}</html>)", true, Code::invalidResponse},
    };
    for (const auto& c : cases) {
        // The route is scripted again each round, so each call sees only its own case's answer.
        server.respond("POST", "/web/login/oauth/access_token", c.status, c.body);
        std::string context = std::to_string(c.status) + " " + c.body;
        auto call = [&] { return c.refresh ? oauth.refreshToken("ghr_r") : oauth.exchangeCode("c", "v"); };
        if (c.code)
            expectError(*c.code, call, context);
        else
            EXPECT_EQ(call().refreshToken, "") << context;
    }
}

// Lifetimes from 0 up to 3162240000 seconds are kept, which is 100 × 366 × 86400. Anything longer,
// negative, wider than 64 bits or not an integer is refused.
TEST_F(ClientsTest, OAuthTokenLifetimesOutsideZeroToACenturyAreRefused) {
    struct Case {
        const char* expiresIn;
        std::optional<std::int64_t> granted;  // nothing: refused as invalidResponse
    };
    const Case cases[] = {
        {"28800", 28800},
        {"0", 0},
        {"3162240000", 3162240000},  // the longest: a hundred years of 366 days
        {"3162240001", std::nullopt},
        {"-1", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1e300", std::nullopt},
    };
    // A fixed clock, so the expiry check below does not depend on when the test runs.
    const auto now = Date::fromSeconds(1'700'000'000);
    for (const auto& c : cases) {
        // The lifetime is spliced in raw, so "1e300" and the 20-digit value reach the parser as
        // JSON numbers, not as strings.
        const std::string body =
            std::string(R"({"access_token":"gho_a","refresh_token":"ghr_r","scope":"repo",)") +
            R"("expires_in":)" + c.expiresIn + "}";
        server.respond("POST", "/web/login/oauth/access_token", 200, body);
        // Code exchange and refresh must apply the same bound.
        for (bool refresh : {false, true}) {
            auto call = [&] { return refresh ? oauth.refreshToken("ghr_r") : oauth.exchangeCode("c", "v"); };
            std::string context = std::string(c.expiresIn) + (refresh ? " (refresh)" : " (exchange)");
            if (c.granted) {
                auto token = call();
                EXPECT_EQ(token.expiresIn, *c.granted) << context;
                // The record made from it has not expired already.
                auto record = OAuthTokenRecord::fromResponse(token, [now] { return now; });
                // Even "0" must give an expiry strictly after now. At the top of the range,
                // 1,700,000,000 + 3,162,240,000 = 4,862,240,000 must also still exceed now, so the
                // sum must not wrap.
                EXPECT_GT(record.expiresAt.seconds(), now.seconds()) << context;
            } else {
                expectError(Code::invalidResponse, call, context);
            }
        }
    }
}

// The lookup sends the token as a Bearer header. The login is required and the avatar is optional.
TEST_F(ClientsTest, UserLookupSendsTheBearerTokenAndNeedsALogin) {
    server.respond("GET", "/api/user", 200, R"({"login":"octocat","avatar_url":"https://a.example/o.png"})");
    auto user = oauth.fetchUser("gho_a");
    EXPECT_EQ(user.login, "octocat");
    EXPECT_EQ(user.avatarURL, "https://a.example/o.png");
    auto request = server.requests("/api/user").at(0);
    EXPECT_EQ(request.header("authorization"), "Bearer gho_a");
    EXPECT_EQ(request.header("accept"), "application/vnd.github+json");

    server.respond("GET", "/api/user", 200, R"({"login":"octocat"})");
    // Without avatar_url the user still parses, with avatarURL empty.
    EXPECT_FALSE(oauth.fetchUser("gho_a").avatarURL);
    server.respond("GET", "/api/user", 200, R"({"id":1})");
    // An answer that lacks "login" is refused, whatever else it holds.
    expectError(
        Code::invalidResponse, [&] { oauth.fetchUser("gho_a"); }, "no login");
}

// The bearer token and the document sent are checked through the Git service's history queries.
TEST_F(ClientsTest, GraphQLSendsGitHubsHeadersAndReturnsData) {
    // An empty error list is no error.
    server.respond("POST", "/api/graphql", 200, R"({"errors":[],"data":{"viewer":{"login":"octocat"}}})");
    // Only the "data" member comes back; the envelope around it is dropped.
    EXPECT_EQ(runQuery(), (Json{{"viewer", {{"login", "octocat"}}}}));

    auto requests = server.requests("/api/graphql");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The preview media type must come before plain JSON, and the whole string is compared
    // exactly.
    EXPECT_EQ(request.header("accept"), "application/vnd.github.antiope-preview+json, application/json");
    EXPECT_EQ(request.header("x-github-api-version"), "2022-11-28");
    // Any user agent will do, but one must be sent.
    EXPECT_FALSE(request.header("user-agent").empty());
}

// Listed messages are joined with "\n" in their order, and they win even when data is present.
// Missing or null data gives emptyData. A 401 gives unauthorized, and any other non-200 status
// gives invalidResponse. An errors entry without a message is invalidResponse.
TEST_F(ClientsTest, GraphQLStatusesAndEnvelopesMapToTheirErrors) {
    using Code = GitHubGraphQLClientError::Code;
    struct Case {
        int status;
        const char* body;
        Code code;
        const char* text = nullptr;  // the error's text, where it is GitHub's
    };
    const Case cases[] = {
        {200, R"({"data":{"a":1},"errors":[{"message":"first"},{"message":"second"}]})", Code::graphqlErrors,
         "first\nsecond"},
        {200, R"({})", Code::emptyData},
        {200, R"({"data":null})", Code::emptyData},
        {200, R"(<html>not json gho_leak</html>)", Code::invalidResponse},
        {200, R"({"errors":[{"nomessage":1}]})", Code::invalidResponse},
        {401, R"({"message":"Bad credentials"})", Code::unauthorized},
        {403, R"({})", Code::invalidResponse},
        {502, R"({})", Code::invalidResponse},
        {302, R"({})", Code::invalidResponse},
    };
    for (const auto& c : cases) {
        server.respond("POST", "/api/graphql", c.status, c.body);
        auto error = test::thrown<GitHubGraphQLClientError>([&] { runQuery(); });
        ASSERT_TRUE(error) << c.status << " " << c.body << " returned data";
        EXPECT_EQ(error->code(), c.code) << c.status << " " << c.body;
        // The bodies plant "gho_leak", so the text must never quote a raw answer that is not
        // GitHub's own message.
        EXPECT_EQ(std::string(error->what()).find("leak"), std::string::npos);
        // Only GitHub's own messages are quoted verbatim.
        if (c.text) {
            EXPECT_STREQ(error->what(), c.text);
        }
    }
}

// The transport hands the 302 back unfollowed. The Bearer header set on the request is therefore
// never resent to the Location, and nothing reaches "/elsewhere".
TEST_F(ClientsTest, TransportRedirectsAreReturnedNotFollowed) {
    server.route("GET", "/moved", [&](const test::HttpExchangeRequest&) {
        return test::HttpExchangeResponse{302, "", {{"Location", server.url("/elsewhere")}}};
    });
    CurlHttpTransport::Request request;
    request.url = server.url("/moved");
    request.headers = {{"Authorization", "Bearer gho_secret"}};
    EXPECT_EQ(CurlHttpTransport::send(request).status, 302);
    EXPECT_TRUE(server.requests("/elsewhere").empty());
}

// A connection waiting on `listener`, taken within `bound`; invalid if none came.
UniqueFd acceptWithin(int listener, std::chrono::milliseconds bound) {
    pollfd ready{listener, POLLIN, 0};
    // Timeout or poll failure both give an invalid fd. A zero bound checks without waiting, which
    // is how the stop test shows nothing connected.
    if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return UniqueFd();
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// At the end of the process every exchange still waiting is cut off, whatever its own limits and
// however long the server keeps silent, and later ones fail without connecting. The limits here are
// far beyond the test's bound, so only the stop can end the waits.
void stopWhileAServerNeverAnswers() {
    // The listener's fd is adopted by `listening`, so it is closed when the check ends.
    const auto listener = test::listenOnLoopback(16);
    UniqueFd listening(listener.fd);
    CurlHttpTransport::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(listener.port) + "/graphql";
    request.body = "{}";
    // 250-second limits against the 60-second waits below, so a finished wait cannot be a timeout.
    request.idleTimeout = std::chrono::seconds(250);
    request.totalTimeout = std::chrono::seconds(250);
    // The lambda copies the request, so each async send owns its own copy. It yields the transport
    // error's code, or empty if the send returned normally.
    auto sendOnce = [request] {
        auto error = test::thrown<HttpTransportError>([&] { CurlHttpTransport::send(request); });
        return error ? error->code() : std::optional<HttpTransportError::Code>();
    };

    std::vector<std::future<std::optional<HttpTransportError::Code>>> sends;
    std::vector<UniqueFd> connections;
    // Each exchange is accepted before the next starts, so all three are connected and idle when
    // the stop comes. The accepted fds stay open in `connections`, so the peer never closes and
    // never answers.
    for (int i = 0; i < 3; ++i) {
        sends.push_back(std::async(std::launch::async, sendOnce));
        connections.push_back(acceptWithin(listening.get(), std::chrono::seconds(60)));
        ASSERT_TRUE(connections.back().valid()) << "exchange " << i << " never connected";
    }
    ProcessEnd::begin();
    for (auto& send : sends) {
        ASSERT_EQ(send.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still waiting";
        // Each cut-off exchange must fail with `failed`, not return a response.
        EXPECT_EQ(send.get(), HttpTransportError::Code::failed);
    }

    // A send after the stop fails too, and the zero-wait accept shows it never reached the
    // listener.
    EXPECT_EQ(sendOnce(), HttpTransportError::Code::failed);
    EXPECT_FALSE(acceptWithin(listening.get(), std::chrono::milliseconds(0)).valid())
        << "an exchange after the stop connected";
}

// Exit code of a child that could not make a world of its own to look names up in.
constexpr int noNamespace = 77;

// In a mount namespace of this process's own, /etc/resolv.conf names a server on loopback that takes
// every query and never answers: the lookup of the exchange's host is still under way when the stop
// comes, and must not be waited for.
void stopDuringANameLookupThatNeverEnds() {
    // A new mount namespace, with "/" made recursively private, so the bind mount below stays
    // inside this child. Without privilege this fails, and exit code 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        std::_Exit(noNamespace);
    test::TempDir dir;
    // Five attempts of 30 seconds each let the resolver wait about 150 seconds on its own, beyond
    // the 60-second wait below.
    test::writeFile(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    // A UDP socket on loopback port 53 that receives queries; nothing ever reads or answers them.
    UniqueFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 53 also needs privilege, so either failure gives the same skip code.
    if (::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::_Exit(noNamespace);

    auto send = std::async(std::launch::async, [] {
        CurlHttpTransport::Request request;
        // A host name, so the request has to go through the resolver configured above.
        request.url = "http://never-resolved.example/graphql";
        request.idleTimeout = std::chrono::seconds(250);
        request.totalTimeout = std::chrono::seconds(250);
        return test::thrown<HttpTransportError>([&] { CurlHttpTransport::send(request); }).has_value();
    });
    pollfd query{server.get(), POLLIN, 0};
    // A readable query proves the lookup is under way before the stop begins.
    ASSERT_EQ(::poll(&query, 1, 60'000), 1) << "the name was never looked up";
    ProcessEnd::begin();
    ASSERT_EQ(send.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the lookup was waited for";
    // True means the send threw HttpTransportError rather than returning.
    EXPECT_TRUE(send.get());
}

// The end of the process is for the whole process, so each check runs in a child of this test program,
// named by `childVariable`; the parent bounds the wait.
constexpr const char* childVariable = "PELKO_TEST_TRANSPORT_STOP";

// Runs just the named test of this program in a child that has the variable set, bounded at 200
// seconds. An empty result is read by the callers as the child not finishing.
std::optional<int> runStopCheckInChild(const std::string& testName) {
    return test::runTestInChild("CurlHttpTransportStopTest." + testName,
                                test::processEnvironmentWith({{childVariable, "1"}}),
                                std::chrono::seconds(200));
}

TEST(CurlHttpTransportStopTest, TheEndCutsOffExchangesAServerNeverAnswersAndRefusesLaterOnes) {
    // In the child the check runs directly; in the parent this starts the child and judges its
    // exit status.
    if (Environment::process().get(childVariable)) return stopWhileAServerNeverAnswers();
    auto status = runStopCheckInChild("TheEndCutsOffExchangesAServerNeverAnswersAndRefusesLaterOnes");
    ASSERT_TRUE(status) << "the checks did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the checks failed";
}

TEST(CurlHttpTransportStopTest, TheEndCutsOffANameLookupThatNeverEnds) {
    if (Environment::process().get(childVariable)) return stopDuringANameLookupThatNeverEnds();
    auto status = runStopCheckInChild("TheEndCutsOffANameLookupThatNeverEnds");
    ASSERT_TRUE(status) << "the checks with a silent name server did not finish";
    // Exit code 77 comes only from the namespace, mount or bind failing in the child.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == noNamespace)
        GTEST_SKIP() << "needs root for a mount namespace and a name server on loopback";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the checks with a silent name server failed";
}

}  // namespace
}  // namespace pelko
