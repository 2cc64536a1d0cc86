#include "platform/OwnFolder.hpp"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/LogLineText.hpp"
#include "platform/SaidOnce.hpp"
#include "platform/SystemLogger.hpp"
#include "platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

constexpr int maxLinks = 40;

template <typename Value>
Value load(const unsigned char* bytes) {
    Value value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The owner a file the user makes in `folder` shows: the user's own id, or the one owner a mount
// shows for every file. Nothing when no file can be made there. Kept per file system.
std::optional<uid_t> shownOwner(int folder, dev_t device) {
    // Never destroyed: a logger's queue may ask while the process ends, after statics are gone.
    static auto* mutex = new std::mutex;
    static auto* known = new std::map<dev_t, uid_t>;
    {
        std::lock_guard lock(*mutex);
        if (auto found = known->find(device); found != known->end()) return found->second;
    }
    struct stat made {};
    bool probed = false;
    // A nameless file where the file system makes one; else a named one, removed at once.
    if (UniqueFd nameless(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)); nameless.valid()) {
        probed = fstat(nameless.get(), &made) == 0;
    } else {
        unsigned char bytes[8] = {};
        (void)!getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
        char name[40];
        std::snprintf(name, sizeof name, ".pelko-owner.%02x%02x%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                      bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
        UniqueFd named(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (named.valid()) {
            probed = fstat(named.get(), &made) == 0;
            unlinkat(folder, name, 0);
        }
    }
    if (!probed || made.st_dev != device) return std::nullopt;
    std::lock_guard lock(*mutex);
    if (known->size() < 64) (*known)[device] = made.st_uid;
    return made.st_uid;
}

// Whether the folder's access ACL (if any) lets no one but its owner and owning group write: none of
// its named users (the user aside) or named groups has the write bit. An ACL that cannot be read
// fully lets others write, as far as this can tell.
bool aclNamesNoOtherWriter(int fd) {
    // The kernel's form: a 4-byte version (2), then 8-byte entries (16-bit tag and permissions, 32-bit id).
    constexpr std::uint16_t namedUser = 0x02, namedGroup = 0x08, write = 0x02;
    const std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
    unsigned char acl[4 + 8 * 64];
    const ssize_t size = getxattr(viaProc.c_str(), "system.posix_acl_access", acl, sizeof acl);
    if (size < 0) return errno == ENODATA;
    if (size < 4 || (size - 4) % 8 != 0 || le32toh(load<std::uint32_t>(acl)) != 2) return false;
    for (ssize_t at = 4; at < size; at += 8) {
        const auto tag = le16toh(load<std::uint16_t>(acl + at));
        const auto permissions = le16toh(load<std::uint16_t>(acl + at + 2));
        const auto id = le32toh(load<std::uint32_t>(acl + at + 4));
        if (!(permissions & write)) continue;
        if (tag == namedGroup || (tag == namedUser && id != geteuid())) return false;
    }
    return true;
}

// Whether the group of a group-writable folder is the user's alone: the user's own private group (the
// primary one, named as the user), listing no one else, on a folder whose ACL names no other writer.
bool groupIsTheUsersAlone(const struct stat& folder, int fd) {
    if (folder.st_gid != getegid()) return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd user{};
    passwd* userFound = nullptr;
    if (getpwuid_r(geteuid(), &user, buffer.data(), buffer.size(), &userFound) != 0 || !userFound)
        return false;
    const std::string userName = user.pw_name;
    size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> groupBuffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group* groupFound = nullptr;
    if (getgrgid_r(folder.st_gid, &entry, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 ||
        !groupFound || userName != entry.gr_name)
        return false;
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (userName != *member) return false;
    return aclNamesNoOtherWriter(fd);
}

bool othersMayWrite(const struct stat& folder, int fd) {
    if (folder.st_mode & S_IWOTH) return true;
    return (folder.st_mode & S_IWGRP) && !groupIsTheUsersAlone(folder, fd);
}

// One name on the way, with the folder it lies in.
struct Step {
    std::string abovePath;
    struct stat above {};
    UniqueFd aboveFd;  // O_PATH, for the group's ACL
    std::string path;
    struct stat entry {};
};

// A folder reached on the way: its path as walked, its status, an O_PATH descriptor.
struct Reached {
    std::string path;
    struct stat status {};
    UniqueFd fd;
};

struct Walk {
    std::string refusal;  // a name on the way was no folder or could not be read
    bool missing = false;
    std::vector<Step> steps;
    std::optional<Reached> folder;
};

std::vector<std::string> namesOf(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) names.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return names;
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder == ".") return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

UniqueFd reopen(int fd) {
    return UniqueFd(openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Why the folder reached through `steps` may not be used; `subject` names it in the reason. With
// `missingBelow`, `folder` is where a name on the way is missing: it is judged as a folder on the way,
// so that no one else may make that name in it (as they could in a sticky folder) before it is used.
std::string judge(const std::vector<Step>& steps, const Reached& folder, OwnFolder::Use use,
                  const std::string& subject = "it", bool missingBelow = false) {
    const uid_t me = geteuid();
    // The owner this file system shows for the user's files, asked only where another owner shows.
    std::optional<std::optional<uid_t>> shown;
    auto shownHere = [&]() -> std::optional<uid_t> {
        if (!shown) shown = shownOwner(folder.fd.get(), folder.status.st_dev);
        return *shown;
    };
    auto users = [&](const struct stat& status) {
        if (status.st_uid == me) return true;
        if (status.st_dev != folder.status.st_dev) return false;
        auto owner = shownHere();
        return owner && *owner == status.st_uid;
    };
    auto trusted = [&](const struct stat& status) { return status.st_uid == 0 || users(status); };
    // A sticky folder keeps others from an entry only by its owner, so owners must be real there: on a
    // mount that shows every file under one owner, another user's entry shows that owner too.
    auto really = [&](const struct stat& status) { return status.st_uid == me || status.st_uid == 0; };
    auto stickyAndTrusted = [&](const struct stat& status) {
        return (status.st_mode & S_ISVTX) && really(status);
    };
    // Where only the user's own entries are named, a sticky folder of root's (/tmp) is as good: no one
    // else may replace them there.
    const bool stickyWillDo =
        !missingBelow && use == OwnFolder::Use::ownEntries && stickyAndTrusted(folder.status);
    if (!(missingBelow ? trusted(folder.status) : users(folder.status)) && !stickyWillDo)
        return subject + " belongs to another user";
    for (const auto& step : steps) {
        if (!trusted(step.above))
            return "the folder above it, " + LogLineText::escaped(step.abovePath) +
                   ", belongs to another user";
        if (!othersMayWrite(step.above, step.aboveFd.get())) continue;
        if (!stickyAndTrusted(step.above))
            return "others may write into " + LogLineText::escaped(step.abovePath) + " (mode " +
                   modeText(step.above.st_mode) + ")";
        if (!really(step.entry))
            return LogLineText::escaped(step.path) +
                   (trusted(step.entry) ? " cannot be told from another user's"
                                        : " belongs to another user") +
                   ", in " + LogLineText::escaped(step.abovePath) + " that others may write into";
    }
    if (missingBelow) {
        if (!othersMayWrite(folder.status, folder.fd.get())) return {};
        return "others may write into " + subject + " (mode " + modeText(folder.status.st_mode) + ")";
    }
    // The folder itself is the user's alone: no group, not even the user's own, may write into it.
    if ((folder.status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyWillDo)
        return "others may write into " + subject + " (mode " + modeText(folder.status.st_mode) + ")";
    return {};
}

Walk walk(const fs::path& folder, bool create) {
    Walk result;
    // A relative path is taken from the working folder, which stands for the folders above it (they
    // may not be open to the user at all).
    // Names are taken as the kernel takes them: ".." after a link is the link's target's parent.
    const bool relative = folder.is_relative() && !folder.empty() &&
                          std::find(folder.begin(), folder.end(), "..") == folder.end();
    std::error_code ignored;
    const fs::path start = relative || folder.is_absolute() ? folder : fs::absolute(folder, ignored);
    std::vector<std::string> pending = namesOf(start.string());
    std::reverse(pending.begin(), pending.end());
    std::vector<Reached> stack;
    auto fromRoot = [&](bool atWorkingFolder) -> bool {
        stack.clear();
        const char* base = atWorkingFolder ? "." : "/";
        Reached root{base, {}, UniqueFd(open(base, O_PATH | O_DIRECTORY | O_CLOEXEC))};
        if (!root.fd.valid() || fstat(root.fd.get(), &root.status) != 0) return false;
        stack.push_back(std::move(root));
        return true;
    };
    if (!fromRoot(relative)) {
        result.refusal = std::error_code(errno, std::generic_category()).message();
        return result;
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (stack.size() > 1) stack.pop_back();
            continue;
        }
        Reached& here = stack.back();
        const bool last = pending.empty();
        Step step{here.path, here.status, reopen(here.fd.get()), joined(here.path, name), {}};
        if (fstatat(here.fd.get(), name.c_str(), &step.entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && create) {
                // Nothing is made in a folder that is not the user's to make things in.
                if (auto refusal = judge(result.steps, here, OwnFolder::Use::ownEntries,
                                         LogLineText::escaped(here.path));
                    !refusal.empty()) {
                    result.refusal = std::move(refusal);
                    return result;
                }
                if (mkdirat(here.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                    result.refusal = std::error_code(errno, std::generic_category()).message();
                    return result;
                }
            }
            if (fstatat(here.fd.get(), name.c_str(), &step.entry, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    // Missing is no refusal only where no one else could make it before it is used.
                    result.missing = true;
                    if (auto refusal = judge(result.steps, here, OwnFolder::Use::whole,
                                             LogLineText::escaped(here.path), true);
                        !refusal.empty())
                        result.refusal = LogLineText::escaped(step.path) + " is missing, and " + refusal;
                } else {
                    result.refusal = std::error_code(errno, std::generic_category()).message();
                }
                return result;
            }
        }
        const std::string path = step.path;
        const struct stat entry = step.entry;
        result.steps.push_back(std::move(step));
        if (S_ISLNK(entry.st_mode)) {
            if (last) {
                result.refusal = "it is a symbolic link";
                return result;
            }
            char target[PATH_MAX];
            const ssize_t length = readlinkat(here.fd.get(), name.c_str(), target, sizeof target);
            if (++links > maxLinks || length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
                result.refusal = LogLineText::escaped(path) + " is a link that cannot be followed";
                return result;
            }
            const std::string to(target, static_cast<std::size_t>(length));
            auto names = namesOf(to);
            for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(*it);
            if (to.front() == '/' && !fromRoot(false)) {
                result.refusal = std::error_code(errno, std::generic_category()).message();
                return result;
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            result.refusal =
                last ? std::string("it is not a folder") : LogLineText::escaped(path) + " is not a folder";
            return result;
        }
        Reached next{
            path,
            {},
            UniqueFd(openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
        if (!next.fd.valid() || fstat(next.fd.get(), &next.status) != 0 ||
            next.status.st_ino != entry.st_ino || next.status.st_dev != entry.st_dev) {
            result.refusal = LogLineText::escaped(path) + " changed while it was looked at";
            return result;
        }
        stack.push_back(std::move(next));
    }
    result.folder = std::move(stack.back());
    return result;
}

std::string check(const fs::path& folder, OwnFolder::Use use, bool create) {
    auto walked = walk(folder, create);
    if (!walked.refusal.empty() || walked.missing) return walked.refusal;
    return judge(walked.steps, *walked.folder, use);
}

}  // namespace

std::string OwnFolder::refusal(const fs::path& folder, Use use) {
    return check(folder, use, false);
}

std::string OwnFolder::prepare(const fs::path& folder, Use use) {
    return check(folder, use, true);
}

void OwnFolder::sayRefused(const fs::path& folder, const std::string& reason) {
    static auto* said = new SaidOnce;  // never put right: a folder is said once for the process
    if (!said->begin(folder.string())) return;
    SystemLogger("app.pelko", "folders")
        .error("the folder " + LogLineText::escaped(folder.string()) + " is not used: " + reason);
}

bool OwnFolder::ready(const fs::path& folder, Use use) {
    const auto reason = prepare(folder, use);
    if (reason.empty()) return true;
    sayRefused(folder, reason);
    return false;
}

}  // namespace pelko
