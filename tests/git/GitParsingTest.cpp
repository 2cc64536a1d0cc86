// The pure readers of git's output and of remote URLs, case by case.
#include <gtest/gtest.h>

#include "git/GitOutputText.hpp"
#include "git/GitPatchText.hpp"
#include "git/GitRemoteURL.hpp"
#include "git/GitService.hpp"
#include "git/GitStatusDetailMapper.hpp"
#include "git/GitWorkingTreeParser.hpp"

namespace pelko {
namespace {

TEST(GitStatusParsingTest, BranchLinesAndEntries) {
    struct Case {
        std::string header;
        std::string branch;
        int ahead;
        int behind;
    };
    const Case cases[] = {
        {"## main...origin/main [ahead 2, behind 1]", "main", 2, 1},
        {"## main...origin/main [behind 3]", "main", 0, 3},
        {"## main...origin/main [gone]", "main", 0, 0},
        {"## main", "main", 0, 0},
        {"## HEAD (no branch)", "HEAD (no branch)", 0, 0},
        {"## No commits yet on main", "main", 0, 0},
    };
    Uuid id = Uuid::random();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto status = GitService::parseStatus(c.header + "\n", id);
        EXPECT_EQ(status.branch, c.branch);
        EXPECT_EQ(status.ahead, c.ahead);
        EXPECT_EQ(status.behind, c.behind);
    }

    auto status = GitService::parseStatus(
        "## main\nR  \"a -> b.txt\" -> \"c d.txt\"\nUU conflict.txt\n?? \"\\346\\227\\245.txt\"\nx\n", id);
    EXPECT_EQ(status.staged,
              (std::vector<GitStatusPayload::File>{{"c d.txt", "R "}, {"conflict.txt", "UU"}}));
    EXPECT_EQ(status.unstaged, (std::vector<GitStatusPayload::File>{{"conflict.txt", "UU"}}));
    EXPECT_EQ(status.untracked, (std::vector<GitStatusPayload::File>{{"\xE6\x97\xA5.txt", "?"}}));
    EXPECT_EQ(status.pending, 4);
}

TEST(GitStatusDetailMapperTest, TreesPutFoldersFirstAndKeepAFolderChangesOwnStatus) {
    GitStatusDetailMapper mapper;
    auto nodes = mapper.buildTree({{"src/a.swift", "modified"},
                                   {"src/lib/b.swift", "added"},
                                   {"README", "modified"},
                                   {"docs", "deleted"},
                                   {"docs/x.md", "added"},
                                   {"b.txt", "added"},
                                   {"A.txt", "added"}});
    Json json = Json::array();
    for (const auto& node : nodes) json.push_back(node.toJson());
    EXPECT_EQ(json, Json::parse(R"([
        {"path":"docs","status":"deleted","children":[{"path":"x.md","status":"added"}]},
        {"path":"src","status":"directory","children":[
            {"path":"lib","status":"directory","children":[{"path":"b.swift","status":"added"}]},
            {"path":"a.swift","status":"modified"}]},
        {"path":"A.txt","status":"added"},
        {"path":"b.txt","status":"added"},
        {"path":"README","status":"modified"}])"));
}

TEST(GitWorkingTreeParserTest, ShortAndIgnoredLinesAreSkipped) {
    EXPECT_TRUE(
        GitWorkingTreeParser().parse("# branch.head main\n1 M broken\n2 R.\nu UU\n! ignored.txt\n").empty());
}

TEST(GitOutputTextTest, IntegersTakeOneSignAtMost) {
    EXPECT_EQ(GitOutputText::parseInteger("+5"), 5);
    EXPECT_EQ(GitOutputText::parseInteger("-5"), -5);
    for (const char* text : {"+-5", "-+5", "++5", "--5", "+", "", "5 ", "9223372036854775808"})
        EXPECT_EQ(GitOutputText::parseInteger(text), std::nullopt) << text;
}

TEST(GitDiffParsingTest, NumstatAndRenamedPaths) {
    auto counts = GitService::parseNumstat("3\t1\ta.txt\r\n-\t-\timg.png\n10\t0\tb.txt\nbad line\n");
    EXPECT_EQ(counts.additions, 13);
    EXPECT_EQ(counts.deletions, 1);
    EXPECT_TRUE(counts.isBinary);
    EXPECT_FALSE(GitService::parseNumstat("1\t2\tx\n").isBinary);

    const std::pair<const char*, const char*> renames[] = {
        {"plain/path.txt", "plain/path.txt"}, {"src/{old => new}/a.txt", "src/new/a.txt"},
        {"{ => sub}/a.txt", "sub/a.txt"},     {"dir/{sub => }/f.txt", "dir/f.txt"},
        {"old.txt => new.txt", "new.txt"},    {"{a => b}/{c => d}.txt", "b/d.txt"},
    };
    for (const auto& [input, expected] : renames)
        EXPECT_EQ(GitService::normalizeRenamedPath(input), expected) << input;
}

TEST(GitRemoteURLTest, RemotesReadAsGitHubRepositoriesOrRefused) {
    const RepositoryCoordinates octo{"octo", "repo"};
    const std::pair<std::string, std::optional<RepositoryCoordinates>> cases[] = {
        {"git@github.com:octo/repo.git", octo},
        {"github.com:octo/repo", octo},
        {"git@github.com:/octo/repo", octo},
        {"ssh://git@github.com/octo/repo", octo},
        {"ssh://git@github.com:22/octo/repo.git", octo},
        {"git://github.com/octo/repo", octo},
        {"https://github.com/octo/repo.git", octo},
        {"HTTPS://GitHub.COM/octo/repo/", octo},
        {"https://x-access-token:t0k@github.com:443/octo/repo", octo},
        {"https://www.github.com/octo/repo", octo},
        {"  https://github.com/octo/repo\n", octo},
        {"git@github.com:Octo-Cat/my.repo_2.git", RepositoryCoordinates{"Octo-Cat", "my.repo_2"}},
        {"git@github.com:octo/repo.git.git", RepositoryCoordinates{"octo", "repo.git"}},
        // Another host hidden in a path, a user name or a second "@".
        {"https://gitlab.example/x@github.com:octo/repo", std::nullopt},
        {"https://gitlab.example/github.com/octo/repo", std::nullopt},
        {"https://github.com@gitlab.example/octo/repo", std::nullopt},
        {"https://a@b@github.com/octo/repo", std::nullopt},
        {"git@evil.example:github.com/octo/repo", std::nullopt},
        {"a@b@github.com:octo/repo", std::nullopt},
        {"gitlab.example/x@github.com:octo/repo", std::nullopt},
        {"https://github.com.evil.example/octo/repo", std::nullopt},
        {"https://notgithub.com/octo/repo", std::nullopt},
        {"git@notgithub.com:octo/repo", std::nullopt},
        // Hosts that are not plain names, ports that are not numbers, schemes git would not use here.
        {"https://[::1]/octo/repo", std::nullopt},
        {"https://github.com:https/octo/repo", std::nullopt},
        {"https://github.com:/octo/repo", std::nullopt},
        {"https://github.com:99999/octo/repo", std::nullopt},
        {"https://git%68ub.com/octo/repo", std::nullopt},
        {"git@[github.com]:octo/repo", std::nullopt},
        {"file://github.com/octo/repo", std::nullopt},
        {"https:/github.com/octo/repo", std::nullopt},
        // No scheme and not scp-like: a local path to git.
        {"github.com/octo/repo", std::nullopt},
        {"./github.com:octo/repo", std::nullopt},
        // Exactly owner and name, in GitHub's characters.
        {"https://github.com/octo", std::nullopt},
        {"https://github.com/octo/repo/tree/main", std::nullopt},
        {"https://github.com//octo/repo", std::nullopt},
        {"https://github.com/octo/..", std::nullopt},
        {"git@github.com:octo/.", std::nullopt},
        {"https://github.com/%2E%2E/repo", std::nullopt},
        {"https://github.com/octo/repo?x=1", std::nullopt},
        {"https://github.com/octo/repo#main", std::nullopt},
        {"https://github.com/-octo/repo", std::nullopt},
        {"https://github.com/oc.to/repo", std::nullopt},
        {"git@github.com:octo/re po", std::nullopt},
        {"git@github.com:octo/.git", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(GitRemoteURL::parseGitHubRemoteURL(url, "github.com"), expected) << url;
    }
    // The host is the configured one: an Enterprise host counts, github.com then does not.
    EXPECT_EQ(GitRemoteURL::parseGitHubRemoteURL("git@ghe.example:octo/repo.git", "ghe.example"), octo);
    EXPECT_EQ(GitRemoteURL::parseGitHubRemoteURL("https://github.com/octo/repo", "ghe.example"),
              std::nullopt);
    EXPECT_EQ(GitRemoteURL::parseGitHubRemoteURL("https://127.0.0.1:8080/octo/repo", "127.0.0.1"), octo);
}

TEST(GitPatchTextTest, BinaryNoticeKeepsHeadersAndNamesEachFile) {
    struct Case {
        const char* name;
        std::string patchStart;
        std::string notice;
    };
    const Case cases[] = {
        {"cut inside a text line",
         "diff --git a/a.txt b/a.txt\nindex 1..2 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+yy",
         "diff --git a/a.txt b/a.txt\nindex 1..2 100644\nBinary files a/a.txt and b/a.txt differ\n"},
        {"removed lines that look like headers stay text",
         "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1,2 +0,0 @@\n--- a/x\n-+++ b/y\ndiff --git \"a/\\346\" "
         "\"b/\\346\"\nnew file mode 100644\n--- /dev/null\n+++ \"b/\\346\"\n@@ -0,0 +1 @@\n+z\n",
         "diff --git a/a b/a\nBinary files a/a and b/a differ\ndiff --git \"a/\\346\" \"b/\\346\"\n"
         "new file mode 100644\nBinary files /dev/null and \"b/\\346\" differ\n"},
        {"a name with a space loses git's tab; a binary file and a rename pass as they are",
         "diff --git a/s p b/s p\n--- a/s p\t\n+++ b/s p\t\n@@ -1 +1 @@\n-a\n+b\n"
         "diff --git a/i b/i\nBinary files a/i and b/i differ\n"
         "diff --git a/o b/n\nsimilarity index 100%\nrename from o\nrename to n\n",
         "diff --git a/s p b/s p\nBinary files a/s p and b/s p differ\n"
         "diff --git a/i b/i\nBinary files a/i and b/i differ\n"
         "diff --git a/o b/n\nsimilarity index 100%\nrename from o\nrename to n\n"},
        {"nothing whole", "diff --git a/a b/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GitPatchText::binaryNotice(c.patchStart), c.notice);
    }
}

}  // namespace
}  // namespace pelko
