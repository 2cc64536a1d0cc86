/*
 * Tests of ProjectFileOperations::saveFile: what a save writes and answers, which paths and links
 * it refuses, and what it keeps of the file it overwrites (mode, user attributes, ACLs, owner,
 * group and other names). Most tests call the fixture's save against a fresh ProjectFolder and
 * then read the files back from disk. Tests that need a user without root's rights run their saves
 * inside runWithoutRootRights with "." as the project root, and return a JSON text that the parent
 * parses and checks. Comparing inodes tells a file that was replaced by a new one from a file that
 * was written in place.
 */
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "bridge/LinuxFileSystemRenaming.hpp"
#include "bridge/ProjectFileTestSupport.hpp"
#include "bridge/UnprivilegedRun.hpp"
#include "platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace pelko::test {
namespace {

// A failed stat yields 0, so a file that has gone missing never compares equal to the inode it had
// before.
ino_t inodeOf(const fs::path& file) {
    struct stat info {};
    return stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Each test gets its own project folder; operations is default-constructed and is shared by the
// fixture's save and by the children below.
class ProjectFileSaveTest : public ::testing::Test {
  protected:
    ProjectFolder project;
    ProjectFileOperations operations;

    // The path is resolved against project.root and is echoed back in the answer exactly as it was
    // sent.
    BridgeEvent save(const std::string& path, const std::string& content) {
        return operations.saveFile(projectUuid(), project.root, path, content);
    }
    // Counts only the direct entries of the folder, without recursing; the tests use it to prove
    // that no temporary file or stray file was left behind.
    static std::size_t entriesIn(const fs::path& folder) {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

TEST_F(ProjectFileSaveTest, WritesUtf8AndAnswersWithThePathAsSent) {
    fs::create_directories(project.root / "src");
    // A leading slash still lands inside the root, and the payload repeats "/src/new.txt" with its
    // slashes escaped as "\/".
    const auto event = save("/src/new.txt", "日本語\r\n");
    EXPECT_EQ(event.type, "project/file/saved");
    EXPECT_EQ(json::encode(event.payload),
              std::string(R"({"projectId":")") + kProjectIdText + R"(","path":"\/src\/new.txt"})");
    EXPECT_EQ(readFile(project.root / "src/new.txt"), "日本語\r\n");
    EXPECT_EQ(test::fileMode(project.root / "src/new.txt"), 0644u);

    // Empty content is a valid save and produces an empty file, not an error.
    EXPECT_EQ(save("empty.txt", "").type, "project/file/saved");
    EXPECT_EQ(readFile(project.root / "empty.txt"), "");
}

TEST_F(ProjectFileSaveTest, KeepsTheModeOfAnExistingFile) {
    const fs::path script = project.root / "run.sh";
    writeFile(script, "#!/bin/sh\n");
    fs::permissions(script, static_cast<fs::perms>(0755), fs::perm_options::replace);
    // The inode is taken before the save, so the next check can show that the file was replaced
    // rather than rewritten.
    const ino_t before = inodeOf(script);
    EXPECT_EQ(save("run.sh", "#!/bin/sh\necho hi\n").type, "project/file/saved");
    // A new file took its place: no reader saw it half written.
    EXPECT_NE(inodeOf(script), before);
    EXPECT_EQ(readFile(script), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(test::fileMode(script), 0755u);
}

// Fault mended: a replaced file lost its "user." attributes (a tag, a checksum, a desktop's metadata).
TEST_F(ProjectFileSaveTest, AReplacedFileKeepsItsUserAttributes) {
    const fs::path file = project.root / "tagged.txt";
    writeFile(file, "old");
    const std::string tag = "blue";
    // Without user attributes on this file system there is nothing to carry over, so the test is
    // skipped.
    if (setxattr(file.c_str(), "user.tag", tag.data(), tag.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no user attributes";
    const ino_t before = inodeOf(file);
    EXPECT_EQ(save("tagged.txt", "new").type, "project/file/saved");
    EXPECT_EQ(readFile(file), "new");
    EXPECT_NE(inodeOf(file), before);
    // The buffer is zero-filled, so the four bytes of "blue" that getxattr copies stay
    // null-terminated for std::string.
    char value[16] = {};
    EXPECT_EQ(getxattr(file.c_str(), "user.tag", value, sizeof value), static_cast<ssize_t>(tag.size()));
    EXPECT_EQ(std::string(value), tag);
}

TEST_F(ProjectFileSaveTest, RejectedPathsWriteNothing) {
    fs::create_directories(project.root / "a");
    writeFile(project.root / "a/keep.txt", "keep");
    // The last path has length 12, so it keeps the NUL and the "x": a path with an embedded NUL
    // must be refused, not cut short to "a/keep.txt".
    for (const std::string& path : {std::string(), std::string("/"), std::string(".."),
                                    std::string("../x.txt"), std::string("a/../../x.txt"),
                                    std::string("a/../../outside/x.txt"), std::string("a/keep.txt\0x", 12)}) {
        const auto event = save(path, "data");
        EXPECT_EQ(event.type, "project/file/error") << path;
        // Even a refusal echoes the path as sent, NUL included, and carries the path message
        // rather than a write failure.
        EXPECT_EQ(decoded(event),
                  Json({{"projectId", kProjectIdText}, {"path", path}, {"message", "保存パスが不正です"}}))
            << path;
    }
    EXPECT_FALSE(fs::exists(project.temp / "x.txt"));
    EXPECT_EQ(readFile(project.root / "a/keep.txt"), "keep");
    // The outside folder stays empty, so none of the escaping paths wrote anything there.
    EXPECT_EQ(entriesIn(project.outside), 0u);
}

TEST_F(ProjectFileSaveTest, WriteFailuresKeepWhatWasThere) {
    // Missing parent folders are not created; the message carries the strerror text, and the
    // payload has no "code" field.
    const auto missingFolder = save("no/such/folder.txt", "x");
    EXPECT_EQ(missingFolder.type, "project/file/error");
    EXPECT_EQ(messageOf(missingFolder), "保存に失敗しました: No such file or directory");
    EXPECT_FALSE(missingFolder.payload.contains("code"));
    EXPECT_FALSE(fs::exists(project.root / "no"));

    // Saving onto an existing folder must fail without touching its content.
    writeFile(project.root / "folder/keep.txt", "keep");
    const auto ontoFolder = save("folder", "x");
    EXPECT_EQ(ontoFolder.type, "project/file/error");
    EXPECT_TRUE(messageOf(ontoFolder).starts_with("保存に失敗しました: "));
    EXPECT_EQ(readFile(project.root / "folder/keep.txt"), "keep");
    EXPECT_EQ(entriesIn(project.root / "folder"), 1u);
    EXPECT_EQ(entriesIn(project.root), 1u);  // no temporary file left behind

    // "folder/.." names the root itself, which stays inside the project, so it fails as a write
    // and not as a bad path.
    EXPECT_TRUE(messageOf(save("folder/..", "x")).starts_with("保存に失敗しました: "));
}

TEST_F(ProjectFileSaveTest, LinksAreWrittenThroughOnlyWhenTheyStayInside) {
    writeFile(project.root / "docs/real.md", "old");
    writeFile(project.outside / "secret.txt", "secret");
    fs::create_symlink("docs/real.md", project.root / "alias.md");
    fs::create_symlink(project.outside / "secret.txt", project.root / "escape.txt");
    fs::create_directory_symlink(project.outside, project.root / "out");

    // The relative link stays inside the project, so the save writes through it to its target and
    // leaves the link itself in place.
    EXPECT_EQ(save("alias.md", "new").type, "project/file/saved");
    EXPECT_EQ(readFile(project.root / "docs/real.md"), "new");
    EXPECT_TRUE(fs::is_symlink(project.root / "alias.md"));

    // An absolute link and a folder link that lead outside are refused, both for new files and for
    // existing ones; the outside folder still holds only secret.txt.
    EXPECT_EQ(messageOf(save("escape.txt", "pwned")), "保存パスが不正です");
    EXPECT_EQ(messageOf(save("out/new.txt", "pwned")), "保存パスが不正です");
    EXPECT_EQ(messageOf(save("out/secret.txt", "pwned")), "保存パスが不正です");
    EXPECT_EQ(readFile(project.outside / "secret.txt"), "secret");
    EXPECT_EQ(entriesIn(project.outside), 1u);
    EXPECT_TRUE(fs::is_symlink(project.root / "escape.txt"));
}

// Containment before existence, and a link that dangles inside creates the file it names.
TEST_F(ProjectFileSaveTest, LinksLeadingOutRefuseBeforeAnythingIsLookedUp) {
    fs::create_directory_symlink(project.outside, project.root / "link-out");
    // The second path's folders do not exist either, yet the answer is the path refusal rather
    // than "No such file or directory".
    for (const std::string path : {"link-out/new.txt", "link-out/no/such/folder.txt"})
        EXPECT_EQ(messageOf(save(path, "pwned")), "保存パスが不正です") << path;
    EXPECT_EQ(entriesIn(project.outside), 0u);

    fs::create_directories(project.root / "docs");
    fs::create_symlink("docs/new.md", project.root / "dangling-in");
    EXPECT_EQ(save("dangling-in", "through").type, "project/file/saved");
    EXPECT_EQ(readFile(project.root / "docs/new.md"), "through");
    EXPECT_TRUE(fs::is_symlink(project.root / "dangling-in"));
}

TEST_F(ProjectFileSaveTest, SpecialFilesAreNeitherOpenedNorReplaced) {
    ASSERT_EQ(mkfifo((project.root / "pipe").c_str(), 0644), 0);
    // Opening a FIFO for writing blocks until a reader appears, so this test would hang if the
    // save opened the pipe.
    const auto event = save("pipe", "text");
    EXPECT_EQ(event.type, "project/file/error");
    EXPECT_EQ(messageOf(event), "保存に失敗しました: Invalid argument");
    EXPECT_EQ(fs::status(project.root / "pipe").type(), fs::file_type::fifo);
}

// The save goes through a temporary file renamed over the target, which the folder's write permission
// allows even where the file's own mode forbids writing it; a plain write would be refused.
TEST_F(ProjectFileSaveTest, AFileTheUserMayNotWriteIsRefusedAndKept) {
    const auto run = runWithoutRootRights(project.root, [&] {
        // Each file is created at 0600, written, and only then set to its final mode through the
        // open descriptor, so the 0444 file still gets its text.
        auto make = [](const char* name, const char* text, mode_t mode) {
            UniqueFd fd(open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            const bool written =
                fd.valid() && write(fd.get(), text, strlen(text)) == static_cast<ssize_t>(strlen(text));
            return written && fchmod(fd.get(), mode) == 0;
        };
        // On a setup failure the child answers "{}", which has no "folder" key, so the parent's
        // assertion fails.
        if (!make("locked.txt", "locked", 0444) || !make("open.txt", "open", 0644)) return std::string("{}");
        Json answers = Json::object();
        for (const char* name : {"locked.txt", "open.txt", "new.txt"}) {
            const auto event = operations.saveFile(projectUuid(), ".", name, "changed");
            answers[name] = {{"type", event.type}, {"message", messageOf(event)}};
        }
        // The folder listing must hold exactly locked.txt, open.txt and new.txt; a fourth entry
        // would be a leftover temporary file.
        answers["folder"] = Json::array();
        for (const auto& entry : fs::directory_iterator("."))
            answers["folder"].push_back(entry.path().filename().string());
        return json::encode(answers);
    });
    if (!run.output) {
        ASSERT_FALSE(run.skipReason.empty()) << "the child failed";
        GTEST_SKIP() << run.skipReason;
    }
    const auto answers = json::parse(*run.output);
    ASSERT_TRUE(answers && answers->contains("folder")) << *run.output;
    // The folder is writable, yet the save of the read-only file is refused and the file keeps
    // both its text and its 0444 mode.
    EXPECT_EQ((*answers)["locked.txt"],
              Json({{"type", "project/file/error"}, {"message", "保存に失敗しました: Permission denied"}}));
    EXPECT_EQ(readFile(project.root / "locked.txt"), "locked");
    EXPECT_EQ(test::fileMode(project.root / "locked.txt"), 0444u);

    EXPECT_EQ((*answers)["open.txt"]["type"], "project/file/saved");
    EXPECT_EQ(readFile(project.root / "open.txt"), "changed");
    EXPECT_EQ((*answers)["new.txt"]["type"], "project/file/saved");
    EXPECT_EQ(test::fileMode(project.root / "new.txt"), 0644u);
    EXPECT_EQ((*answers)["folder"].size(), 3u) << *run.output;  // no temporary file left behind
}

// What `command` printed, or "failed".
std::string outputOf(const std::string& command) {
    // A command that fails gives "failed", so it can be compared with plain strings.
    return commandOutput(command).value_or("failed");
}

// Fault mended, as a user without root's rights: a saved file lost its access ACL (the user it named
// lost access, the owning group gained write), and a new one never got its folder's default ACL.
TEST_F(ProjectFileSaveTest, ASaveKeepsTheAccessTheFileAndItsFolderGive) {
    const auto run = runWithoutRootRights(project.root, [&] {
        Json answers = Json::object();
        test::writeFile("./named.txt", "old");
        fs::create_directories("team");
        // named.txt gets an access ACL with a named user and a mask, and team gets a default ACL;
        // if setfacl is missing or the file system lacks ACLs, the test is skipped.
        if (outputOf("setfacl -m u:daemon:rw,g::r,m::rw,o::- named.txt") == "failed" ||
            outputOf("setfacl -d -m u:daemon:rw,g::rw,o::- team") == "failed")
            return std::string("skip:no setfacl, or a file system without ACLs");
        answers["before"] = outputOf("getfacl -cn named.txt");
        answers["inode"] = inodeOf("named.txt");
        ::close(::open("team/plain.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        answers["plain"] = outputOf("getfacl -cn team/plain.txt");
        for (const char* path : {"named.txt", "team/new.txt"}) {
            const auto event = operations.saveFile(projectUuid(), ".", path, "changed");
            answers["type"].push_back(event.type);
        }
        answers["after"] = outputOf("getfacl -cn named.txt");
        // The inode recorded before the saves is read back from answers, and the flag is true when
        // named.txt was replaced by a new file.
        answers["replaced"] = inodeOf("named.txt") != (*answers.find("inode")).get<ino_t>();
        answers["new"] = outputOf("getfacl -cn team/new.txt");
        return json::encode(answers);
    });
    if (!run.output) {
        ASSERT_FALSE(run.skipReason.empty()) << "the child failed";
        GTEST_SKIP() << run.skipReason;
    }
    const auto answers = json::parse(*run.output);
    ASSERT_TRUE(answers && answers->contains("new")) << *run.output;
    EXPECT_EQ((*answers)["type"], Json::array({"project/file/saved", "project/file/saved"}));
    EXPECT_EQ(readFile(project.root / "named.txt"), "changed");
    // getfacl -n prints numeric ids, so daemon's entry shows up as user:1.
    EXPECT_NE((*answers)["before"].get<std::string>().find("user:1:rw-"), std::string::npos) << *run.output;
    EXPECT_EQ((*answers)["after"], (*answers)["before"]);
    EXPECT_EQ((*answers)["replaced"], true);
    // Under an ACL the group bits show the mask, which is rw here, and others have no access:
    // 0660.
    EXPECT_EQ(test::fileMode(project.root / "named.txt"), 0660u);
    EXPECT_NE((*answers)["plain"].get<std::string>().find("user:1:rw-"), std::string::npos) << *run.output;
    // A file created by the save must get the same inherited ACL as one created by a plain open.
    EXPECT_EQ((*answers)["new"], (*answers)["plain"]);
}

// Faults mended, as nobody (primary group nogroup) in the group "users": a saved file took the saver's
// primary group, so the team lost the access the mode's group bits gave it and nogroup gained it; a
// later mend refused such a save. Another user's file became the saver's, and a second name was split
// from its file. Now a file that a new one cannot be the same as is written in place: it keeps its
// owner, group, mode, ACL and second name. (Writing takes a set-uid bit from a file, as the kernel
// does for every writer without the right to keep it, and a set-gid bit from a group-executable file
// whose group the writer is not in.)
TEST_F(ProjectFileSaveTest, ASaveKeepsTheFilesOwnerGroupAndNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to users and groups";
    constexpr uid_t kDaemon = 1;
    constexpr gid_t kUsers = 100;
    constexpr gid_t kStrangers = 4242;  // no group of nobody's
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* acl;  // setfacl's entries, or none
        bool replaced;    // by a new file, else written in place
        mode_t savedMode;
    };
    // Worked cases: nobody is in users, so team.txt can be replaced and keeps 0660. daemons-tool
    // belongs to daemon, so it is written in place and the write drops its set-uid bit, 04660
    // becoming 0660. public-tool's group is one nobody is not in and it is group-executable, so
    // 02755 loses set-gid and becomes 0755.
    const std::vector<Case> cases = {
        {"team.txt", kNobody, kUsers, 0660, nullptr, true, 0660},
        {"team-tool", kNobody, kUsers, 02770, nullptr, true, 02770},
        {"daemons.txt", kDaemon, kUsers, 0660, nullptr, false, 0660},
        {"daemons-tool", kDaemon, kUsers, 04660, nullptr, false, 0660},
        {"theirs.txt", kNobody, kStrangers, 0640, nullptr, false, 0640},
        {"public.txt", kNobody, kStrangers, 0644, nullptr, false, 0644},
        {"public-tool", kNobody, kStrangers, 02755, nullptr, false, 0755},
        {"left-by-sudo.txt", kNobody, 0, 0664, nullptr, false, 0664},
        {"masked.txt", kNobody, kStrangers, 0664, "u:daemon:rw,g::r,m::rw,o::r", false, 0664},
        {"shut-out.txt", kNobody, kStrangers, 0666, "u:daemon:rw,g::-,m::rw,o::rw", false, 0666},
        {"linked.txt", kNobody, kNobody, 0644, nullptr, false, 0644},
    };
    // If any setfacl fails, the ACL cases are left out of the checks instead of failing the test.
    bool acls = true;
    std::map<std::string, std::pair<ino_t, std::optional<std::string>>> before;
    for (const auto& c : cases) {
        const fs::path file = project.root / c.name;
        writeFile(file, "old");
        ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        if (c.acl)
            acls =
                acls &&
                commandOutput("setfacl -m " + std::string(c.acl) + " -- '" + file.string() + "'").has_value();
        ASSERT_EQ(test::fileMode(file), c.mode) << c.name;
        // Each file's inode and getfacl output are recorded before the save, so the checks can
        // compare against them afterwards.
        before[c.name] = {fs::status(file).type() == fs::file_type::regular ? inodeOf(file) : 0,
                          commandOutput("getfacl -cn -- '" + file.string() + "'")};
    }
    // The second name is added after the table is set up, so linked.txt has two links when it is
    // saved and must be written in place.
    fs::create_hard_link(project.root / "linked.txt", project.root / "linked-too.txt");
    const auto run = runWithoutRootRights(
        project.root,
        [&] {
            // Copies of old content go to ".kept" under the project root, and that folder must be
            // empty once the saves are over.
            const ProjectFileOperations inPlace(std::make_shared<LinuxFileSystemRenaming>(), ".kept");
            Json answers = Json::object();
            for (const auto& c : cases) {
                const auto event = inPlace.saveFile(projectUuid(), ".", c.name, "new");
                answers[c.name] = {{"type", event.type}, {"message", messageOf(event)}};
            }
            return json::encode(answers);
        },
        {kUsers});
    if (!run.output) {
        ASSERT_FALSE(run.skipReason.empty()) << "the child failed";
        GTEST_SKIP() << run.skipReason;
    }
    const auto answers = json::parse(*run.output);
    ASSERT_TRUE(answers) << *run.output;
    for (const auto& c : cases) {
        if (c.acl && !acls) continue;
        SCOPED_TRACE(c.name);
        const fs::path file = project.root / c.name;
        struct stat after {};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ((*answers)[c.name], Json({{"type", "project/file/saved"}, {"message", ""}}));
        EXPECT_EQ(readFile(file), "new");
        EXPECT_EQ(std::tuple(after.st_uid, after.st_gid, after.st_mode & 07777),
                  std::tuple(c.owner, c.group, c.savedMode));
        // The inode must change exactly for the cases marked replaced, and stay the same for files
        // written in place.
        EXPECT_EQ(after.st_ino != before[c.name].first, c.replaced);
        // The getfacl text must match the one taken before the save, including an absent result
        // when getfacl failed.
        EXPECT_EQ(commandOutput("getfacl -cn -- '" + file.string() + "'"), before[c.name].second);
    }
    EXPECT_EQ(readFile(project.root / "linked-too.txt"), "new");
    // No temporary file left behind, and no copy of old content.
    EXPECT_EQ(entriesIn(project.root), cases.size() + 2);
    EXPECT_EQ(entriesIn(project.root / ".kept"), 0u);
}

}  // namespace
}  // namespace pelko::test
