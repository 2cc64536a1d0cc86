// Language breakdown: remote parsing, the REST request against a loopback server, decoding, the local
// walk and the reduction to five languages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "DashboardTestSupport.hpp"
#include "dashboard/DashboardLanguagesProvider.hpp"
#include "dashboard/DashboardMetricsService.hpp"
#include "github/HttpTransportError.hpp"
#include "support/RoutedHttpServer.hpp"

namespace pelko {
namespace {

using Coordinates = DashboardLanguagesProvider::RepositoryCoordinates;
using ProviderError = DashboardLanguagesProvider::ProviderError;

TEST(DashboardLanguagesTest, RemoteAddressesThatNameAGitHubRepository) {
    struct Case {
        std::string remote;
        std::optional<Coordinates> expected;
    };
    const std::vector<Case> cases = {
        {"https://github.com/Octo/Hello.git\n", Coordinates{"Octo", "Hello"}},
        {"https://github.com/octo/hello", Coordinates{"octo", "hello"}},
        {"https://GitHub.com/octo/hello/tree/main", Coordinates{"octo", "hello"}},
        {"ssh://git@github.com/octo/hello.git", Coordinates{"octo", "hello"}},
        {"git@github.com:octo/hello.git", Coordinates{"octo", "hello"}},
        {"github.com/octo/hello", Coordinates{"octo", "hello"}},
        {"https://gitlab.com/octo/hello.git", std::nullopt},
        {"git@gitlab.com:octo/hello.git", std::nullopt},
        // One path part: no other form is tried.
        {"https://github.com/octo", std::nullopt},
        {"@github.com:octo/hello", std::nullopt},
        {"", std::nullopt},
        // Dot segments would be collapsed on the way and send the token elsewhere.
        {"https://github.com/../..", std::nullopt},
        {"git@github.com:octo/..", std::nullopt},
        {"github.com/./hello", std::nullopt},
        {"https://github.com/%2E%2E/hello", std::nullopt},
        // Only GitHub's host and its subdomains are GitHub; a host that merely contains it is not.
        {"https://www.GitHub.com/octo/hello", Coordinates{"octo", "hello"}},
        {"https://github.com.evil.example/octo/hello", std::nullopt},
        {"https://notgithub.com/octo/hello", std::nullopt},
        {"git@github.com.evil.example:octo/hello.git", std::nullopt},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(DashboardLanguagesProvider::parseRemoteURL(entry.remote, "github.com"), entry.expected)
            << entry.remote;
    }
    // The host is the configured one: a GitHub Enterprise address counts, github.com then does not.
    EXPECT_EQ(DashboardLanguagesProvider::parseRemoteURL("git@ghe.example:octo/hello.git", "ghe.example"),
              (Coordinates{"octo", "hello"}));
    EXPECT_EQ(DashboardLanguagesProvider::parseRemoteURL("https://github.com/octo/hello", "ghe.example"),
              std::nullopt);
    EXPECT_EQ(DashboardLanguagesProvider::makeLanguagesURL("https://api.test", {"oc to", "he?llo#x"}),
              "https://api.test/repos/oc%20to/he%3Fllo%23x/languages");
}

TEST(DashboardLanguagesTest, DecodingKeepsNumbersClampedAndSkipsTheRest) {
    auto languages = DashboardLanguagesProvider::decodeLanguagesResponse(
        R"({"Swift":1200,"Shell":-3,"C":"text","Go":12.9,"Big":1e300,"Huge":18446744073709551615,"Null":null})");
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(languages,
              (LanguageByteCounts{{"Swift", 1200}, {"Shell", 0}, {"Go", 12}, {"Big", max}, {"Huge", max}}));
    for (const char* body : {"[1,2]", "\"Swift\"", "{not json"}) {
        try {
            DashboardLanguagesProvider::decodeLanguagesResponse(body);
            ADD_FAILURE() << body;
        } catch (const ProviderError& error) {
            EXPECT_EQ(error.code(), ProviderError::Code::invalidResponse) << body;
        }
    }
}

struct StoredToken final : GitAuthProviding {
    std::optional<OAuthTokenRecord> record;
    bool hasToken() const override { return record.has_value(); }
    std::optional<OAuthTokenRecord> loadToken() const override { return record; }
    void deleteToken() override { record.reset(); }
};

class LanguagesRequestTest : public ::testing::Test {
  protected:
    test::GitRepository repository;
    test::RoutedHttpServer server;
    std::shared_ptr<StoredToken> token = std::make_shared<StoredToken>();
    std::shared_ptr<test::CountingGitRunner> runner = std::make_shared<test::CountingGitRunner>();
    ProjectMetadata project = test::projectAt(repository.path());
    std::unique_ptr<DashboardLanguagesProvider> provider;
    LogCapture logs;

    void SetUp() override {
        repository.git({"remote", "add", "origin", "git@github.com:octo/hello.git"});
        token->record = OAuthTokenRecord{"secret-token", "", Date::distantFuture(), {}, "bearer", {}, {}};
        GitHubEndpoints endpoints;
        endpoints.apiBase = server.base();
        provider = std::make_unique<DashboardLanguagesProvider>(token, runner, endpoints);
    }
    void respond(int status, const std::string& body) {
        server.respond("GET", "/repos/octo/hello/languages", status, body);
    }
    std::optional<ProviderError::Code> failure() {
        try {
            provider->fetchLanguages(project);
        } catch (const ProviderError& error) {
            return error.code();
        }
        return std::nullopt;
    }
};

TEST_F(LanguagesRequestTest, SuccessSendsTheTokenAndCachesTheRemote) {
    respond(200, R"({"Swift":1200,"Shell":30})");
    EXPECT_EQ(provider->fetchLanguages(project), (LanguageByteCounts{{"Swift", 1200}, {"Shell", 30}}));
    int gitRuns = runner->processes;
    EXPECT_EQ(gitRuns, 1);
    EXPECT_EQ(provider->fetchLanguages(project).size(), 2u);
    EXPECT_EQ(runner->processes, gitRuns);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].header("accept"), "application/vnd.github+json");
    for (const auto& entry : logs.entries()) EXPECT_EQ(entry.message.find("secret-token"), std::string::npos);
}

TEST_F(LanguagesRequestTest, StatusCodesMapToErrorsOrEmptyAnswers) {
    for (int status : {401, 403}) {
        respond(status, "{}");
        EXPECT_EQ(failure(), ProviderError::Code::unauthorized) << status;
    }
    respond(404, R"({"message":"Not Found"})");
    EXPECT_TRUE(provider->fetchLanguages(project).empty());

    respond(500, "upstream broke");
    try {
        provider->fetchLanguages(project);
        ADD_FAILURE();
    } catch (const ProviderError& error) {
        EXPECT_STREQ(error.what(), "httpError(code: 500)");
    }
    auto errors = logs.entries("app.pelko.dashboard", "languages");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().message, "dashboard.languages: HTTP 500 for octo/hello: upstream broke");

    respond(200, "[]");
    EXPECT_EQ(failure(), ProviderError::Code::invalidResponse);
}

TEST_F(LanguagesRequestTest, NoTokenMeansNoRequest) {
    respond(200, R"({"Swift":1})");
    token->record->accessToken.clear();
    EXPECT_TRUE(provider->fetchLanguages(project).empty());
    token->record.reset();
    EXPECT_TRUE(provider->fetchLanguages(project).empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LanguagesRequestTest, UnresolvableRemotesAreRetriedAndNeverRequested) {
    repository.git({"remote", "set-url", "origin", "https://github.com/octo/.."});
    EXPECT_EQ(failure(), ProviderError::Code::unableToResolveRemote);
    repository.git({"remote", "set-url", "origin", "https://octo:s3cret@gitlab.com/octo/hello"});
    EXPECT_EQ(failure(), ProviderError::Code::unableToResolveRemote);
    auto entries = logs.entries("app.pelko.dashboard", "languages");
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].message,
              "dashboard.languages: unsupported remote URL https://gitlab.com/octo/hello");
    repository.git({"remote", "remove", "origin"});
    int before = runner->processes;
    EXPECT_EQ(failure(), ProviderError::Code::unableToResolveRemote);
    EXPECT_EQ(runner->processes - before, 2);  // get-url, then the configuration
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LanguagesRequestTest, TransportFailureIsThrownUnchanged) {
    GitHubEndpoints endpoints;
    endpoints.apiBase = "http://127.0.0.1:1";
    DashboardLanguagesProvider unreachable(token, runner, endpoints);
    EXPECT_THROW(unreachable.fetchLanguages(project), HttpTransportError);
}

std::int64_t allocated(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

TEST(LocalLanguageBreakdownTest, WalkSkipsHiddenDependencyAndBuildFolders) {
    test::TempDir root;
    const std::string text(5000, 'x');
    test::writeFile(root / "src/app.ts", text);
    test::writeFile(root / "src/deep/util.TSX", text);
    test::writeFile(root / "README.MD", "# hi");
    test::writeFile(root / "Makefile", text);
    test::writeFile(root / ".eslintrc.json", text);
    for (const char* skipped :
         {"node_modules/x.js", "lib/Build/y.js", "a/b/DERIVEDDATA/z.swift", "vendor/v.go", "dist/d.js",
          "pkg/.git/hooks/h.sh", ".hidden/h.py", "dist.d/.build/q.rs"}) {
        test::writeFile(root / skipped, text);
    }
    test::TempDir elsewhere;
    test::writeFile(elsewhere / "linked.py", text);
    std::filesystem::create_directory_symlink(elsewhere.path(), root / "linked");
    std::filesystem::create_symlink(root / "src/app.ts", root / "alias.ts");

    auto languages = DashboardMetricsService::computeLocalLanguageBreakdown(test::projectAt(root.path()));
    EXPECT_EQ(languages, (LanguageByteCounts{{"TypeScript", allocated(root / "src/app.ts") +
                                                                allocated(root / "src/deep/util.TSX")},
                                             {"Markdown", allocated(root / "README.MD")}}));

    // A link as the project root is followed; a missing root is empty.
    EXPECT_EQ(DashboardMetricsService::computeLocalLanguageBreakdown(test::projectAt(root / "linked")).size(),
              1u);
    EXPECT_TRUE(
        DashboardMetricsService::computeLocalLanguageBreakdown(test::projectAt(root / "missing")).empty());
}

TEST(LocalLanguageBreakdownTest, TechStackKeepsFiveLargestAndTotalsWithSaturation) {
    EXPECT_EQ(DashboardMetricsService::buildTechStack({}), DashboardProjectSummary::TechStack{});
    EXPECT_EQ(DashboardMetricsService::buildTechStack({{"A", 0}, {"B", 0}}),
              DashboardProjectSummary::TechStack{});

    auto stack = DashboardMetricsService::buildTechStack(
        {{"A", 10}, {"B", 70}, {"C", 5}, {"D", 40}, {"E", 30}, {"F", 20}, {"G", 25}});
    EXPECT_EQ(stack.totalBytes, 200);
    std::vector<std::string> names;
    double ratios = 0;
    for (const auto& entry : stack.languages) {
        names.push_back(entry.name);
        ratios += entry.ratio;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "D", "E", "G", "F"}));
    EXPECT_DOUBLE_EQ(stack.languages[0].ratio, 0.35);
    EXPECT_LT(ratios, 1.0);

    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    auto huge = DashboardMetricsService::buildTechStack({{"A", max}, {"B", max}});
    EXPECT_EQ(huge.totalBytes, max);
    EXPECT_DOUBLE_EQ(huge.languages[0].ratio, 1.0);
}

}  // namespace
}  // namespace pelko
