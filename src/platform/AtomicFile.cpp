#include "platform/AtomicFile.hpp"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Date.hpp"
#include "platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace pelko {

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kRandomLength = 6;

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Creates missing folders one by one so only the new ones get `mode`.
std::error_code createFolders(const fs::path& folder, mode_t mode) {
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        if (mkdir(current.c_str(), mode) == 0) {
            chmod(current.c_str(), mode);  // mkdir applies the umask
            continue;
        }
        if (errno != EEXIST) return lastError();
        struct stat info {};
        if (stat(current.c_str(), &info) != 0) return lastError();
        if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::error_code writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t written = write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Writes through to the file a symbolic link points at, so the link survives.
fs::path resolvedTarget(const fs::path& target) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec)) return target;
    fs::path real = fs::canonical(target, ec);
    return ec ? target : real;
}

// "." + name + ".tmp-" without its random tail, the name cut short so the whole fits NAME_MAX.
std::string temporaryPrefix(const std::string& name) {
    const std::size_t room = NAME_MAX - 1 - kTemporaryMarker.size() - kRandomLength;
    return "." + name.substr(0, room) + std::string(kTemporaryMarker);
}

std::string randomSuffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomLength] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Uniqueness comes from O_EXCL; the randomness only spares retries.
        const auto seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(clock());
        for (std::size_t i = 0; i < kRandomLength; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string suffix;
    for (unsigned char byte : bytes) suffix.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
    return suffix;
}

// Where the kernel keeps a file's access ACL. Copied as it is stored, so every entry survives.
constexpr const char* kAccessAcl = "system.posix_acl_access";

bool noAclHere(int error) {
    return error == ENODATA || error == EOPNOTSUPP;
}

// Where the attributes of `file`, an O_PATH descriptor of `name` in `folder`, are read from, found
// once: the descriptor itself; on older kernels, which take no O_PATH descriptor for xattrs (EBADF),
// its /proc link, which needs no right to read the file; without /proc, the file opened for reading.
class AttributeReader {
  public:
    std::error_code find(int file, int folder, const std::string& name) {
        if (fgetxattr(file, kAccessAcl, nullptr, 0) >= 0 || errno != EBADF) {
            fd_ = file;
            return {};
        }
        path_ = "/proc/self/fd/" + std::to_string(file);
        if (getxattr(path_.c_str(), kAccessAcl, nullptr, 0) >= 0 || errno != ENOENT) return {};
        path_.clear();
        opened_.reset(
            openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat pinned {};
        struct stat reopened {};
        if (!opened_.valid() || fstat(file, &pinned) != 0 || fstat(opened_.get(), &reopened) != 0)
            return lastError();
        // Replaced meanwhile: the name is no longer the file whose mode was read.
        if (pinned.st_dev != reopened.st_dev || pinned.st_ino != reopened.st_ino)
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        fd_ = opened_.get();
        return {};
    }

    // As getxattr and listxattr do.
    ssize_t get(const char* attribute, char* buffer, std::size_t size) const {
        return fd_ >= 0 ? fgetxattr(fd_, attribute, buffer, size)
                        : getxattr(path_.c_str(), attribute, buffer, size);
    }
    ssize_t list(char* buffer, std::size_t size) const {
        return fd_ >= 0 ? flistxattr(fd_, buffer, size) : listxattr(path_.c_str(), buffer, size);
    }

  private:
    int fd_ = -1;
    std::string path_;
    UniqueFd opened_;
};

// One attribute's value read whole, retried while it grows in between; `read` is getxattr's shape.
template <typename Read>
std::error_code readAttribute(const Read& read, std::string& value) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = read(nullptr, 0);
        if (size > 0) {
            value.resize(static_cast<std::size_t>(size));
            size = read(value.data(), value.size());
        }
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return {};
        }
        if (errno != ERANGE) return lastError();
    }
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// An access ACL read with `read`, getxattr's shape: empty where the file has none or its file system
// keeps none.
template <typename Read>
std::error_code readAcl(const Read& read, std::string& acl) {
    acl.clear();
    auto error = readAttribute(read, acl);
    if (error && noAclHere(error.value())) {
        acl.clear();
        return {};
    }
    return error;
}

// The access ACL of an open file.
std::error_code aclOf(int fd, std::string& acl) {
    return readAcl([&](char* buffer, std::size_t size) { return fgetxattr(fd, kAccessAcl, buffer, size); },
                   acl);
}

// What a replaced file gives: its mode, owner and group, and its access ACL (empty when it has none
// or its file system keeps none).
struct Access {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    nlink_t links = 1;
    std::string acl;
    // Its "user." attributes, read only for a write that keeps them; nothing when they cannot be.
    std::optional<std::vector<std::pair<std::string, std::string>>> userAttributes;
};

constexpr std::string_view kUserAttribute = "user.";

// The "user." attributes that `reader` reads, by name; nothing when they cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> userAttributesOf(
    const AttributeReader& reader) {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string names;
    if (auto error =
            readAttribute([&](char* buffer, std::size_t size) { return reader.list(buffer, size); }, names))
        return error == std::errc::operation_not_supported ? std::optional(attributes) : std::nullopt;
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = std::min(names.find('\0', at), names.size());
        std::string name = names.substr(at, end - at);
        at = end + 1;
        if (!name.starts_with(kUserAttribute)) continue;
        std::string value;
        if (auto error = readAttribute(
                [&](char* buffer, std::size_t size) { return reader.get(name.c_str(), buffer, size); },
                value)) {
            if (error.value() == ENODATA) continue;  // removed in between
            return std::nullopt;
        }
        attributes.emplace_back(std::move(name), std::move(value));
    }
    return attributes;
}

// The access of `name` in `folder` when that is a regular file, its mode and ACL read as one: a
// change between the two (its ctime) reads both again; with `userAttributes` those too. Nothing, and
// no error, when there is no such file.
std::error_code accessOf(int folder, const std::string& name, bool userAttributes,
                         std::optional<Access>& found) {
    found.reset();
    const UniqueFd file(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return errno == ENOENT ? std::error_code{} : lastError();
    struct stat before {};
    if (fstat(file.get(), &before) != 0) return lastError();
    if (!S_ISREG(before.st_mode)) return {};
    AttributeReader reader;
    if (auto error = reader.find(file.get(), folder, name)) return error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (attempt > 0 && fstat(file.get(), &before) != 0) return lastError();
        Access access{before.st_mode & 07777, before.st_uid, before.st_gid, before.st_nlink, {}, {}};
        if (auto error =
                readAcl([&](char* buffer, std::size_t size) { return reader.get(kAccessAcl, buffer, size); },
                        access.acl))
            return error;
        if (userAttributes) access.userAttributes = userAttributesOf(reader);
        struct stat after {};
        if (fstat(file.get(), &after) != 0) return lastError();
        if (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
            after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
            found = std::move(access);
            return {};
        }
    }
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// What the owning group may do, as against everyone else: with an access ACL its entry under the
// mask, else the mode's group bits. Nothing when the ACL cannot be read as one.
std::optional<mode_t> owningGroupAccess(const Access& access) {
    if (access.acl.empty()) return (access.mode >> 3) & 07;
    const std::string_view acl = access.acl;
    posix_acl_xattr_header header{};
    if (acl.size() < sizeof header || (acl.size() - sizeof header) % sizeof(posix_acl_xattr_entry) != 0)
        return std::nullopt;
    acl.copy(reinterpret_cast<char*>(&header), sizeof header);
    if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return std::nullopt;
    std::optional<mode_t> group;
    mode_t mask = 07;
    for (std::size_t at = sizeof header; at < acl.size(); at += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry entry{};
        acl.copy(reinterpret_cast<char*>(&entry), sizeof entry, at);
        const mode_t permissions = le16toh(entry.e_perm) & 07;
        if (le16toh(entry.e_tag) == ACL_GROUP_OBJ) group = permissions;
        if (le16toh(entry.e_tag) == ACL_MASK) mask = permissions;
    }
    if (group) *group &= mask;
    return group;
}

// Whether this process's user namespace is the initial one, which names every id, by
// `/proc/self/<map>`; without /proc, taken to be. Read at every use, since a process may enter
// another namespace.
bool namesEveryId(const char* map) {
    std::string text;
    if (auto error = readWholeFile(std::string("/proc/self/") + map, text))
        return error == std::errc::no_such_file_or_directory;
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    char rest = 0;
    return std::sscanf(text.c_str(), "%lu %lu %lu %c", &inside, &outside, &count, &rest) == 3 &&
           inside == 0 && outside == 0 && count == 4294967295UL;
}

// The id that stands for those this user namespace cannot name; nothing in the initial namespace.
std::optional<unsigned long> overflowId(const char* map, const char* overflow) {
    if (namesEveryId(map)) return std::nullopt;
    std::string text;
    unsigned long id = 65534;
    if (!readWholeFile(std::string("/proc/sys/kernel/") + overflow, text))
        std::sscanf(text.c_str(), "%lu", &id);
    return id;
}

// A replaced file's owner and group where this user namespace names them: the ones it cannot name
// read as the overflow ids, which may name someone else here, so they can be neither given back nor
// told apart from one another.
struct NamedOwners {
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
};

NamedOwners namedOwners(const Access& access) {
    NamedOwners named;
    if (overflowId("uid_map", "overflowuid") != access.owner) named.owner = access.owner;
    if (overflowId("gid_map", "overflowgid") != access.group) named.group = access.group;
    return named;
}

// How a file system or the kernel says we may not give an owner or group.
bool mayNotGive(int error) {
    return error == EPERM || error == EINVAL || error == EACCES || error == EOPNOTSUPP || error == ENOSYS;
}

// What the temporary file kept of the replaced file's owner and group, and whether we gave it away.
struct KeptOwners {
    bool owner = false;
    bool group = false;
    bool givenAway = false;
};

// Gives the temporary file `fd` the replaced file's owner and group, before anything else, since a
// change of owner clears set-id bits. Root gives both, a member of the group the group; nothing is
// asked where the temporary has them already (a file system that gives every file its mount's), and
// no id this user namespace cannot name is given. An owner or group we may not give stays ours.
std::error_code takeOwnersOf(int fd, const Access& access, KeptOwners& kept) {
    struct stat made {};
    if (fstat(fd, &made) != 0) return lastError();
    const NamedOwners named = namedOwners(access);
    const bool groupToGive = named.group && made.st_gid != *named.group;
    if (named.owner && made.st_uid != *named.owner) {
        // Both at once where we may; else the owner alone, which a group we may not give leaves free.
        kept.givenAway = (groupToGive && fchown(fd, *named.owner, *named.group) == 0) ||
                         fchown(fd, *named.owner, static_cast<gid_t>(-1)) == 0;
    }
    if (groupToGive && fchown(fd, static_cast<uid_t>(-1), *named.group) != 0 && !mayNotGive(errno))
        return lastError();
    if (fstat(fd, &made) != 0) return lastError();
    kept.owner = named.owner && made.st_uid == *named.owner;
    kept.group = named.group && made.st_gid == *named.group;
    return {};
}

// Whether a write may replace the file whose access is `access` by one with another group: only
// where the group decides nothing, its access (under an ACL's mask) being everyone else's. Otherwise
// that access would go from one group to another.
bool groupDecidesNothing(const Access& access) {
    return owningGroupAccess(access) == (access.mode & 07);
}

// Gives the replaced file's access to the temporary file `fd`, whose content is complete, after its
// owner and group: its ACL (or none, whatever the folder's default ACL gave the temporary), then its
// mode. Nothing is asked that would change nothing: a file system may refuse it to anyone but the
// owner it shows, and that need not be us. A set-id bit names the file's owner or group: it is kept
// only where those are still the replaced file's.
std::error_code takeAccessOf(int fd, const Access& access, const KeptOwners& kept) {
    if (!access.acl.empty()) {
        if (fsetxattr(fd, kAccessAcl, access.acl.data(), access.acl.size(), 0) != 0) return lastError();
    } else if (fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0) {
        if (fremovexattr(fd, kAccessAcl) != 0 && !noAclHere(errno)) return lastError();
    } else if (!noAclHere(errno)) {
        return lastError();
    }
    mode_t mode = access.mode;
    if (!kept.owner) mode &= ~mode_t(S_ISUID);
    if (!kept.group) mode &= ~mode_t(S_ISGID);
    struct stat made {};
    if (fstat(fd, &made) != 0) return lastError();
    if ((made.st_mode & 07777) == mode) return {};
    // The file we just made is ours unless we gave it away, so a refusal then is the file system's:
    // one that keeps no modes (exFAT, FAT) gives every file the mode of its mount options, and the
    // replaced file had that one too.
    if (fchmod(fd, mode) != 0 && (errno != EPERM || kept.givenAway)) return lastError();
    return {};
}

// Whether the temporary file `fd` came out as the replaced file is, as the file system shows it now:
// owner, group, mode with its set-id bits, and access ACL read back.
bool cameOutTheSame(int fd, const Access& access) {
    struct stat made {};
    std::string acl;
    return fstat(fd, &made) == 0 && made.st_uid == access.owner && made.st_gid == access.group &&
           (made.st_mode & 07777) == access.mode && !aclOf(fd, acl) && acl == access.acl;
}

// Carries the replaced file's "user." attributes over to the temporary file `fd`.
bool takeUserAttributesOf(int fd, const Access& access) {
    if (!access.userAttributes) return false;
    for (const auto& [name, value] : *access.userAttributes)
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    return true;
}

}  // namespace

const std::error_category& atomicWriteCategory() {
    class Category final : public std::error_category {
      public:
        const char* name() const noexcept override { return "atomic-write"; }
        std::string message(int value) const override {
            switch (static_cast<AtomicWriteError>(value)) {
                case AtomicWriteError::notTheSame:
                    return "The file cannot be replaced by one that is the same";
            }
            return "atomic-write error " + std::to_string(value);
        }
    };
    static const Category category;
    return category;
}

std::error_code make_error_code(AtomicWriteError error) {
    return {static_cast<int>(error), atomicWriteCategory()};
}

std::error_code writeFileAtomically(const fs::path& requested, std::string_view contents,
                                    const AtomicWriteOptions& options) {
    const fs::path target = resolvedTarget(requested);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (options.createParents) {
        if (auto error = createFolders(folder, options.privateFolder ? 0700 : 0755)) return error;
    }
    UniqueFd folderFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.valid()) return lastError();
    return writeFileAtomicallyAt(folderFd.get(), target.filename().string(), contents, options);
}

std::error_code writeFileAtomicallyAt(int folder, const std::string& name, std::string_view contents,
                                      const AtomicWriteOptions& options) {
    // Access that cannot be read cannot be kept: the file stays as it is.
    std::optional<Access> replaced;
    if (auto error = accessOf(folder, name, options.onlyTheSame, replaced)) return error;
    // A second name would be split from the file, and ids this user namespace cannot name may stand
    // for any two: such a file cannot be told to come out the same.
    if (replaced && options.onlyTheSame) {
        const NamedOwners named = namedOwners(*replaced);
        if (replaced->links != 1 || !named.owner || !named.group || !replaced->userAttributes)
            return AtomicWriteError::notTheSame;
    }

    const std::string prefix = temporaryPrefix(name);
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temp = prefix + randomSuffix();
        // A new file is made as any program makes one: the kernel applies the umask or the folder's
        // default ACL, and nothing changes that afterwards. The one replacing a file is private while
        // it fills, so neither the new content of a private file nor what a crash leaves behind is
        // readable by others.
        const mode_t mode = replaced ? 0600 : options.newFileMode & 07777;
        fd.reset(openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid() && errno != EEXIST) break;
    }
    // A folder that takes no new file may still hold a file that can be written.
    if (!fd.valid()) return replaced && options.onlyTheSame ? AtomicWriteError::notTheSame : lastError();

    // The owner and group first, while the temporary is still empty, so a file that cannot have them
    // costs no write of its content.
    std::error_code error;
    KeptOwners kept;
    if (replaced) {
        error = takeOwnersOf(fd.get(), *replaced, kept);
        if (!error && (options.onlyTheSame ? !kept.owner || !kept.group
                                           : !kept.group && !groupDecidesNothing(*replaced)))
            error = AtomicWriteError::notTheSame;
    }
    if (!error) error = writeAll(fd.get(), contents);
    // The replaced file's access once the content is complete, and synced with it, so a crash after
    // the rename cannot leave the file private.
    if (!error && replaced) {
        error = takeAccessOf(fd.get(), *replaced, kept);
        if (options.onlyTheSame &&
            (error || !takeUserAttributesOf(fd.get(), *replaced) || !cameOutTheSame(fd.get(), *replaced)))
            error = AtomicWriteError::notTheSame;
    }
    if (!error && fsync(fd.get()) != 0) error = lastError();
    if (close(fd.release()) != 0 && !error) error = lastError();
    if (!error && renameat(folder, temp.c_str(), folder, name.c_str()) != 0) error = lastError();
    if (error) {
        unlinkat(folder, temp.c_str(), 0);
        return error;
    }

    // The rename is done; syncing the folder makes it durable but cannot undo it, so a failure here
    // is not reported as a failed write.
    UniqueFd syncFd(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (syncFd.valid()) fsync(syncFd.get());
    return {};
}

std::size_t removeStaleTemporaries(const fs::path& folder, const std::string& targetName,
                                   std::chrono::seconds minimumAge) {
    UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.valid()) return 0;
    DIR* stream = fdopendir(dup(folderFd.get()));
    if (!stream) return 0;
    const std::string prefix = temporaryPrefix(targetName);
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    while (const dirent* entry = readdir(stream)) {
        const std::string_view entryName(entry->d_name);
        if (!entryName.starts_with(prefix) || entryName.size() != prefix.size() + kRandomLength) continue;
        struct stat info {};
        if (fstatat(folderFd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (now - modified < minimumAge) continue;
        if (unlinkat(folderFd.get(), entry->d_name, 0) == 0) ++removed;
    }
    closedir(stream);
    return removed;
}

std::error_code keepUnreadableFile(const fs::path& file, fs::path& keptAs) {
    keptAs.clear();
    std::string stamp;
    for (char c : Date::now().isoSeconds()) {
        if (c != '-' && c != ':') stamp.push_back(c);
    }
    const std::string base = file.string() + ".corrupt-" + stamp;
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        int result = renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: the check and the move are two calls there.
            struct stat taken {};
            if (lstat(candidate.c_str(), &taken) == 0) continue;
            result = rename(file.c_str(), candidate.c_str());
        }
        if (result == 0) {
            keptAs = candidate;
            return {};
        }
        // Gone already (the user removed it): nothing is left to keep.
        if (errno == ENOENT) return {};
        if (errno != EEXIST) return lastError();
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code readWholeFile(const fs::path& path, std::string& contents) {
    // Non-blocking so that a FIFO in place of the file is refused instead of hanging the reader.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return lastError();
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        std::error_code error = lastError();
        close(fd);
        return error;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                          : std::errc::invalid_argument);
    }
    std::string result;
    result.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            auto error = lastError();
            close(fd);
            return error;
        }
        if (count == 0) break;
        result.append(buffer, static_cast<std::size_t>(count));
    }
    close(fd);
    contents = std::move(result);
    return {};
}

}  // namespace pelko
