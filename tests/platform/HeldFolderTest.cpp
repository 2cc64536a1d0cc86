// A run's private folder is held while it lives and removed with it; a sweep removes only the folders
// of this user that no living run holds, and follows no link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "platform/HeldFolder.hpp"
#include "support/TestSupport.hpp"

namespace pelko {
namespace {

TEST(HeldFolderTest, AFolderIsPrivateHeldAndGoesWithItsFiles) {
    test::TempDir parent;
    std::filesystem::path made;
    {
        auto folder = HeldFolder::make(parent.path(), "pelko-test");
        ASSERT_TRUE(folder.has_value());
        made = folder->path();
        EXPECT_EQ(made.parent_path(), parent.path());
        EXPECT_TRUE(made.filename().string().starts_with("pelko-test."));
        EXPECT_EQ(test::fileMode(made), 0700u);
        test::writeFile(made / "index", "i");
        test::writeFile(made / "index.lock", "l");
        HeldFolder::sweep(std::array{parent.path()}, "pelko-test");
        EXPECT_TRUE(std::filesystem::exists(made / "index"));
        HeldFolder moved = std::move(*folder);
        EXPECT_TRUE(std::filesystem::exists(made));
    }
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_FALSE(HeldFolder::make("relative", "pelko-test").has_value());
}

TEST(HeldFolderTest, ASweepRemovesOnlyTheUsersOwnFoldersNobodyHolds) {
    test::TempDir parent;
    test::TempDir elsewhere;
    auto left = parent / "pelko-test.AbC123";  // a crashed run's, with its socket's file
    std::filesystem::create_directory(left);
    test::writeFile(left / "events", "");
    auto held = HeldFolder::make(parent.path(), "pelko-test");
    ASSERT_TRUE(held.has_value());
    // A link by such a name, to a folder nobody holds, is neither followed nor removed.
    auto target = elsewhere / "pelko-test.target";
    std::filesystem::create_directory(target);
    test::writeFile(target / "kept", "");
    std::filesystem::create_directory_symlink(target, parent / "pelko-test.LiNk00");
    // Other names stay: another prefix, a longer unique part, a file.
    for (const char* name : {"pelko-other.AbC123", "pelko-test.AbC1234"})
        std::filesystem::create_directory(parent / name);
    test::writeFile(parent / "pelko-test.file00", "");
    // Another user's folder stays (as root, made so here).
    auto theirs = parent / "pelko-test.Theirs";
    std::filesystem::create_directory(theirs);
    const bool chowned = ::geteuid() == 0 && ::chown(theirs.c_str(), 4242, 4242) == 0;

    HeldFolder::sweep(std::array{parent.path()}, "pelko-test");
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(held->path()));
    EXPECT_TRUE(std::filesystem::is_symlink(parent / "pelko-test.LiNk00"));
    EXPECT_TRUE(std::filesystem::exists(target / "kept"));
    for (const char* name : {"pelko-other.AbC123", "pelko-test.AbC1234", "pelko-test.file00"})
        EXPECT_TRUE(std::filesystem::exists(parent / name)) << name;
    EXPECT_EQ(std::filesystem::exists(theirs), chowned);
}

// Fault mended: a folder a sweep removed between its making and its opening failed the make, where the
// maker was to make another; two instances sharing a runtime folder race so when one of them starts.
TEST(HeldFolderTest, AMakeRacingASweepStillGetsAFolderOfItsOwn) {
    test::TempDir parent;
    std::atomic<bool> stop{false};
    std::atomic<int> sweeps{0};
    std::thread sweeper([&] {
        while (!stop) {
            HeldFolder::sweep(std::array{parent.path()}, "pelko-test");
            ++sweeps;
        }
    });
    while (sweeps == 0) std::this_thread::yield();
    int failed = 0;
    for (int made = 0; made < 2000; ++made) {
        auto folder = HeldFolder::make(parent.path(), "pelko-test");
        if (!folder) {
            ++failed;
            continue;
        }
        if (!std::filesystem::is_directory(folder->path())) ADD_FAILURE() << "a held folder was swept";
    }
    stop = true;
    sweeper.join();
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace pelko
