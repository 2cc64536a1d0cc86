// The looked-at folders on their own, on real folders. (Coarse clocks are tried on mounted images with
// the whole watcher.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "explorer/ExplorerLookedAtFolders.hpp"
#include "explorer/WatchInUserNamespace.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

using test::TempDir;
using test::writeFile;

bool contains(const std::vector<std::string>& paths, const fs::path& path) {
    return std::find(paths.begin(), paths.end(), path.string()) != paths.end();
}

class LookedAtFoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        for (const char* name : {"a", "b", "c"}) fs::create_directories(root / name);
    }
    TempDir dir;
    fs::path root;
    ExplorerLookedAtFolders folders{fs::canonical(dir.path()).string()};
};

// Folders made just now are not settled by their times, so their names are compared on each look:
// that alone reports nothing, and a change is reported once.
TEST_F(LookedAtFoldersTest, AFolderNotSettledYetIsReportedOnlyWhenItChanged) {
    ASSERT_TRUE(folders.remember((root / "a").string(), true));
    ASSERT_TRUE(folders.remember((root / "b").string(), true));
    EXPECT_TRUE(folders.lookAtNext(10).changed.empty());
    EXPECT_FALSE(folders.changedSinceLook((root / "a").string()));

    writeFile(root / "a/x.d", "");
    EXPECT_TRUE(folders.changedSinceLook((root / "a").string()));
    auto found = folders.lookAtNext(10);
    EXPECT_TRUE(contains(found.changed, root / "a"));
    EXPECT_FALSE(contains(found.changed, root / "b"));
    EXPECT_TRUE(folders.lookAtNext(10).changed.empty());

    // A time far ahead of the clock (a stick written on a machine whose clock is ahead) settles it.
    const timespec ahead[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b").c_str(), ahead, 0), 0);
    EXPECT_TRUE(contains(folders.lookAtNext(10).changed, root / "b"));
    EXPECT_TRUE(folders.lookAtNext(10).changed.empty());
    EXPECT_TRUE(folders.lookAtNext(10).changed.empty());
}

// Looks take turns: a turn smaller than the folders goes on where the last one stopped.
TEST_F(LookedAtFoldersTest, EveryFolderHasItsTurn) {
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(folders.remember((root / name).string(), true));
    for (const char* name : {"a", "b", "c"}) writeFile(root / name / "new", "");
    std::vector<std::string> changed;
    for (int turn = 0; turn < 3; ++turn) {
        auto found = folders.lookAtNext(1);
        changed.insert(changed.end(), found.changed.begin(), found.changed.end());
    }
    EXPECT_EQ(changed.size(), 3u);
    for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(contains(changed, root / name));
}

// A chmod moves the change time only: reported, and a watch refused before may be tried again.
TEST_F(LookedAtFoldersTest, NewPermissionsAreAChangeAndAllowAWatchAgain) {
    ASSERT_TRUE(folders.remember((root / "a").string(), false));
    EXPECT_TRUE(folders.watchable(10).empty());
    folders.lookAtNext(10);
    fs::permissions(root / "a", fs::perms::owner_all);
    EXPECT_TRUE(contains(folders.lookAtNext(10).changed, root / "a"));
    EXPECT_TRUE(contains(folders.watchable(10), root / "a"));
}

// A folder swapped for a link, or for another folder: the link is never followed, the new folder is
// new as a whole, and a moved tree keeps its folders under their new paths.
TEST_F(LookedAtFoldersTest, SwappedAndMovedFoldersAreToldApart) {
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(folders.remember((root / name).string(), true));
    fs::rename(root / "a", root / "a-old");
    fs::create_directory_symlink(root / "a-old", root / "a");
    fs::rename(root / "b", root / "b-old");
    fs::create_directory(root / "b");
    auto found = folders.lookAtNext(10);
    EXPECT_FALSE(contains(found.changed, root / "a"));
    EXPECT_FALSE(contains(found.replaced, root / "a"));
    EXPECT_FALSE(folders.contains((root / "a").string()));
    EXPECT_TRUE(contains(found.replaced, root / "b"));

    folders.moveTree((root / "c").string(), (root / "d").string());
    fs::rename(root / "c", root / "d");
    EXPECT_TRUE(folders.contains((root / "d").string()));
    EXPECT_FALSE(folders.contains((root / "c").string()));
    EXPECT_TRUE(folders.reaches((root / "d").string()));
}

// Folders at every depth, in the order a turn takes them, deeper than the folders a turn keeps open
// too: a change anywhere is reported. A folder on the way swapped for a link to itself moved out of
// the project is not looked at through the link, and nothing inside is reported.
TEST_F(LookedAtFoldersTest, FoldersAtEveryDepthAreLookedAtWithoutFollowingALink) {
    fs::path deep = root / "c";
    for (int depth = 0; depth < 70; ++depth) deep /= "d";
    fs::create_directories(deep);
    fs::create_directories(root / "a/inner/most");
    fs::create_directories(root / "a-b");
    writeFile(root / "a/inner/file", "");
    const std::vector<fs::path> nested = {root / "a",   root / "a/inner", root / "a/inner/most",
                                          root / "a-b", root / "b",       deep.parent_path(),
                                          deep};
    for (const auto& folder : nested) ASSERT_TRUE(folders.remember(folder.string(), true));
    EXPECT_TRUE(folders.lookAtNext(100).changed.empty());
    for (const auto& folder : nested) writeFile(folder / "new", "");
    auto found = folders.lookAtNext(100);
    for (const auto& folder : nested) EXPECT_TRUE(contains(found.changed, folder)) << folder;

    TempDir outside;
    fs::rename(root / "a", outside / "a");
    fs::create_directory_symlink(outside / "a", root / "a");
    found = folders.lookAtNext(100);
    for (const char* name : {"a", "a/inner", "a/inner/most"}) {
        EXPECT_FALSE(contains(found.changed, root / name)) << name;
        EXPECT_FALSE(folders.contains((root / name).string())) << name;
    }
    EXPECT_TRUE(folders.contains((root / "a-b").string()));
    EXPECT_TRUE(folders.contains(deep.string()));
}

// With no descriptor left for a while, no folder is taken for gone: each is looked at again once
// there are, and its change shows.
TEST_F(LookedAtFoldersTest, NoFolderIsForgottenWhileDescriptorsRunOut) {
    fs::create_directories(root / "a/inner");
    for (const char* name : {"a", "a/inner", "b"})
        ASSERT_TRUE(folders.remember((root / name).string(), true));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Every descriptor below the lowest free one is taken, so none can be opened under this limit.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    folders.lookAtNext(10);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    for (const char* name : {"a", "a/inner", "b"})
        EXPECT_TRUE(folders.contains((root / name).string())) << name;
    writeFile(root / "a/inner/new", "");
    EXPECT_TRUE(contains(folders.lookAtNext(10).changed, root / "a/inner"));
}

// As the owner without root's rights: while a folder above them is closed, looks are refused and
// every folder stays, reporting nothing. Once it opens, a folder changed meanwhile is reported, one
// replaced is new as a whole, and one removed by someone with the rights leaves the list unreported.
TEST_F(LookedAtFoldersTest, FoldersBelowAClosedFolderStayUntilFoundGone) {
    for (const char* name : {"a/changed", "a/removed", "a/replaced"}) fs::create_directories(root / name);
    const auto path = [&](const char* name) { return (root / name).string(); };
    const int result = test::runInUserNamespace([&] {
        if (!test::workWithoutRootRights(root)) return 77;
        for (const char* name : {"a/changed", "a/removed", "a/replaced"})
            if (!folders.remember(path(name), true)) return 1;
        fs::permissions(root / "a", fs::perms::none);
        for (int turn = 0; turn < 2; ++turn) {
            auto found = folders.lookAtNext(10);
            if (!found.changed.empty() || !found.replaced.empty()) return 2;
        }
        for (const char* name : {"a/changed", "a/removed", "a/replaced"})
            if (!folders.contains(path(name))) return 3;
        if (folders.reaches(path("a/changed")) || errno != EACCES) return 4;

        const std::string a = "'" + path("a") + "'";
        if (!test::commandOutput("touch " + a + "/changed/new && rm -r " + a + "/removed && mv " + a +
                                 "/replaced " + a + "/old && mkdir " + a + "/replaced"))
            return 5;
        fs::permissions(root / "a", fs::perms::owner_all);
        auto found = folders.lookAtNext(10);
        if (found.changed != std::vector<std::string>{path("a/changed")}) return 6;
        if (found.replaced != std::vector<std::string>{path("a/replaced")}) return 7;
        if (folders.contains(path("a/removed"))) return 8;
        return 0;
    });
    if (result == 77) GTEST_SKIP() << "user namespaces, or a user without rights, are not available";
    EXPECT_EQ(result, 0);
}

// As the owner without root's rights: a turn that finds a folder closed looks at nothing below it, but
// still at the folder itself and at every folder beside it (one whose name begins with the closed
// one's too), and their changes are reported. With the folder that holds the root closed, nothing is
// looked at and every folder stays. Once each opens, what changed meanwhile is reported.
TEST_F(LookedAtFoldersTest, ATurnPassesOverWhatAClosedFolderHidesAndNothingElse) {
    const fs::path project = root / "project";
    const std::vector<std::string> below = {"a/x", "a/x/y"};
    const std::vector<std::string> beside = {"a-b", "a-b/in", "b"};
    for (const auto& name : below) fs::create_directories(project / name);
    for (const auto& name : beside) fs::create_directories(project / name);
    ExplorerLookedAtFolders inProject(project.string());
    const auto path = [&](const std::string& name) { return (project / name).string(); };
    const int result = test::runInUserNamespace([&] {
        if (!test::workWithoutRootRights(root)) return 77;
        for (const auto& name : below)
            if (!inProject.remember(path(name), true)) return 1;
        for (const auto& name : beside)
            if (!inProject.remember(path(name), true)) return 1;
        if (!inProject.remember(path("a"), true)) return 1;
        inProject.lookAtNext(100);

        fs::permissions(project / "a", fs::perms::none);
        for (const auto& name : beside) writeFile(project / name / "new", "");
        auto found = inProject.lookAtNext(100);
        std::sort(found.changed.begin(), found.changed.end());
        if (found.changed != std::vector<std::string>{path("a"), path("a-b"), path("a-b/in"), path("b")})
            return 2;
        for (const auto& name : below)
            if (!inProject.contains(path(name))) return 3;
        if (!test::commandOutput("touch '" + path("a/x/y") + "/new'")) return 4;
        fs::permissions(project / "a", fs::perms::owner_all);
        found = inProject.lookAtNext(100);
        if (found.changed != std::vector<std::string>{path("a"), path("a/x/y")}) return 5;

        fs::permissions(root, fs::perms::owner_write);
        if (!test::commandOutput("touch '" + path("b") + "/later' '" + path("a/x") + "/later'")) return 6;
        found = inProject.lookAtNext(100);
        if (!found.changed.empty() || !found.replaced.empty()) return 7;
        fs::permissions(root, fs::perms::owner_all);
        found = inProject.lookAtNext(100);
        if (found.changed != std::vector<std::string>{path("a/x"), path("b")}) return 8;
        return 0;
    });
    if (result == 77) GTEST_SKIP() << "user namespaces, or a user without rights, are not available";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace pelko
