#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/OwnFolder.hpp"
#include "support/MountGuard.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

constexpr uid_t kOther = 4242;
constexpr gid_t kUsers = 100;

// The rule over the set-ups users have: each folder on the way from "/" may let no one else replace
// what follows it, and the folder itself is the user's alone.
TEST(OwnFolderTest, EachFolderOnTheWayLetsNoOneElseReplaceWhatFollows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
    struct Case {
        const char* name;
        uid_t cacheOwner;
        gid_t cacheGroup;
        mode_t cacheMode;
        uid_t pelkoOwner;
        mode_t pelkoMode;
        const char* refusal;  // a part of it; empty when the folder is used
    };
    const Case cases[] = {
        {"the user's private caches folder", 0, 0, 0700, 0, 0700, ""},
        {"the user's own in a sticky folder open to all", 0, 0, 01777, 0, 0700, ""},
        {"another's in a sticky folder open to all", 0, 0, 01777, kOther, 0700, "belongs to another user"},
        {"the user's own in another's sticky folder", kOther, kOther, 01777, 0, 0700,
         "belongs to another user"},
        {"the user's own in a folder open to all", 0, 0, 0777, 0, 0700, "others may write into"},
        {"the user's own in a folder a group shares", 0, kUsers, 0770, 0, 0700, "others may write into"},
        {"the user's own in a folder of the user's private group", 0, 0, 0770, 0, 0700, ""},
        {"the user's own, open to a group", 0, 0, 0700, 0, 0770, "others may write into it (mode 0770)"},
        {"the user's own in another's private folder", kOther, kOther, 0755, 0, 0700,
         "belongs to another user"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        test::TempDir dir;
        const fs::path caches = dir / "cache";
        const fs::path pelko = caches / "pelko";
        fs::create_directories(pelko);
        ASSERT_EQ(chown(caches.c_str(), example.cacheOwner, example.cacheGroup), 0);
        ASSERT_EQ(chmod(caches.c_str(), example.cacheMode), 0);
        ASSERT_EQ(chown(pelko.c_str(), example.pelkoOwner, example.pelkoOwner), 0);
        ASSERT_EQ(chmod(pelko.c_str(), example.pelkoMode), 0);
        const auto refusal = OwnFolder::refusal(pelko);
        if (std::string(example.refusal).empty()) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find(example.refusal), std::string::npos) << refusal;
        }
        // What is refused above is refused below, and nothing is made there.
        EXPECT_EQ(OwnFolder::prepare(pelko / "codex-shims").empty(), refusal.empty());
        EXPECT_EQ(fs::exists(pelko / "codex-shims"), refusal.empty());
    }
}

// Fault mended: a home writable by the user's private group that also bears an ACL (another user
// allowed to pass through it) was refused, although only the user may write into it; an ACL that lets
// another user or a group write is refused.
TEST(OwnFolderTest, AnACLOnAPrivateGroupsFolderRefusesOnlyOtherWriters) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, whose group is its private one";
    test::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / "pelko");
    ASSERT_EQ(chmod((home / "pelko").c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(home.c_str(), 0770), 0);
    auto setAcl = [&](const std::string& entries) {
        return test::commandOutput("setfacl -b -m " + entries + " -- '" + home.string() + "'").has_value();
    };
    if (!setAcl("u:4242:x")) GTEST_SKIP() << "no setfacl, or no ACLs here";
    EXPECT_EQ(test::fileMode(home) & 0070, 0070u);
    EXPECT_EQ(OwnFolder::refusal(home / "pelko"), "");
    for (const char* writer : {"u:4242:rwx", "g:4242:wx", "g:100:rwx"}) {
        SCOPED_TRACE(writer);
        ASSERT_TRUE(setAcl(writer));
        EXPECT_EQ(OwnFolder::refusal(home / "pelko"),
                  "others may write into " + home.string() + " (mode 0770)");
    }
}

// Fault mended: on a mount that shows every file under one owner (an NFS export squashing every user
// to "nobody"), another user's "pelko" in a sticky caches folder open to all showed the owner the
// user's own files show, and was used. There owners cannot be told apart, so a sticky folder keeps
// nothing safe; a private folder on the same mount still serves.
TEST(OwnFolderTest, AStickyFolderOnAMountShowingOneOwnerKeepsNothingSafe) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    test::TempDir dir;
    const fs::path source = dir / "source";
    const fs::path shown = dir / "shown-as-nobody";
    for (const fs::path& folder :
         {source / "cache" / "pelko" / "codex-shims", source / "private" / "pelko", shown})
        fs::create_directories(folder);
    ASSERT_EQ(chmod(source.c_str(), 0755), 0);
    ASSERT_EQ(chmod((source / "cache").c_str(), 01777), 0);
    ASSERT_EQ(chmod((source / "private").c_str(), 0700), 0);
    for (const fs::path& folder : {source / "cache" / "pelko", source / "cache" / "pelko" / "codex-shims"}) {
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), kOther, kOther), 0);
    }
    test::MountGuard guard(shown);
    ASSERT_TRUE(guard.bindfs(source, "--force-user=nobody --force-group=nogroup"))
        << "bindfs could not mount";
    const std::string refusal = "others may write into " + (shown / "cache").string() + " (mode 1777)";
    EXPECT_EQ(OwnFolder::refusal(shown / "cache" / "pelko" / "codex-shims"), refusal);
    EXPECT_EQ(OwnFolder::refusal(shown / "cache" / "pelko", OwnFolder::Use::ownEntries), refusal);
    EXPECT_EQ(OwnFolder::refusal(shown / "cache", OwnFolder::Use::ownEntries),
              "others may write into it (mode 1777)");
    EXPECT_EQ(OwnFolder::refusal(shown / "private" / "pelko"), "");
}

// A folder where only the user's own files are named (a log's) may be a sticky one, as /tmp is: no one
// else may replace those files there. A folder whose entries are all taken (the wrapper's) may not.
TEST(OwnFolderTest, AStickyFolderServesOnlyWhereTheUsersOwnEntriesAreNamed) {
    test::TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    EXPECT_EQ(OwnFolder::refusal(shared, OwnFolder::Use::ownEntries), "");
    EXPECT_EQ(OwnFolder::refusal(shared), "others may write into it (mode 1777)");
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    EXPECT_EQ(OwnFolder::refusal(shared, OwnFolder::Use::ownEntries), "others may write into it (mode 0777)");
    if (geteuid() != 0) return;
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), kOther, kOther), 0);
    EXPECT_EQ(OwnFolder::refusal(shared, OwnFolder::Use::ownEntries), "it belongs to another user");
}

// A link on the way (a caches folder kept elsewhere) is followed where the folder holding it is the
// user's alone, and refused where others could put another in its place; the folder itself is never a
// link.
TEST(OwnFolderTest, ALinkOnTheWayIsTakenOnlyFromAFolderOthersCannotChange) {
    test::TempDir dir;
    fs::create_directories(dir / "elsewhere" / "pelko");
    fs::permissions(dir / "elsewhere" / "pelko", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir / "home");
    fs::permissions(dir / "home", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(dir / "elsewhere", dir / "home" / ".cache");
    EXPECT_EQ(OwnFolder::refusal(dir / "home" / ".cache" / "pelko"), "");
    EXPECT_EQ(OwnFolder::refusal(dir / "home" / ".cache"), "it is a symbolic link");
    // ".." after a link is the parent of the link's target, as the kernel takes it.
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms(0777), fs::perm_options::replace);
    EXPECT_EQ(OwnFolder::refusal(dir / "home" / ".cache" / ".." / "open"),
              "others may write into it (mode 0777)");

    fs::permissions(dir / "home", fs::perms(0777), fs::perm_options::replace);
    EXPECT_NE(OwnFolder::refusal(dir / "home" / ".cache" / "pelko").find("others may write into"),
              std::string::npos);
    // Others could make the missing folder there, with whatever they like in it, before it is used.
    EXPECT_EQ(OwnFolder::refusal(dir / "home" / "missing" / "pelko"),
              (dir / "home" / "missing").string() + " is missing, and others may write into " +
                  (dir / "home").string() + " (mode 0777)");
}

// A missing folder is no refusal only where no one else may make it: another user's folder, or a
// sticky one (anyone may make a name there), is refused; the user's own private folder is not.
TEST(OwnFolderTest, AMissingFolderIsRefusedWhereOthersCouldMakeIt) {
    test::TempDir dir;
    const fs::path caches = dir / "cache";
    fs::create_directories(caches);
    ASSERT_EQ(chmod(caches.c_str(), 0700), 0);
    EXPECT_EQ(OwnFolder::refusal(caches / "pelko" / "codex-shims"), "");
    EXPECT_EQ(OwnFolder::refusal(caches / "pelko", OwnFolder::Use::ownEntries), "");
    ASSERT_EQ(chmod(caches.c_str(), 01777), 0);
    EXPECT_EQ(OwnFolder::refusal(caches / "pelko", OwnFolder::Use::ownEntries),
              (caches / "pelko").string() + " is missing, and others may write into " + caches.string() +
                  " (mode 1777)");
    if (geteuid() != 0) return;
    fs::create_directories(caches / "pelko");
    ASSERT_EQ(chmod((caches / "pelko").c_str(), 0777), 0);
    ASSERT_EQ(chown((caches / "pelko").c_str(), kOther, kOther), 0);
    EXPECT_EQ(OwnFolder::refusal(caches / "pelko" / "zsh-bootstrap"),
              (caches / "pelko" / "zsh-bootstrap").string() + " is missing, and " +
                  (caches / "pelko").string() + " belongs to another user");
}

}  // namespace
}  // namespace pelko
