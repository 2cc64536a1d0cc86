// A user's own git configuration, in a global file of the test's own, changes nothing the page gets:
// patches are git's plain unified form, every file the history lists opens with its patch, and names
// and subjects read as they were written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "git/GitOutputText.hpp"
#include "git/GitTestSupport.hpp"

namespace pelko {
namespace {

using test::GitRepo;

struct Settings {
    const char* name;
    const char* diffPrefix;  // the [diff] line that sets the user's prefixes
};

class GitUserConfigurationTest : public ::testing::TestWithParam<Settings> {
  protected:
    void SetUp() override {
        test::writeFile(external, "#!/bin/sh\necho EXTERNAL TOOL\n");
        ASSERT_EQ(::chmod(external.c_str(), 0755), 0);
        test::writeFile(config, std::string("[user]\n\tname = Ada\n\temail = ada@example.com\n") +
                                    "[color]\n\tui = always\n[diff]\n\texternal = " + external.string() +
                                    "\n\trelative = true\n\trenames = copies\n\tsubmodule = log\n\t" +
                                    GetParam().diffPrefix +
                                    "\n[i18n]\n\tlogOutputEncoding = latin1\n[log]\n\tshowRoot = false\n");

        work.git({"init", "-q"});
        work.write("pkg/a.txt", "a\n");
        work.write("top.txt", "top\n");
        work.git({"add", "-A"});
        work.git({"commit", "-q", "--author=José Núñez <jose@example.com>", "-m", "Über café"});
        work.write("pkg/a.txt", "a\nb\n");
        work.write("top.txt", "top\nmore\n");
        work.commitAll("Zweite Änderung");
        work.write("pkg/a.txt", "a\nb\nc\n");
        work.write("pkg/staged.txt", "staged\n");
        work.git({"add", "pkg/staged.txt"});
        project = h.projects->add(work / "pkg");
    }

    Json onlyPayload(const std::string& type) {
        EXPECT_TRUE(h.sink->waitForType(type));
        auto payloads = h.sink->payloads(type);
        EXPECT_EQ(payloads.size(), 1u);
        h.sink->clear();
        return payloads.empty() ? Json() : payloads[0];
    }

    test::TempDir home;
    std::filesystem::path config = home / "gitconfig";
    std::filesystem::path external = home / "external-diff";
    test::GitServiceHarness h{"https://github.com", {{"GIT_CONFIG_GLOBAL", config.string()}}};
    GitRepo work{h.dir / "work"};
    GitRepo folder{h.dir / "work" / "pkg"};  // plain git, with the tests' own plain configuration
    Uuid project;
};

TEST_P(GitUserConfigurationTest, PatchesHistoryAndNamesAreGitsPlainForm) {
    // Working-tree diffs: git's plain patch from the folder, whole tree and by file.
    h.service->fetchDiff(project, {});
    Json files = onlyPayload("git/diff")["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["patch"], folder.git({"diff", "--cached", "--relative"}));
    EXPECT_EQ(files[1]["patch"], folder.git({"diff", "--relative"}));
    h.service->fetchDiff(project, {{"a.txt", GitDiffStage::head}});
    EXPECT_EQ(onlyPayload("git/diff")["files"][0]["patch"],
              folder.git({"diff", "HEAD", "--relative", "--", "a.txt"}));
    for (const auto& file : files) {
        std::string patch = file["patch"];
        EXPECT_EQ(patch.find('\x1b'), std::string::npos);
        EXPECT_TRUE(patch.starts_with("diff --git a/")) << patch;
    }

    // The history names its authors, subjects and every commit's files, the root's too; each opens.
    h.service->fetchCommitHistory(project, std::nullopt, 20, std::nullopt);
    Json edges = onlyPayload("git/history")["edges"];
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0]["messageHeadline"], "Zweite Änderung");
    EXPECT_EQ(edges[1]["messageHeadline"], "Über café");
    EXPECT_EQ(edges[1]["author"]["name"], "José Núñez");
    for (const auto& edge : edges) {
        const std::string oid = edge["oid"];
        EXPECT_EQ(edge["files"], Json::parse(R"([{"path":"pkg/a.txt","additions":1,"deletions":0},
            {"path":"top.txt","additions":1,"deletions":0}])"));
        for (const auto& listed : edge["files"]) {
            const std::string path = listed["path"];
            SCOPED_TRACE(path);
            h.service->fetchCommitDiff(project, oid, path);
            Json file = onlyPayload("git/commit/diff")["files"][0];
            std::string plain = edge == edges.back() ? work.git({"show", oid, "--pretty=format:", "--", path})
                                                     : work.git({"diff", oid + "^!", "--", path});
            EXPECT_FALSE(plain.empty());
            EXPECT_EQ(file["patch"], plain);
            EXPECT_EQ(file["additions"], 1);
        }
    }

    // A file past the per-file bound beside a small one: the bound finds git's file headers.
    work.write("pkg/big.txt", "small\n");
    work.commitAll("big");
    std::string big;
    while (big.size() <= GitService::diffFileLimit) big += std::string(63, 'b') + "\n";
    work.write("pkg/big.txt", big);
    work.write("pkg/a.txt", "a\nb\nc\nd\n");
    h.service->fetchDiff(project, {{"", GitDiffStage::unstaged}});
    std::string patch = onlyPayload("git/diff")["files"][0]["patch"];
    EXPECT_NE(patch.find("diff --git a/big.txt b/big.txt\n"), std::string::npos);
    EXPECT_NE(patch.find("Binary files a/big.txt and b/big.txt differ\n"), std::string::npos);
    const std::string small = folder.git({"diff", "--relative", "--", "a.txt"});
    EXPECT_FALSE(small.empty());
    EXPECT_NE(patch.find(small), std::string::npos);
}

// A file copied from one the same commit changes: the history counts it as the commit's diff does,
// not against its source as the user's copy detection would.
TEST_P(GitUserConfigurationTest, TheHistoryCountsEachFileAsItsCommitDiffDoes) {
    work.commitAll("setup");
    std::string lines;
    for (int line = 1; line <= 50; ++line) lines += std::to_string(line) + "\n";
    work.write("pkg/long.txt", lines);
    work.commitAll("long");
    work.write("pkg/copy.txt", lines + "copied\n");
    work.write("pkg/long.txt", lines + "changed\n");
    work.commitAll("copy");

    h.service->fetchCommitHistory(project, std::nullopt, 1, std::nullopt);
    Json edge = onlyPayload("git/history")["edges"][0];
    EXPECT_EQ(edge["files"], Json::parse(R"([{"path":"pkg/copy.txt","additions":51,"deletions":0},
        {"path":"pkg/long.txt","additions":1,"deletions":0}])"));
    for (const auto& listed : edge["files"]) {
        SCOPED_TRACE(listed["path"].get<std::string>());
        h.service->fetchCommitDiff(project, edge["oid"], listed["path"]);
        Json file = onlyPayload("git/commit/diff")["files"][0];
        EXPECT_EQ(file["additions"], listed["additions"]);
        EXPECT_EQ(file["deletions"], listed["deletions"]);
    }
}

// A submodule's change is git's patch of its commit line, in the working tree and in a commit, whatever
// the user's form for submodules.
TEST_P(GitUserConfigurationTest, ASubmoduleChangeIsGitsPlainPatch) {
    GitRepo lib;
    lib.commit("one");
    work.git({"submodule", "add", "-q", lib.path().string(), "pkg/lib"});
    work.commitAll("lib");
    GitRepo inner{work / "pkg/lib"};
    inner.commit("two");
    work.commitAll("lib two");
    inner.commit("three");

    h.service->fetchDiff(project, {{"", GitDiffStage::unstaged}});
    const std::string plain = folder.git({"diff", "--relative"});
    EXPECT_TRUE(plain.starts_with("diff --git a/lib b/lib\n")) << plain;
    EXPECT_EQ(onlyPayload("git/diff")["files"][0]["patch"], plain);
    h.service->fetchCommitDiff(project, work.head(), "pkg/lib");
    EXPECT_EQ(onlyPayload("git/commit/diff")["files"][0]["patch"],
              work.git({"diff", "HEAD^!", "--", "pkg/lib"}));
}

TEST_P(GitUserConfigurationTest, TheBranchMapCountsEveryChangedFileOfTheRepository) {
    std::string base = work.git({"branch", "--show-current"});
    base.erase(base.find_last_not_of('\n') + 1);
    work.git({"stash", "-q", "--include-untracked"});
    work.git({"checkout", "-q", "-b", "one"});
    work.write("pkg/one.txt", "one\n");
    work.write("top-one.txt", "one\n");
    work.commitAll("one commit");
    work.git({"checkout", "-q", "-b", "two"});
    work.write("top-two.txt", "two\n");
    work.commitAll("second commit");
    work.git({"checkout", "-q", base});

    h.service->fetchBranchMap(project, 50);
    std::map<std::string, Json> counts;
    Json map = onlyPayload("git/branch-map");
    for (const auto& node : map["nodes"]) counts[node["name"]] = node.value("changedFileCount", Json());
    EXPECT_EQ(counts["one"], 2);  // one commit on its base: read from its log
    EXPECT_EQ(counts["two"], 3);  // two commits: read from a diff against the base
    for (const auto& node : map["nodes"]) {
        if (node["name"] != "one") continue;
        EXPECT_EQ(node.value("overlaps", Json()), Json::parse(R"([{"branch":"two","fileCount":2,
            "samplePaths":["pkg/one.txt","top-one.txt"]}])"));
    }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, GitUserConfigurationTest,
                         ::testing::Values(Settings{"noPrefix", "noprefix = true"},
                                           Settings{"mnemonicPrefix", "mnemonicPrefix = true"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko
