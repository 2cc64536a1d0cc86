// Remote resolution, status, commit, push, pull, fetch, barrier, status detail and remote tracking
// against real repositories, with a local bare repository as origin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "git/GitOutputText.hpp"
#include "git/GitTestSupport.hpp"
#include "support/TestInChild.hpp"

namespace pelko {
namespace {

using test::GitRepo;

class GitServiceStatusTest : public ::testing::Test {
  protected:
    // The service's clock, which stands still until a test moves it.
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
    test::GitServiceHarness h{"https://github.com", {}, nullptr, nullptr, [this] { return now.load(); }};
    GitRepo origin{h.dir / "origin.git"};
    GitRepo work{h.dir / "work"};
    GitRepo other{h.dir / "other"};
    Uuid id;

    void SetUp() override {
        origin.git({"init", "-q", "--bare"});
        GitRepo(h.dir.path()).git({"clone", "-q", origin.path().string(), work.path().string()});
        work.commit("first", "README", "hello\n");
        work.git({"push", "-q", "-u", "origin", "main"});
        GitRepo(h.dir.path()).git({"clone", "-q", origin.path().string(), other.path().string()});
        id = h.projects->add(work.path());
    }

    // A commit of theirs reaches origin and work fetches it, so work is one behind.
    void theirsOnOriginFetched() {
        other.commit("theirs", "theirs.txt", "x\n");
        other.git({"push", "-q"});
        work.git({"fetch", "-q"});
    }

    Json onlyPayload(const std::string& type) {
        EXPECT_TRUE(h.sink->waitForType(type));
        auto payloads = h.sink->payloads(type);
        EXPECT_EQ(payloads.size(), 1u);
        return payloads.empty() ? Json() : payloads[0];
    }
};

TEST_F(GitServiceStatusTest, StatusListsAheadBehindRenamesConflictFreeChangesAndUnquotedNames) {
    theirsOnOriginFetched();
    work.write("b.txt", "2\n");
    work.commit("two", "a.txt", "1\n");
    work.commit("three", "c.txt", "3\n");
    work.git({"mv", "a.txt", "renamed.txt"});
    work.write("b.txt", "changed\n");
    work.git({"add", "b.txt"});
    work.write("b.txt", "changed again\n");
    work.write("with space.txt", "s\n");
    work.write("日本語.txt", "j\n");

    h.service->refreshStatus(id);
    Json status = onlyPayload("git/status");
    EXPECT_EQ(status["projectId"], id.string());
    EXPECT_EQ(status["branch"], "main");
    EXPECT_EQ(status["ahead"], 2);
    EXPECT_EQ(status["behind"], 1);
    EXPECT_EQ(status["staged"],
              Json::parse(R"([{"path":"b.txt","status":"MM"},{"path":"renamed.txt","status":"R "}])"));
    EXPECT_EQ(status["unstaged"], Json::parse(R"([{"path":"b.txt","status":"MM"}])"));
    EXPECT_EQ(status["untracked"],
              Json::parse(R"([{"path":"with space.txt","status":"?"},{"path":"日本語.txt","status":"?"}])"));
    EXPECT_EQ(status["pending"], 5);
}

TEST_F(GitServiceStatusTest, ActiveProjectAndUnknownProjects) {
    h.service->refreshStatus(std::nullopt);    // no active project: nothing
    h.service->refreshStatus(Uuid::random());  // unknown: nothing
    h.settle();
    h.projects->setActive(id);
    h.service->refreshStatus(std::nullopt);
    h.service->reachRefreshBarrier(id, "r1");
    ASSERT_TRUE(h.sink->waitForCount(2));
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/status", "git/refresh/barrier"}));
    EXPECT_EQ(h.sink->payloads("git/refresh/barrier")[0],
              (Json{{"projectId", id.string()}, {"requestId", "r1"}}));
}

TEST_F(GitServiceStatusTest, FolderOutsideARepositoryGetsOneNoticeAndPlaceholders) {
    test::TempDir plain;
    Uuid plainId = h.projects->add(plain.path());
    h.service->refreshStatus(plainId);
    h.service->refreshStatus(plainId);
    ASSERT_TRUE(h.sink->waitForCount(3));
    h.settle();
    auto events = h.sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload,
              (Json{{"success", false}, {"message", "リモートリポジトリがないプロジェクトです"}}));
    EXPECT_EQ(events[1].payload, GitStatusPayload::placeholder(plainId).toJson());
    EXPECT_EQ(events[2].payload, GitStatusPayload::placeholder(plainId).toJson());
}

TEST_F(GitServiceStatusTest, CommitRefusesBlankMessagesAndKeepsTheMessageAsGiven) {
    h.service->commit(id, " \n\t ");
    ASSERT_TRUE(h.sink->waitForCount(1));
    EXPECT_EQ(h.sink->events()[0].payload["message"], "コミットメッセージを入力してください");
    h.sink->clear();

    work.write("new.txt", "n\n");
    h.service->commit(id, "  --amend spaced  ");
    ASSERT_TRUE(h.sink->waitForCount(2));
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/result", "git/status"}));
    EXPECT_EQ(h.sink->events()[0].payload, (Json{{"success", true}, {"message", "コミットしました"}}));
    EXPECT_EQ(h.sink->events()[1].payload["pending"], 0);
    EXPECT_EQ(work.git({"log", "-1", "--format=%B"}), "  --amend spaced\n\n");
    EXPECT_EQ(work.git({"rev-list", "--count", "HEAD"}), "2\n");
}

TEST_F(GitServiceStatusTest, ACommitWithUnresolvedConflictsIsRefusedAndStagesNothing) {
    work.write("pkg/inside.txt", "inside\n");
    work.commitAll("a folder");
    // A project that is a folder of the repository, with no conflict inside it: the index is one.
    Uuid folderProject = h.projects->add(work / "pkg");
    work.git({"checkout", "-q", "-b", "side"});
    work.commit("side", "README", "side\n");
    work.git({"checkout", "-q", "main"});
    work.commit("main", "README", "main\n");
    const std::string refusal =
        "未解決のコンフリクトがあります。コンフリクトを解決してからコミットしてください";
    // The folder project's views show no conflict: its refusal says where the conflict lies.
    const std::string outsideRefusal =
        "プロジェクトのフォルダの外に未解決のコンフリクトがあります。"
        "コンフリクトを解決してからコミットしてください (README)";
    // A merge, a cherry-pick and a rebase stopped on a conflict, with other work beside it.
    const std::pair<std::string, std::string> stops[] = {
        {"merge", "MERGE_HEAD"}, {"cherry-pick", "CHERRY_PICK_HEAD"}, {"rebase", "REBASE_HEAD"}};
    for (const auto& [operation, operationHead] : stops) {
        SCOPED_TRACE(operation);
        const std::string head = work.head();
        EXPECT_NE(work.tryGit({operation, "side"}).status, 0);
        work.write("other.txt", "other\n");
        work.write("pkg/inside.txt", "changed\n");
        const std::string stopped = work.git({"rev-parse", "HEAD"});
        const std::string before = work.git({"status", "--porcelain=v2", "--untracked-files=all"});
        EXPECT_FALSE(work.git({"ls-files", "-u", "-z"}).empty());
        // Plain git refuses as well.
        EXPECT_NE(work.tryGit({"commit", "-q", "-m", "plain"}).status, 0);

        for (const Uuid& project : {id, folderProject}) {
            h.sink->clear();
            h.service->commit(project, "conflict markers");
            Json result = onlyPayload("git/result");
            EXPECT_EQ(result["success"], false);
            EXPECT_EQ(result["message"], project == id ? refusal : outsideRefusal);
            h.settle();
            EXPECT_TRUE(h.sink->payloads("git/status").empty());
            EXPECT_EQ(work.git({"status", "--porcelain=v2", "--untracked-files=all"}), before);
            EXPECT_EQ(work.git({"rev-parse", "HEAD"}), stopped);
            EXPECT_EQ(work.tryGit({"rev-parse", "-q", "--verify", operationHead}).status, 0);
        }
        if (operation == "rebase") {
            work.git({"rebase", "--abort"});
            continue;
        }

        // Resolved: the commit concludes the operation as git's own would.
        work.write("README", "resolved\n");
        work.git({"add", "README"});
        h.sink->clear();
        h.service->commit(id, "resolved");
        EXPECT_EQ(onlyPayload("git/result")["success"], true);
        EXPECT_NE(work.tryGit({"rev-parse", "-q", "--verify", operationHead}).status, 0);
        EXPECT_EQ(work.git({"show", "HEAD:README"}), "resolved\n");
        EXPECT_EQ(work.git({"show", "HEAD:other.txt"}), "other\n");
        EXPECT_EQ(work.git({"rev-list", "--count", "--min-parents=2", "-1", "HEAD"}),
                  operation == "merge" ? "1\n" : "0\n");
        work.git({"reset", "-q", "--hard", head});
    }
}

// A folder project commits what its views show, as `git add -A -- .` and `git commit` run in the folder
// do: changes outside stay as they were, and what the user staged outside goes with it, as with git.
TEST_F(GitServiceStatusTest, AFolderProjectCommitsWhatPlainGitCommitsFromTheFolder) {
    work.write("pkg/a.txt", "a\n");
    work.write("other/o.txt", "o\n");
    work.write("top.txt", "top\n");
    work.write("staged.txt", "s\n");
    work.commitAll("layout");
    GitRepo plain = GitRepo::cloneOf(work);
    for (GitRepo* repo : {&work, &plain}) {
        repo->write("pkg/a.txt", "a changed\n");
        repo->write("pkg/new.txt", "new\n");
        repo->write("other/o.txt", "work in progress\n");
        repo->write("other/.env.local", "TOKEN=secret\n");
        repo->write("top.txt", "top changed\n");
        repo->write("staged.txt", "staged by hand\n");
        repo->git({"add", "staged.txt"});
    }
    GitRepo plainFolder(plain / "pkg");
    plainFolder.git({"add", "-A", "--", "."});
    plainFolder.git({"commit", "-q", "-m", "folder"});

    Uuid project = h.projects->add(work / "pkg");
    h.service->commit(project, "folder");
    EXPECT_EQ(onlyPayload("git/result")["success"], true);
    h.settle();
    auto committed = [](const GitRepo& repo) {
        return repo.git({"show", "--name-status", "--format=", "HEAD"});
    };
    EXPECT_EQ(committed(work), "M\tpkg/a.txt\nA\tpkg/new.txt\nM\tstaged.txt\n");
    EXPECT_EQ(committed(work), committed(plain));
    const std::vector<std::string> status{"status", "--porcelain", "--untracked-files=all"};
    EXPECT_EQ(work.git(status), " M other/o.txt\n M top.txt\n?? other/.env.local\n");
    EXPECT_EQ(work.git(status), plain.git(status));
}

// A folder that its repository ignores, with files tracked by hand in it (a repository that ignores
// everything but what it names): its commit takes its tracked changes, as its views show them.
TEST_F(GitServiceStatusTest, AnIgnoredFolderProjectCommitsItsTrackedChanges) {
    work.write(".gitignore", "*\n");
    work.write("cfg/sub/tracked.txt", "one\n");
    work.write("cfg/sub/gone.txt", "gone\n");
    work.write("top.txt", "top\n");
    work.git({"add", "-f", ".gitignore", "cfg/sub/tracked.txt", "cfg/sub/gone.txt", "top.txt"});
    work.git({"commit", "-q", "-m", "chosen files"});
    work.write("cfg/sub/tracked.txt", "two\n");
    std::filesystem::remove(work / "cfg/sub/gone.txt");
    work.write("cfg/sub/untracked.txt", "u\n");
    work.write("top.txt", "top changed\n");

    for (const char* folder : {"cfg", "cfg/sub"}) {
        SCOPED_TRACE(folder);
        Uuid project = h.projects->add(work / folder);
        h.service->commit(project, std::string("commit of ") + folder);
        EXPECT_EQ(onlyPayload("git/result")["success"], true);
        h.settle();
        if (std::string(folder) == "cfg") {
            EXPECT_EQ(work.git({"show", "--name-status", "--format=", "HEAD"}),
                      "D\tcfg/sub/gone.txt\nM\tcfg/sub/tracked.txt\n");
        }
        EXPECT_EQ(work.git({"status", "--porcelain", "--untracked-files=all"}), " M top.txt\n");
        work.write("cfg/sub/tracked.txt", "three\n");
    }
}

// Lists that ignore everything and let chosen files back in, at the top and in a folder, and a folder
// that is really ignored: the commit takes exactly what `git add -A -- .` in the project folder and
// `git commit` take, whatever git says of the folder itself.
TEST_F(GitServiceStatusTest, EveryIgnoreLayoutCommitsWhatPlainGitAddAllTakes) {
    struct Layout {
        const char* name;
        const char* folder;                          // the project folder, from the top
        std::function<void(const GitRepo&)> before;  // committed
        std::function<void(const GitRepo&)> after;   // the changes to commit
    };
    const std::vector<Layout> layouts{
        {"all but C files", ".",
         [](const GitRepo& r) {
             r.write(".gitignore", "*\n!*/\n!*.c\n");
             r.write("main.c", "int main;\n");
         },
         [](const GitRepo& r) {
             r.write("main.c", "int main(void);\n");
             r.write("lib/b.c", "b\n");
             r.write("new.c", "n\n");
             r.write("x.o", "object\n");
             // Names git must take as they are, never as options or patterns.
             for (const char* name : {"-n.c", "[ab].c", "a.c", "sp ace.c", "日本 語.c", "lib/*.c"})
                 r.write(name, "weird\n");
         }},
        {"dotfiles", ".",
         [](const GitRepo& r) {
             r.write(".gitignore", "*\n!.gitignore\n!.bashrc\n");
             r.write(".bashrc", "alias l=ls\n");
         },
         [](const GitRepo& r) {
             r.write(".gitignore", "*\n!.gitignore\n!.bashrc\n!.zshrc\n");
             r.write(".zshrc", "bindkey -e\n");
             r.write(".cache/history", "ls\n");
         }},
        {"anchored", ".",
         [](const GitRepo& r) {
             r.write(".gitignore", "/*\n!/.gitignore\n!/src/\n!/Makefile\n");
             r.write("Makefile", "all:\n");
         },
         [](const GitRepo& r) {
             r.write("Makefile", "all: build\n");
             r.write("src/main.c", "m\n");
             r.write("build/out", "o\n");
         }},
        {"dot lists", ".",
         [](const GitRepo& r) {
             r.write(".gitignore", ".*\n!.gitignore\n");
             r.write("notes.txt", "n\n");
         },
         [](const GitRepo& r) {
             r.write("notes.txt", "more notes\n");
             r.write(".env", "SECRET=1\n");
             r.write("todo.txt", "t\n");
             // A repository inside goes in as a link to its commit.
             GitRepo nested(r / "vendor/lib");
             nested.git({"init", "-q"});
             nested.commit("lib");
         }},
        {"a folder's own list", "pkg",
         [](const GitRepo& r) {
             r.write("pkg/.gitignore", "*\n!*.c\n!*.h\n");
             r.write("pkg/a.c", "a\n");
             r.write("top.txt", "t\n");
         },
         [](const GitRepo& r) {
             r.write("pkg/a.c", "a changed\n");
             r.write("pkg/new.c", "n\n");
             r.write("pkg/new.h", "h\n");
             r.write("pkg/new.o", "o\n");
             r.write("top.txt", "t changed\n");
             r.write("outside.c", "o\n");
         }},
        {"a folder really ignored", "cfg",
         [](const GitRepo& r) {
             r.write(".gitignore", "cfg/\n");
             r.write("cfg/tracked.txt", "one\n");
         },
         [](const GitRepo& r) {
             r.write("cfg/tracked.txt", "two\n");
             r.write("cfg/untracked.txt", "u\n");
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        GitRepo app{h.dir / (std::string(layout.name) + " app")};
        GitRepo plain{h.dir / (std::string(layout.name) + " plain")};
        for (GitRepo* repo : {&app, &plain}) {
            repo->git({"init", "-q"});
            layout.before(*repo);
            repo->git({"add", "-f", "-A"});
            repo->git({"commit", "-q", "-m", "chosen files"});
            layout.after(*repo);
        }
        GitRepo plainFolder(plain / layout.folder);
        plainFolder.tryGit(
            {"add", "-A", "--", "."});  // refuses a folder that is really ignored, after staging
        plainFolder.git({"commit", "-q", "-m", "changes"});

        h.sink->clear();
        h.service->commit(h.projects->add(app / layout.folder), "changes");
        EXPECT_EQ(onlyPayload("git/result")["success"], true);
        h.settle();
        const std::vector<std::string> committed{"show", "--name-status", "--format=", "HEAD"};
        EXPECT_EQ(app.git(committed), plain.git(committed));
        const std::vector<std::string> status{"status", "--porcelain", "--untracked-files=all"};
        EXPECT_EQ(app.git(status), plain.git(status));
    }
}

// A cone sparse checkout, with and without a sparse index: a new file outside the cone is named by git
// and left out, as `git add -A -- .` leaves it, and the rest is committed; a folder project outside the
// cone, where git stages nothing, fails in git's words with the index as the user staged it.
TEST_F(GitServiceStatusTest, ASparseCheckoutCommitsWhatPlainGitAddAllTakes) {
    struct Case {
        const char* name;
        const char* sparseIndex;
        const char* folder;  // the project folder, from the top
        bool committed;
    };
    const Case cases[] = {
        {"top", "--no-sparse-index", ".", true},
        {"top, sparse index", "--sparse-index", ".", true},
        {"folder outside", "--no-sparse-index", "out", false},
        {"folder outside, sparse index", "--sparse-index", "out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo app{h.dir / (std::string(c.name) + " app")};
        GitRepo plain{h.dir / (std::string(c.name) + " plain")};
        for (GitRepo* repo : {&app, &plain}) {
            repo->git({"init", "-q"});
            repo->write("in/a.txt", "a\n");
            repo->write("in/deep/b.txt", "b\n");
            repo->write("out/c.txt", "c\n");
            repo->write("top.txt", "t\n");
            repo->commitAll("layout");
            repo->git({"sparse-checkout", "set", c.sparseIndex, "in"});
            repo->write("in/a.txt", "a changed\n");
            repo->write("in/new.txt", "n\n");
            repo->write("in/deep/new.txt", "n\n");
            repo->write("top-new.txt", "n\n");
            // Made by hand or by a generator, outside the cone.
            repo->write("out/new.txt", "n\n");
            repo->write("out/gen/made.txt", "m\n");
            repo->write("staged.txt", "s\n");
            repo->git({"add", "staged.txt"});
        }
        GitRepo plainFolder(plain / c.folder);
        // git names what it leaves out, and stages the rest.
        EXPECT_EQ(plainFolder.tryGit({"add", "-A", "--", "."}).status, 1);
        if (c.committed) plainFolder.git({"commit", "-q", "-m", "changes"});

        h.sink->clear();
        h.service->commit(h.projects->add(app / c.folder), "changes");
        Json result = onlyPayload("git/result");
        EXPECT_EQ(result["success"], c.committed) << result["message"];
        h.settle();
        const std::vector<std::string> committed{"show", "--name-status", "--format=", "HEAD"};
        EXPECT_EQ(app.git(committed), plain.git(committed));
        const std::vector<std::string> status{"status", "--porcelain", "--untracked-files=all"};
        EXPECT_EQ(app.git(status), plain.git(status));
        EXPECT_NE(app.git(status).find("?? out/new.txt\n"), std::string::npos);
        if (!c.committed) {
            EXPECT_EQ(app.git({"diff", "--cached", "--name-only"}), "staged.txt\n");
            EXPECT_NE(result["message"].get<std::string>().find("sparse-checkout"), std::string::npos)
                << result["message"];
        }
    }
}

// Names git refuses to store (core.protectNTFS, on by default) beside an ordinary file: git refuses the
// whole `git add -A`, and so does the commit, in git's words, with the index as the user staged it.
TEST_F(GitServiceStatusTest, ANameGitRefusesToStoreRefusesTheCommit) {
    work.write("tracked.txt", "one\n");
    work.commitAll("tracked");
    const std::string before = work.head();
    work.write("tracked.txt", "two\n");
    work.write("staged.txt", "s\n");
    work.git({"add", "staged.txt"});
    for (const char* refused : {"git~1", "d/.git."}) {
        SCOPED_TRACE(refused);
        work.write(refused, "x\n");
        work.write("other.txt", "o\n");
        auto plain = work.tryGit({"add", "-A"});
        ASSERT_NE(plain.status, 0);
        ASSERT_EQ(work.git({"diff", "--cached", "--name-only"}), "staged.txt\n");

        h.sink->clear();
        h.service->commit(id, "refused");
        Json result = onlyPayload("git/result");
        EXPECT_EQ(result["success"], false);
        EXPECT_NE(result["message"].get<std::string>().find("invalid path '" + std::string(refused) + "'"),
                  std::string::npos)
            << result["message"];
        h.settle();
        EXPECT_EQ(work.head(), before);
        EXPECT_EQ(work.git({"diff", "--cached", "--name-only"}), "staged.txt\n");
        EXPECT_EQ(work.git({"diff", "--name-only"}), "tracked.txt\n");
        std::filesystem::remove(work / refused);
    }
}

// A new file that goes away after the commit listed it and before git stages it (an editor's swap file)
// is left out, and the rest is committed. Here the clean filter git runs as it stages a.txt removes
// b.txt, which comes after it in the list.
TEST_F(GitServiceStatusTest, ANewFileGoneBeforeGitStagesItIsLeftOutOfTheCommit) {
    work.write(".gitattributes", "a.txt filter=zap\n");
    work.commitAll("filters");
    work.git({"config", "filter.zap.clean", "rm -f b.txt; cat"});
    work.write("a.txt", "a\n");
    work.write("b.txt", "b\n");

    h.service->commit(id, "new files");
    Json result = onlyPayload("git/result");
    EXPECT_EQ(result["success"], true) << result["message"];
    h.settle();
    EXPECT_EQ(work.git({"show", "--name-status", "--format=", "HEAD"}), "A\ta.txt\n");
    EXPECT_FALSE(std::filesystem::exists(work / "b.txt"));
    EXPECT_EQ(work.git({"status", "--porcelain"}), "");
}

// Fault mended: where git refused the new files (a repository without commits inside the folder), the
// tracked files' changes had already been staged, and what the user had left unstaged was staged.
// Plain `git add -A -- .` refuses as a whole; so does the commit now.
TEST_F(GitServiceStatusTest, ACommitGitCannotStageLeavesTheIndexAsTheUserStagedIt) {
    work.write("kept.txt", "one\n");
    work.commitAll("kept");
    work.write("kept.txt", "two\n");
    GitRepo nested{work.path() / "nested"};
    nested.git({"init", "-q"});
    ASSERT_NE(work.tryGit({"add", "-A", "--", "."}).status, 0);
    ASSERT_EQ(work.git({"diff", "--cached", "--name-only"}), "");

    h.service->commit(id, "both");
    Json result = onlyPayload("git/result");
    EXPECT_EQ(result["success"], false);
    h.settle();
    EXPECT_EQ(work.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(work.git({"diff", "--name-only"}), "kept.txt\n");
}

TEST_F(GitServiceStatusTest, NothingToCommitIsToldInGitsOwnWords) {
    auto plain = work.tryGit({"commit", "-m", "nothing"});
    ASSERT_NE(plain.status, 0);
    ASSERT_TRUE(GitOutputText::trim(plain.stderr).empty());
    h.service->commit(id, "nothing");
    Json result = onlyPayload("git/result");
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["message"], std::string(GitOutputText::trim(plain.stdout)));
    EXPECT_NE(result["message"].get<std::string>().find("nothing to commit"), std::string::npos);
}

// A project that is a folder inside its repository: every view names the folder's files from it, and
// a diff of each named file is that file's.
TEST_F(GitServiceStatusTest, AProjectInsideARepositorySeesOnlyItsOwnFiles) {
    work.write("top.txt", "top\n");
    work.write("into.txt", "into\n");
    work.write("pkg/out.txt", "out\n");
    work.write("pkg/sub/a.txt", "a\n");
    work.commitAll("layout");
    work.write("top.txt", "top changed\n");
    work.write("pkg/sub/a.txt", "a changed\n");
    work.git({"mv", "into.txt", "pkg/in.txt"});
    work.git({"mv", "pkg/out.txt", "away.txt"});
    work.write("pkg/staged.txt", "staged\n");
    work.git({"add", "pkg/staged.txt"});
    work.write("pkg/new file.txt", "new\n");
    work.write("untracked top.txt", "u\n");
    GitRepo pkg(work / "pkg");
    Uuid project = h.projects->add(pkg.path());

    // What plain git lists of the folder, from it.
    std::string plain = pkg.git({"status", "--porcelain=v2", "--untracked-files=all", "--", "."});
    EXPECT_EQ(GitOutputText::nonEmptyLines(plain).size(), 5u) << plain;
    for (const char* path : {"in.txt", "out.txt", "staged.txt", "sub/a.txt", "new file.txt"})
        EXPECT_NE(plain.find(std::string(" ") + path + "\n"), std::string::npos) << path;

    h.service->refreshStatus(project);
    Json status = onlyPayload("git/status");
    EXPECT_EQ(status["staged"], Json::parse(R"([{"path":"in.txt","status":"A "},
        {"path":"out.txt","status":"D "},{"path":"staged.txt","status":"A "}])"));
    EXPECT_EQ(status["unstaged"], Json::parse(R"([{"path":"sub/a.txt","status":" M"}])"));
    EXPECT_EQ(status["untracked"], Json::parse(R"([{"path":"new file.txt","status":"?"}])"));

    h.service->fetchStatusDetail(project);
    Json detail = onlyPayload("git/status/detail");
    EXPECT_EQ(detail["staged"], Json::parse(R"([{"path":"in.txt","status":"added"},
        {"path":"out.txt","status":"deleted"},{"path":"staged.txt","status":"added"}])"));
    EXPECT_EQ(detail["unstaged"], Json::parse(R"([{"path":"sub","status":"directory","children":[
        {"path":"a.txt","status":"modified"}]}])"));
    EXPECT_EQ(detail["untracked"], Json::parse(R"([{"path":"new file.txt","status":"untracked"}])"));

    h.service->fetchWorkingTree(project);
    Json tree = onlyPayload("git/working-tree");
    auto paths = [&](std::size_t section) {
        std::vector<std::string> names;
        for (const auto& entry : tree["sections"][section]["entries"]) names.push_back(entry["path"]);
        return names;
    };
    EXPECT_EQ(paths(0), (std::vector<std::string>{"in.txt", "out.txt", "staged.txt"}));
    EXPECT_EQ(paths(1), (std::vector<std::string>{"sub/a.txt"}));
    EXPECT_EQ(paths(2), (std::vector<std::string>{"new file.txt"}));

    // Each path a view named diffs as git diffs it from the folder; the whole tree stays in the folder.
    struct Case {
        std::string path;
        GitDiffStage stage;
        std::vector<std::string> plainArguments;
    };
    const Case cases[] = {
        {"in.txt", GitDiffStage::staged, {"diff", "--cached", "--relative", "--", "in.txt"}},
        {"out.txt", GitDiffStage::staged, {"diff", "--cached", "--relative", "--", "out.txt"}},
        {"staged.txt", GitDiffStage::head, {"diff", "HEAD", "--relative", "--", "staged.txt"}},
        {"sub/a.txt", GitDiffStage::unstaged, {"diff", "--relative", "--", "sub/a.txt"}},
        {"", GitDiffStage::unstaged, {"diff", "--relative"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        h.sink->clear();
        h.service->fetchDiff(project, {{c.path, c.stage}});
        Json files = onlyPayload("git/diff")["files"];
        ASSERT_EQ(files.size(), 1u);
        std::string expected = pkg.git(c.plainArguments);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(files[0]["patch"], expected);
        EXPECT_EQ(expected.find("top"), std::string::npos);
    }
    h.sink->clear();
    h.service->fetchDiff(project, {{"new file.txt", GitDiffStage::unstaged}});
    EXPECT_EQ(onlyPayload("git/diff")["files"][0]["additions"], 1);

    // A commit is the repository's: its summary and its files are named from the repository's top.
    work.commitAll("changes");
    const std::string head = work.head();
    h.sink->clear();
    h.service->fetchCommitDiff(project, head, std::nullopt);
    Json summary = onlyPayload("git/commit/diff")["files"];
    EXPECT_EQ(summary.size(),
              GitOutputText::nonEmptyLines(work.git({"show", "--format=", "--name-only", head})).size());
    for (const char* path : {"pkg/sub/a.txt", "top.txt"}) {
        SCOPED_TRACE(path);
        h.sink->clear();
        h.service->fetchCommitDiff(project, head, std::string(path));
        Json file = onlyPayload("git/commit/diff")["files"][0];
        EXPECT_EQ(file["path"], path);
        EXPECT_EQ(file["patch"],
                  work.git({"diff", head + "^!", "--patch", "--text", "--find-renames", "--", path}));
        EXPECT_EQ(file["additions"], 1);
    }
}

// A user or repository that has git name status paths from the top changes nothing: the working tree
// still names the folder's files from the folder, as git/status does.
TEST_F(GitServiceStatusTest, AProjectInsideARepositoryNamesPathsFromItWhateverTheConfiguration) {
    work.write("pkg/sub/a.txt", "a\n");
    work.commitAll("folder");
    work.write("pkg/sub/a.txt", "a changed\n");
    work.write("pkg/new.txt", "new\n");
    work.git({"config", "status.relativePaths", "false"});
    GitRepo pkg(work / "pkg");
    EXPECT_NE(pkg.git({"status", "--porcelain=v2", "--", "."}).find(" pkg/sub/a.txt\n"), std::string::npos);
    Uuid project = h.projects->add(pkg.path());

    h.service->fetchWorkingTree(project);
    Json tree = onlyPayload("git/working-tree");
    EXPECT_EQ(tree["sections"][1]["entries"][0]["path"], "sub/a.txt");
    EXPECT_EQ(tree["sections"][2]["entries"][0]["path"], "new.txt");
    h.service->refreshStatus(project);
    Json status = onlyPayload("git/status");
    EXPECT_EQ(status["unstaged"][0]["path"], "sub/a.txt");
    EXPECT_EQ(status["untracked"][0]["path"], "new.txt");

    // A commit stays the repository's, its files named from the top, where git is told to name diffs
    // from where it runs.
    work.git({"config", "diff.relative", "true"});
    work.write("top.txt", "top\n");
    work.commitAll("changes");
    const std::string head = work.head();
    const std::string plain = work.git({"diff", "--no-relative", head + "^!", "--", "pkg/sub/a.txt"});
    EXPECT_FALSE(plain.empty());
    h.sink->clear();
    h.service->fetchCommitDiff(project, head, std::nullopt);
    Json summary = onlyPayload("git/commit/diff")["files"];
    ASSERT_EQ(summary.size(), 3u) << summary;
    EXPECT_EQ(summary[0]["path"], "pkg/new.txt");
    EXPECT_EQ(summary[1]["path"], "pkg/sub/a.txt");
    EXPECT_EQ(summary[2]["path"], "top.txt");
    h.sink->clear();
    h.service->fetchCommitDiff(project, head, std::string("pkg/sub/a.txt"));
    EXPECT_EQ(onlyPayload("git/commit/diff")["files"][0]["patch"], plain);
}

TEST_F(GitServiceStatusTest, StatusViewsNameTheFileAndStateGitDoes) {
    // A staged rename with edits: the edit is the new path's.
    work.git({"mv", "README", "READ.md"});
    work.write("READ.md", "edited\n");
    // Intent to add: git shows it as added on the working-tree side only.
    work.write("intent.txt", "i\n");
    work.git({"add", "-N", "intent.txt"});
    std::string plain = work.git({"status", "--porcelain=v2"});
    EXPECT_NE(plain.find(" RM "), std::string::npos) << plain;
    EXPECT_NE(plain.find("1 .A "), std::string::npos) << plain;

    h.service->fetchStatusDetail(id);
    Json detail = onlyPayload("git/status/detail");
    EXPECT_EQ(detail["staged"], Json::parse(R"([{"path":"READ.md","status":"renamed"}])"));
    EXPECT_EQ(detail["unstaged"], Json::parse(R"([{"path":"intent.txt","status":"added"},
        {"path":"READ.md","status":"modified"}])"));
    h.service->fetchWorkingTree(id);
    Json tree = onlyPayload("git/working-tree");
    EXPECT_EQ(tree["sections"][1]["entries"][0]["intentToAdd"], false);
    EXPECT_EQ(tree["sections"][1]["entries"][1], Json::parse(R"({"path":"intent.txt",
        "unstaged":{"status":"added"},"isUntracked":false,"intentToAdd":true})"));
    work.git({"reset", "-q", "--hard"});
    std::filesystem::remove(work / "intent.txt");

    // Unmerged paths: deleted by them, and added by both.
    work.git({"checkout", "-q", "-b", "side"});
    work.git({"rm", "-q", "README"});
    work.commit("side", "both.txt", "side\n");
    work.git({"checkout", "-q", "main"});
    work.write("README", "main\n");
    work.commit("main", "both.txt", "main\n");
    EXPECT_NE(work.tryGit({"merge", "side"}).status, 0);
    plain = work.git({"status", "--porcelain"});
    EXPECT_EQ(plain, "UD README\nAA both.txt\n");
    h.sink->clear();
    h.service->fetchStatusDetail(id);
    detail = onlyPayload("git/status/detail");
    Json conflicted = Json::parse(R"([{"path":"both.txt","status":"conflicted"},
        {"path":"README","status":"conflicted"}])");
    EXPECT_EQ(detail["staged"], conflicted);
    EXPECT_EQ(detail["unstaged"], conflicted);

    // No commits yet: the branch is the one to be born, as git names it.
    GitRepo empty;
    empty.git({"symbolic-ref", "HEAD", "refs/heads/trunk"});
    empty.write("first.txt", "f\n");
    EXPECT_EQ(empty.git({"symbolic-ref", "--short", "HEAD"}), "trunk\n");
    Uuid emptyId = h.projects->add(empty.path());
    h.sink->clear();
    h.service->refreshStatus(emptyId);
    h.service->fetchStatusDetail(emptyId);
    EXPECT_EQ(onlyPayload("git/status")["branch"], "trunk");
    Json emptyDetail = onlyPayload("git/status/detail");
    EXPECT_EQ(emptyDetail["branch"], "trunk");
    EXPECT_EQ(emptyDetail["headSha"], "--");
}

TEST_F(GitServiceStatusTest, PushPullAndFetchAgainstTheBareOrigin) {
    work.commit("mine", "mine.txt", "m\n");
    h.service->push(id);
    ASSERT_TRUE(h.sink->waitForCount(2));
    EXPECT_EQ(h.sink->events()[0].payload, (Json{{"success", true}, {"message", "Push が完了しました"}}));
    EXPECT_EQ(h.sink->events()[1].type, "git/status");
    EXPECT_EQ(origin.git({"rev-parse", "main"}), work.git({"rev-parse", "HEAD"}));
    h.sink->clear();

    other.git({"pull", "-q"});
    other.commit("theirs", "theirs.txt", "t\n");
    other.git({"push", "-q"});
    h.service->fetch(id);
    ASSERT_TRUE(h.sink->waitForCount(2));
    EXPECT_EQ(h.sink->events()[0].payload["message"], "Fetch が完了しました");
    EXPECT_EQ(h.sink->events()[1].payload["behind"], 1);
    h.sink->clear();

    h.service->pull(id);
    ASSERT_TRUE(h.sink->waitForCount(2));
    EXPECT_EQ(h.sink->events()[0].payload["message"], "Pull が完了しました");
    EXPECT_EQ(h.sink->events()[1].payload["behind"], 0);
    EXPECT_TRUE(std::filesystem::exists(work / "theirs.txt"));
}

TEST_F(GitServiceStatusTest, AHookWritingWithoutEndReachesThePageAsItsEndsAndGitsLastLine) {
    // 1 GiB on standard error, then a closing line, then failure.
    auto failingHook = [&](const std::string& name, const std::string& lastLine) {
        auto path = work / (".git/hooks/" + name);
        test::writeFile(path,
                        "#!/bin/sh\necho checking >&2\nhead -c 1073741824 /dev/zero | tr '\\0' x >&2\n"
                        "echo >&2\necho '" +
                            lastLine + "' >&2\nexit 1\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    };
    auto failureText = [&] {
        h.settle();
        auto results = h.sink->payloads("git/result");
        h.sink->clear();
        EXPECT_EQ(results.size(), 1u);
        if (results.empty()) return std::string();
        EXPECT_EQ(results[0]["success"], false);
        return results[0]["message"].get<std::string>();
    };
    const std::size_t bound = 2 * ProcessGitProcessRunner::keptStderrEnd + 64;

    // git commit says nothing of its own after a refusing pre-commit hook: the hook's line ends it.
    failingHook("pre-commit", "pre-commit: refused");
    work.write("new.txt", "n\n");
    h.service->commit(id, "blocked");
    std::string text = failureText();
    EXPECT_LE(text.size(), bound);
    EXPECT_TRUE(text.starts_with("checking\nxxx"));
    EXPECT_NE(
        text.find("xxx\n\u2026 (cut, " + std::to_string(9 + 1073741824 + 1 + 20) + " bytes in all)\nxxx"),
        std::string::npos);
    EXPECT_TRUE(text.ends_with("xxx\npre-commit: refused"));

    // git push closes with its own error line after a refusing pre-push hook.
    failingHook("pre-push", "pre-push: refused");
    work.git({"commit", "-q", "--no-verify", "-m", "mine"});
    h.service->push(id);
    text = failureText();
    EXPECT_LE(text.size(), bound);
    EXPECT_TRUE(text.starts_with("checking\nxxx"));
    EXPECT_NE(text.find(" bytes in all)\nxxx"), std::string::npos);
    EXPECT_TRUE(text.ends_with("xxx\npre-push: refused\nerror: failed to push some refs to '" +
                               origin.path().string() + "'"))
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
}

TEST_F(GitServiceStatusTest, BarrierWaitsForEarlierWorkButNotForTheRefreshItQueued) {
    work.commit("mine", "mine.txt", "m\n");
    h.service->push(id);
    h.service->reachRefreshBarrier(id, "after-push");
    ASSERT_TRUE(h.sink->waitForCount(3));
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/result", "git/refresh/barrier", "git/status"}));
}

// Barriers gather every project's queue: whichever project they name (or none), they come after a slow
// commit of another project, in the order asked, while that project's later requests go on.
TEST_F(GitServiceStatusTest, BarriersWaitForEveryProjectsEarlierWorkAndHoldUpNoProject) {
    // The commit's hook waits until the test lets it go (on a loaded machine it may start late).
    auto released = h.dir / "released";
    auto hook = work / ".git" / "hooks" / "pre-commit";
    test::writeFile(hook, "#!/bin/sh\nwhile [ ! -e '" + released.string() + "' ]; do sleep 0.02; done\n");
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
    struct Release {
        std::filesystem::path file;
        ~Release() { test::writeFile(file, ""); }  // a failed assertion never leaves the hook waiting
    } release{released};
    GitRepo b{h.dir / "b"};
    b.git({"init", "-q"});
    b.commit("first", "b.txt", "b\n");
    Uuid bId = h.projects->add(b.path());
    h.service->refreshStatus(bId);
    ASSERT_TRUE(h.sink->waitForType("git/status"));
    h.sink->clear();

    work.write("slow.txt", "s\n");
    h.service->commit(id, "slow");
    h.service->reachRefreshBarrier(bId, "for-b");
    h.service->reachRefreshBarrier(Uuid::random(), "for-nobody");
    h.service->refreshStatus(bId);
    ASSERT_TRUE(h.sink->waitForType("git/status"));
    EXPECT_EQ(h.sink->types(), std::vector<std::string>{"git/status"})
        << "B is answered while A's commit waits";

    test::writeFile(released, "");
    ASSERT_TRUE(h.sink->waitForCount(5));
    h.settle();
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/status", "git/result", "git/refresh/barrier",
                                                         "git/refresh/barrier", "git/status"}));
    auto barriers = h.sink->payloads("git/refresh/barrier");
    EXPECT_EQ(barriers[0], (Json{{"projectId", bId.string()}, {"requestId", "for-b"}}));
    EXPECT_EQ(barriers[1]["requestId"], "for-nobody");
    // The commit's own status refresh was queued after the barriers, so it comes after them.
    EXPECT_EQ(h.sink->payloads("git/status")[1]["projectId"], id.string());

    // With nothing queued anywhere a barrier is answered at once.
    h.sink->clear();
    h.service->reachRefreshBarrier(id, "idle");
    ASSERT_TRUE(h.sink->waitForType("git/refresh/barrier"));
}

TEST_F(GitServiceStatusTest, RemoteOperationsWithoutRemoteNotifyOncePerSecond) {
    work.git({"remote", "remove", "origin"});
    h.service->push(id);
    h.service->pull(id);
    h.service->fetch(id);
    h.service->reachRefreshBarrier(id, "b");
    ASSERT_TRUE(h.sink->waitForCount(2));
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/result", "git/refresh/barrier"}));
    EXPECT_EQ(h.sink->events()[0].payload["message"], "リモートリポジトリがないプロジェクトです");
    // Not again within its second, however long the runs took; again once it has passed.
    now = now.load() + std::chrono::milliseconds(999);
    h.service->fetch(id);
    h.settle();
    EXPECT_EQ(h.sink->payloads("git/result").size(), 1u);
    now = now.load() + std::chrono::milliseconds(1);
    h.service->fetch(id);
    h.settle();
    EXPECT_EQ(h.sink->payloads("git/result").size(), 2u);
}

// The remote exists, so nothing stops the run; git's own "no upstream" is what gives the notice.
TEST_F(GitServiceStatusTest, PushOfABranchWithoutUpstreamNotifiesOncePerSecond) {
    work.git({"checkout", "-q", "-b", "topic"});
    h.service->push(id);
    h.service->push(id);
    h.service->reachRefreshBarrier(id, "b");
    ASSERT_TRUE(h.sink->waitForType("git/refresh/barrier"));
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/result", "git/refresh/barrier"}));
    EXPECT_EQ(h.sink->events()[0].payload,
              (Json{{"success", false}, {"message", "リモートリポジトリがないプロジェクトです"}}));
    now = now.load() + std::chrono::seconds(1);
    h.service->push(id);
    h.settle();
    EXPECT_EQ(h.sink->payloads("git/result").size(), 2u);
    EXPECT_EQ(origin.git({"branch", "--list", "topic"}), "");
}

TEST_F(GitServiceStatusTest, StatusDetailBuildsTreesAndHeadSha) {
    work.write("src/lib/b.txt", "b\n");
    work.write("src/a.txt", "a\n");
    work.git({"add", "src"});
    work.write("README", "changed\n");
    h.service->fetchStatusDetail(id);
    Json detail = onlyPayload("git/status/detail");
    EXPECT_EQ(detail["branch"], "main");
    EXPECT_EQ(detail["headSha"], work.head());
    EXPECT_EQ(detail["remote"], "origin/main");
    EXPECT_EQ(detail["staged"], Json::parse(R"([{"path":"src","status":"directory","children":[
        {"path":"lib","status":"directory","children":[{"path":"b.txt","status":"added"}]},
        {"path":"a.txt","status":"added"}]}])"));
    EXPECT_EQ(detail["unstaged"], Json::parse(R"([{"path":"README","status":"modified"}])"));

    GitRepo empty;
    h.sink->clear();
    h.service->fetchStatusDetail(h.projects->add(empty.path()));
    EXPECT_EQ(onlyPayload("git/status/detail")["headSha"], "--");
}

TEST_F(GitServiceStatusTest, RemoteTrackingCountsAndNormalStatesWithoutUpstream) {
    theirsOnOriginFetched();
    work.commit("a", "a.txt", "1\n");
    work.commit("b", "b.txt", "2\n");
    h.service->fetchRemoteTracking(id);
    EXPECT_EQ(onlyPayload("git/remote/tracking"), (Json{{"projectId", id.string()},
                                                        {"branch", "main"},
                                                        {"remote", "origin/main"},
                                                        {"ahead", 2},
                                                        {"behind", 1}}));

    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        const char* branch;
    };
    const Case cases[] = {
        {"no upstream", {{"checkout", "-q", "-b", "local"}}, "local"},
        {"detached", {{"checkout", "-q", "--detach"}}, "HEAD"},
        {"gone upstream",
         {{"checkout", "-q", "-b", "feature"},
          {"push", "-q", "-u", "origin", "feature"},
          {"push", "-q", "origin", "--delete", "feature"},
          {"fetch", "-q", "--prune"}},
         "feature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& step : c.setup) work.git(step);
        h.sink->clear();
        h.service->fetchRemoteTracking(id);
        h.service->reachRefreshBarrier(id, "b");
        ASSERT_TRUE(h.sink->waitForCount(2));
        EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/remote/tracking", "git/refresh/barrier"}));
        EXPECT_EQ(h.sink->events()[0].payload,
                  (Json{{"projectId", id.string()}, {"branch", c.branch}, {"ahead", 0}, {"behind", 0}}));
    }

    work.git({"remote", "remove", "origin"});
    h.sink->clear();
    h.service->fetchRemoteTracking(id);
    ASSERT_TRUE(h.sink->waitForCount(2));
    EXPECT_EQ(h.sink->types(), (std::vector<std::string>{"git/result", "git/remote/tracking"}));
}

TEST_F(GitServiceStatusTest, RemoteOriginUpstreamOrNothing) {
    GitRepo repo;
    EXPECT_FALSE(h.service->remoteURL(test::projectAt(repo.path())));
    repo.git({"remote", "add", "upstream", "https://example.com/up.git"});
    // Only "upstream", with no branch upstream or push default: git is asked for origin, which fails.
    EXPECT_FALSE(h.service->remoteURL(test::projectAt(repo.path())));
    repo.git({"config", "remote.pushDefault", "upstream"});
    EXPECT_EQ(h.service->remoteURL(test::projectAt(repo.path())), "https://example.com/up.git");
    repo.git({"remote", "add", "origin", "https://example.com/origin.git"});
    repo.git({"config", "submodule.lib.url", "https://example.com/lib.git"});
    EXPECT_EQ(h.service->remoteURL(test::projectAt(repo.path())), "https://example.com/origin.git");
}

TEST_F(GitServiceStatusTest, RemoteLinkedWorktreesAndSubmoduleCheckoutsFindTheirRemotes) {
    GitRepo main;
    main.commit("first");
    main.git({"remote", "add", "origin", "https://example.com/main.git"});
    main.git({"worktree", "add", "-q", (h.dir / "linked").string()});
    EXPECT_TRUE(std::filesystem::is_regular_file(h.dir / "linked" / ".git"));
    EXPECT_EQ(h.service->remoteURL(test::projectAt(h.dir / "linked")), "https://example.com/main.git");

    GitRepo super;
    super.git({"submodule", "add", "-q", main.path().string(), "lib"});
    EXPECT_TRUE(std::filesystem::is_regular_file(super / "lib" / ".git"));
    EXPECT_EQ(h.service->remoteURL(test::projectAt(super / "lib")), main.path().string());
}

// Started from a shell, this process has a controlling terminal and is its foreground job. A commit hook
// that reads the terminal (as interactive pre-commit hooks do) must never be stopped by its job control:
// the commit is answered, and so is a barrier asked after it. The checks run in a child of this test
// program that is the foreground job of a pseudo-terminal of its own; the parent bounds the wait.
void commitWithAHookThatReadsTheTerminal() {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(tty.valid()) << "no controlling terminal";
    ASSERT_EQ(::tcgetpgrp(tty.get()), ::getpgrp()) << "not the terminal's foreground job";

    test::GitServiceHarness h;
    GitRepo work{h.dir / "work"};
    work.git({"init", "-q"});
    work.commit("first");
    const auto ran = h.dir / "hook-ran";
    test::writeFile(work / ".git/hooks/pre-commit",
                    "#!/bin/sh\ntouch '" + ran.string() + "'\nexec < /dev/tty\nread answer\n");
    ASSERT_EQ(::chmod((work / ".git/hooks/pre-commit").c_str(), 0755), 0);
    const Uuid id = h.projects->add(work.path());
    work.write("new.txt", "n\n");
    work.git({"add", "new.txt"});

    h.service->commit(id, "asks the terminal");
    h.service->reachRefreshBarrier(id, "after");
    EXPECT_TRUE(MainQueue::shared().drainUntil(
        [&] {
            return !h.sink->payloads("git/result").empty() &&
                   !h.sink->payloads("git/refresh/barrier").empty();
        },
        std::chrono::seconds(90)))
        << "commit or barrier never answered";
    EXPECT_TRUE(std::filesystem::exists(ran));
}

constexpr const char* onTerminalVariable = "PELKO_TEST_ON_TERMINAL";

TEST(GitServiceTerminalTest, AHookThatReadsTheTerminalNeverStopsTheCommit) {
    if (Environment::process().get(onTerminalVariable)) {
        commitWithAHookThatReadsTheTerminal();
        return;
    }
    auto status = test::runTestOnTerminal(
        "GitServiceTerminalTest.AHookThatReadsTheTerminalNeverStopsTheCommit",
        test::processEnvironmentWith({{onTerminalVariable, "1"}}), std::chrono::seconds(200));
    ASSERT_TRUE(status) << "the checks on a terminal did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the checks on a terminal failed";
}

}  // namespace
}  // namespace pelko
