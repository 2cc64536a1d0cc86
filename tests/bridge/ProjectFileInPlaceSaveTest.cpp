// Saves that a new file cannot take the place of, on real file systems and without root's rights:
// the file is written in place and keeps all but its content.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/LinuxFileSystemRenaming.hpp"
#include "bridge/ProjectFileTestSupport.hpp"
#include "bridge/UnprivilegedRun.hpp"
#include "support/MountGuard.hpp"

namespace fs = std::filesystem;

namespace pelko::test {
namespace {

constexpr gid_t kUsers = 100;

struct FileState {
    std::string text;
    uid_t owner;
    gid_t group;
    mode_t mode;
    ino_t inode;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
    return {readFile(file), info.st_uid, info.st_gid, info.st_mode & 07777, info.st_ino};
}

void PrintTo(const FileState& state, std::ostream* out) {
    *out << "{" << state.text.size() << " bytes, " << state.owner << ":" << state.group << " " << std::oct
         << state.mode << std::dec << ", inode " << state.inode << "}";
}

class ProjectFileInPlaceSaveTest : public ::testing::Test {
  protected:
    ProjectFolder project;

    // Saves each of `names` with `content` in a child without root's rights, whose copies of old
    // content go to ".kept" in the project; each answer's type and message, by name.
    std::optional<Json> saveWithoutRootRights(const std::vector<std::string>& names,
                                              const std::string& content,
                                              const std::vector<gid_t>& groups = {},
                                              const std::function<std::string()>& prepare = {}) {
        const auto run = runWithoutRootRights(
            project.root,
            [&] {
                if (prepare) {
                    if (auto skip = prepare(); !skip.empty()) return skip;
                }
                const ProjectFileOperations operations(std::make_shared<LinuxFileSystemRenaming>(), ".kept");
                Json answers = Json::object();
                for (const auto& name : names) {
                    const auto event = operations.saveFile(projectUuid(), ".", name, content);
                    answers[name] = {{"type", event.type}, {"message", messageOf(event)}};
                }
                return json::encode(answers);
            },
            groups);
        if (!run.output) {
            EXPECT_FALSE(run.skipReason.empty()) << "the child failed";
            skipReason = run.skipReason;
            return std::nullopt;
        }
        auto answers = json::parse(*run.output);
        EXPECT_TRUE(answers) << *run.output;
        return answers;
    }

    std::string skipReason;
    static inline const Json saved = {{"type", "project/file/saved"}, {"message", ""}};
};

// Every copy of old content was removed once its save was over.
bool noCopyKept(const fs::path& copies) {
    return !fs::exists(copies) || fs::is_empty(copies);
}

Json failedWith(const std::string& description) {
    return {{"type", "project/file/error"}, {"message", "保存に失敗しました: " + description}};
}

// Faults mended: a writable file in a folder that takes no new file could not be saved. A file whose
// old bytes cannot be read for the copy is refused and kept.
TEST_F(ProjectFileInPlaceSaveTest, AFolderThatTakesNoNewFileStillHasItsFilesSaved) {
    const auto answers = saveWithoutRootRights({"shut/open.txt", "shut/write-only.txt"}, "changed", {}, [] {
        fs::create_directories("shut");
        writeFile("shut/open.txt", "old");
        writeFile("shut/write-only.txt", "old");
        if (chmod("shut/write-only.txt", 0200) != 0 || chmod("shut", 0555) != 0) return "skip:no chmod";
        return "";
    });
    if (!answers) GTEST_SKIP() << skipReason;
    fs::permissions(project.root / "shut", fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ((*answers)["shut/open.txt"], saved);
    EXPECT_EQ(readFile(project.root / "shut/open.txt"), "changed");
    EXPECT_EQ((*answers)["shut/write-only.txt"], failedWith("Permission denied"));
    EXPECT_EQ(readFile(project.root / "shut/write-only.txt"), "old");
    EXPECT_EQ(fileMode(project.root / "shut/write-only.txt"), 0200u);
    EXPECT_TRUE(noCopyKept(project.root / ".kept"));
}

// Fault mended: in a user namespace that maps only the user's own ids, as sandboxes make, every other
// group reads as the overflow id, and a team file in a set-gid team folder was refused.
TEST_F(ProjectFileInPlaceSaveTest, ATeamFileIsSavedInASandboxThatMapsOnlyTheUsersIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a team folder";
    const fs::path team = project.root / "team";
    fs::create_directories(team);
    ASSERT_EQ(chown(team.c_str(), 0, kUsers), 0);
    ASSERT_EQ(chmod(team.c_str(), 02770), 0);
    std::vector<std::string> names;
    std::vector<FileState> before;
    for (const mode_t mode : {0660, 0664, 0640}) {
        const std::string name = "team/notes-" + std::to_string(mode) + ".txt";
        writeFile(project.root / name, "old");
        ASSERT_EQ(chown((project.root / name).c_str(), kNobody, kUsers), 0);
        ASSERT_EQ(chmod((project.root / name).c_str(), mode), 0);
        names.push_back(name);
        before.push_back(stateOf(project.root / name));
    }
    const auto answers = saveWithoutRootRights(names, "new", {kUsers}, [] {
        const std::string id = std::to_string(kNobody);
        auto write = [](const char* file, const std::string& text) {
            UniqueFd fd(open(file, O_WRONLY | O_CLOEXEC));
            return fd.valid() &&
                   ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
        };
        // The drop from root made this process's /proc files root's; they are its own again.
        if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0)
            return "skip:user namespaces are not available";
        if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", id + " " + id + " 1\n") ||
            !write("/proc/self/gid_map", id + " " + id + " 1\n"))
            return "skip:cannot map ids";
        struct stat folder {};
        return stat("team", &folder) == 0 && folder.st_gid == kNobody ? "" : "{}";
    });
    if (!answers) GTEST_SKIP() << skipReason;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ((*answers)[names[i]], saved);
        auto expected = before[i];
        expected.text = "new";
        EXPECT_EQ(stateOf(project.root / names[i]), expected);
    }
}

// Fault mended: on a FUSE mount that shows every file as root's, the save asked to remove an ACL the
// temporary file did not have, which the mount refuses to anyone but the owner it shows: a file was
// saved once and never again.
TEST_F(ProjectFileInPlaceSaveTest, AFuseMountThatShowsFilesAsAnothersTakesEverySave) {
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount for other users";
    ASSERT_EQ(chmod(project.outside.c_str(), 0777), 0);
    writeFile(project.outside / "shared.txt", "old");
    ASSERT_EQ(chmod((project.outside / "shared.txt").c_str(), 0666), 0);
    const fs::path mounted = project.root / "mounted";
    fs::create_directories(mounted);
    MountGuard guard(mounted);
    ASSERT_TRUE(commandOutput("bindfs --force-user=root --force-group=root -o allow_other '" +
                              project.outside.string() + "' '" + mounted.string() + "'"))
        << "bindfs could not mount";
    guard.mounted = true;
    // A new file too, which the mount shows as root's and as the umask left it.
    for (const std::string name : {"shared.txt", "shared.txt", "new.txt"}) {
        const std::string text =
            "saved at " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto answers = saveWithoutRootRights({"mounted/" + name}, text);
        if (!answers) GTEST_SKIP() << skipReason;
        EXPECT_EQ((*answers)["mounted/" + name], saved) << name;
        EXPECT_EQ(readFile(project.outside / name), text) << name;
    }
    EXPECT_EQ(fileMode(project.outside / "shared.txt"), 0666u);
}

// A file that must be written in place onto a file system that runs out of room keeps its old text
// and the save says so; so does one past the size limit. Both are refused when room is reserved.
TEST_F(ProjectFileInPlaceSaveTest, AFailedInPlaceWriteLeavesTheOldTextWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
    const fs::path small = project.root / "small";
    fs::create_directories(small);
    MountGuard guard(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0777"), 0);
    guard.mounted = true;
    std::string old(300 << 10, 'o');
    old.back() = '\n';
    for (const char* name : {"small/full.txt", "small/limited.txt"}) {
        writeFile(project.root / name, old);
        ASSERT_EQ(chown((project.root / name).c_str(), kNobody, kNobody), 0);
        // A second name: the file can only be written in place.
        fs::create_hard_link(project.root / name, project.root / (std::string(name) + ".link"));
    }
    const auto full = saveWithoutRootRights({"small/full.txt"}, std::string(2 << 20, 'n'));
    if (!full) GTEST_SKIP() << skipReason;
    EXPECT_EQ((*full)["small/full.txt"], failedWith("No space left on device"));
    EXPECT_EQ(readFile(project.root / "small/full.txt"), old);

    const auto limited = saveWithoutRootRights({"small/limited.txt"}, std::string(600 << 10, 'n'), {}, [] {
        const rlimit limit{400 << 10, 400 << 10};
        signal(SIGXFSZ, SIG_IGN);
        return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "skip:no file size limit";
    });
    if (!limited) GTEST_SKIP() << skipReason;
    EXPECT_EQ((*limited)["small/limited.txt"], failedWith("File too large"));
    EXPECT_EQ(readFile(project.root / "small/limited.txt"), old);
    EXPECT_EQ(fs::hard_link_count(project.root / "small/limited.txt"), 2u);
    EXPECT_TRUE(noCopyKept(project.root / ".kept"));
}

// Fault mended: where the file system reserves no room (a FUSE mount that takes no fallocate mode),
// a write that ran out of room midway put the old bytes back but left the file without the
// set-user-id bit that writing took from it.
TEST_F(ProjectFileInPlaceSaveTest, AWriteThatRunsOutOfRoomMidwayPutsTheFileBackAsItWas) {
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
    const fs::path small = project.outside / "small";
    fs::create_directories(small);
    MountGuard smallGuard(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0777"), 0);
    smallGuard.mounted = true;
    std::string old(300 << 10, 'o');
    old.back() = '\n';
    writeFile(small / "tool.txt", old);
    ASSERT_EQ(chown((small / "tool.txt").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod((small / "tool.txt").c_str(), 04644), 0);
    // A second name: the file can only be written in place.
    fs::create_hard_link(small / "tool.txt", small / "tool.link");
    const fs::path mounted = project.root / "mounted";
    fs::create_directories(mounted);
    MountGuard guard(mounted);
    ASSERT_TRUE(commandOutput("bindfs -o allow_other '" + small.string() + "' '" + mounted.string() + "'"))
        << "bindfs could not mount";
    guard.mounted = true;
    const auto answers = saveWithoutRootRights({"mounted/tool.txt"}, std::string(2 << 20, 'n'));
    if (!answers) GTEST_SKIP() << skipReason;
    EXPECT_EQ((*answers)["mounted/tool.txt"], failedWith("No space left on device"));
    EXPECT_EQ(readFile(small / "tool.txt"), old);
    EXPECT_EQ(fileMode(small / "tool.txt"), 04644u);
    EXPECT_TRUE(noCopyKept(project.root / ".kept"));
}

// Fault mended: where the application's data lies on a file system that takes no renameat2 flags
// (NFS, many FUSE mounts), the copy of the old content could not be named and every in-place save
// failed with "Invalid argument".
TEST_F(ProjectFileInPlaceSaveTest, CopiesKeptOnAFileSystemWithoutRenameFlagsStillServeTheSave) {
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    const fs::path data = project.temp / "data";
    fs::create_directories(data);
    MountGuard guard(data);
    ASSERT_TRUE(commandOutput("bindfs '" + project.outside.string() + "' '" + data.string() + "'"))
        << "bindfs could not mount";
    guard.mounted = true;
    writeFile(project.root / "linked.txt", "old");
    fs::create_hard_link(project.root / "linked.txt", project.root / "second-name.txt");
    const ProjectFileOperations operations(std::make_shared<LinuxFileSystemRenaming>(), data / "copies");
    const auto event = operations.saveFile(projectUuid(), project.root, "linked.txt", "new");
    EXPECT_EQ(event.type, "project/file/saved") << messageOf(event);
    EXPECT_EQ(readFile(project.root / "second-name.txt"), "new");
    EXPECT_TRUE(noCopyKept(data / "copies"));
}

}  // namespace
}  // namespace pelko::test
