// Languages: remote parsing, the REST request against a loopback server, the local walk and the stack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "DashboardTestSupport.hpp"
#include "dashboard/DashboardLanguagesProvider.hpp"
#include "dashboard/DashboardMetricsService.hpp"
#include "github/CurlHttpTransport.hpp"
#include "support/RoutedHttpServer.hpp"

namespace pelko {
namespace {

TEST(DashboardLanguagesTest, LanguagesAddressEncodesOwnerAndName) {
    EXPECT_EQ(DashboardLanguagesProvider::makeLanguagesURL("https://api.test", {"oc to", "he?llo#x"}),
              "https://api.test/repos/oc%20to/he%3Fllo%23x/languages");
}

struct StoredToken final : GitAuthProviding {
    std::optional<OAuthTokenRecord> record =
        OAuthTokenRecord{"secret-token", "", Date::distantFuture(), {}, "bearer", {}, {}};
    bool hasToken() const override { return record.has_value(); }
    std::optional<OAuthTokenRecord> loadToken() const override { return record; }
    bool deleteToken() override {
        record.reset();
        return true;
    }
};

class LanguagesRequestTest : public ::testing::Test {
  protected:
    test::GitRepository repository;
    test::RoutedHttpServer server;
    std::shared_ptr<StoredToken> token = std::make_shared<StoredToken>();
    std::shared_ptr<test::CountingGitRunner> runner = std::make_shared<test::CountingGitRunner>();
    ProjectMetadata project = test::projectAt(repository.path());
    DashboardLanguagesProvider provider{token, runner, GitHubEndpoints{.apiBase = server.base()}};
    LogCapture logs;

    void SetUp() override { repository.git({"remote", "add", "origin", "git@github.com:octo/hello.git"}); }
    // The answer's languages, or the failure's description.
    std::string outcome() {
        try {
            std::string names;
            for (const auto& [name, bytes] : provider.fetchLanguages(project))
                names += name + "=" + std::to_string(bytes) + " ";
            return names;
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    std::string logged(std::size_t index) {
        return logs.entries("app.pelko.dashboard", "languages").at(index).message;
    }
};

TEST_F(LanguagesRequestTest, SuccessSendsTheTokenAndCachesTheRemoteAndNoTokenMeansNoRequest) {
    server.respond("GET", "/repos/octo/hello/languages", 200, R"({"Swift":1200,"Shell":30})");
    EXPECT_EQ(outcome(), "Shell=30 Swift=1200 ");
    EXPECT_EQ(outcome(), "Shell=30 Swift=1200 ");
    EXPECT_EQ(runner->processes, 1);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].header("accept"), "application/vnd.github+json");
    for (const auto& entry : logs.entries()) EXPECT_EQ(entry.message.find("secret-token"), std::string::npos);

    token->record->accessToken.clear();
    EXPECT_EQ(outcome(), "");
    token->record.reset();
    EXPECT_EQ(outcome(), "");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(LanguagesRequestTest, StatusCodesAndBodiesMapToCountsErrorsOrEmptyAnswers) {
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {401, "{}", "unauthorized"},
        {403, "{}", "unauthorized"},
        {404, R"({"message":"Not Found"})", ""},
        {500, "upstream broke", "httpError(code: 500)"},
        // Numbers are clamped into range before conversion; other members are skipped.
        {200,
         R"({"Swift":1200,"Shell":-3,"C":"text","Go":12.9,"Big":1e300,"Huge":18446744073709551615,"Null":null})",
         "Big=" + max + " Go=12 Huge=" + max + " Shell=0 Swift=1200 "},
        {200, "[1,2]", "invalidResponse"},
        {200, "\"Swift\"", "invalidResponse"},
        {200, "{not json", "invalidResponse"},
    };
    for (const auto& [status, body, expected] : cases) {
        server.respond("GET", "/repos/octo/hello/languages", status, body);
        EXPECT_EQ(outcome(), expected) << status << " " << body;
    }
    EXPECT_EQ(logged(3), "dashboard.languages: HTTP 500 for octo/hello: upstream broke");
}

TEST_F(LanguagesRequestTest, ErrorBodiesAreLoggedUpToABoundedPrefix) {
    const std::size_t limit = DashboardLanguagesProvider::loggedBodyLimit;
    const std::string prefix = "dashboard.languages: HTTP 500 for octo/hello: ";
    const std::string big(CurlHttpTransport::maximumBodySize, 'x');
    // "é" is two bytes: a cut that would split it falls before it.
    const std::string accented = std::string(limit - 1, 'a') + "\u00e9" + "tail";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(limit, 'y'), std::string(limit, 'y')},
        {big, std::string(limit, 'x') + "\u2026 (cut, " + std::to_string(big.size()) + " bytes in all)"},
        {accented,
         std::string(limit - 1, 'a') + "\u2026 (cut, " + std::to_string(accented.size()) + " bytes in all)"},
        {"bad \xff byte", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        server.respond("GET", "/repos/octo/hello/languages", 500, cases[i].first);
        EXPECT_EQ(outcome(), "httpError(code: 500)");
        EXPECT_EQ(logged(i), prefix + cases[i].second) << i;
    }
}

TEST_F(LanguagesRequestTest, RemotesOnOtherHostsNeverAskGitHub) {
    server.respond("GET", "/repos/owner/repo/languages", 200, R"({"C":1})");
    for (const char* remote :
         {"https://gitlab.example/x@github.com:owner/repo", "https://gitlab.example/github.com/owner/repo",
          "https://github.com@gitlab.example/owner/repo", "https://a@b@github.com/owner/repo",
          "gitlab.example:github.com/owner/repo", "github.com/owner/repo",
          "https://github.com.evil.example/owner/repo"}) {
        repository.git({"remote", "set-url", "origin", remote});
        EXPECT_EQ(outcome(), "unableToResolveRemote") << remote;
    }
    EXPECT_TRUE(server.requests().empty());
    // The same provider asks for a GitHub remote, so it is the remote that kept it from asking.
    repository.git({"remote", "set-url", "origin", "https://github.com/owner/repo.git"});
    EXPECT_EQ(outcome(), "C=1 ");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LanguagesRequestTest, UnresolvableRemotesAreRetriedAndNeverRequested) {
    repository.git({"remote", "set-url", "origin", "https://github.com/octo/.."});
    EXPECT_EQ(outcome(), "unableToResolveRemote");
    repository.git({"remote", "set-url", "origin", "https://octo:s3cret@gitlab.com/octo/hello"});
    EXPECT_EQ(outcome(), "unableToResolveRemote");
    EXPECT_EQ(logged(2), "dashboard.languages: unsupported remote URL https://gitlab.com/octo/hello");
    repository.git({"remote", "remove", "origin"});
    int before = runner->processes;
    EXPECT_EQ(outcome(), "unableToResolveRemote");
    EXPECT_EQ(runner->processes - before, 2);  // get-url, then the configuration
    EXPECT_TRUE(server.requests().empty());
}

std::int64_t allocated(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

TEST(LocalLanguageBreakdownTest, WalkSkipsHiddenDependencyAndBuildFolders) {
    test::TempDir root;
    const std::string text(5000, 'x');
    test::writeFile(root / "README.MD", "# hi");
    for (const char* file : {"src/app.ts", "src/deep/util.TSX", "Makefile", ".eslintrc.json",
                             "node_modules/x.js", "lib/Build/y.js", "a/b/DERIVEDDATA/z.swift", "vendor/v.go",
                             "dist/d.js", "pkg/.git/hooks/h.sh", ".hidden/h.py", "dist.d/.build/q.rs"}) {
        test::writeFile(root / file, text);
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
    using Stack = DashboardProjectSummary::TechStack;
    EXPECT_EQ(DashboardMetricsService::buildTechStack({{"A", 0}, {"B", 0}}), Stack{});
    // All seven count in the total; the five listed share less than all of it.
    EXPECT_EQ(
        DashboardMetricsService::buildTechStack(
            {{"A", 10}, {"B", 70}, {"C", 5}, {"D", 40}, {"E", 30}, {"F", 20}, {"G", 25}}),
        (Stack{200, {{"B", 70, 0.35}, {"D", 40, 0.2}, {"E", 30, 0.15}, {"G", 25, 0.125}, {"F", 20, 0.1}}}));
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(DashboardMetricsService::buildTechStack({{"A", max}, {"B", max}}),
              (Stack{max, {{"A", max, 1.0}, {"B", max, 1.0}}}));
}

}  // namespace
}  // namespace pelko
