#include "platform/InPlaceFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/Date.hpp"
#include "platform/OwnFolder.hpp"
#include "platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace pelko {

namespace {

constexpr std::string_view kPartial = ".partial";
// Beside each copy: when it was taken and the full path of its file. Longer than the random tail,
// so no copy's own name can end with it.
constexpr std::string_view kTakenFrom = ".taken-from";
constexpr std::string_view kRandomTail = ".XXXXXX";
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kMaxTakenFromBytes = PATH_MAX + NAME_MAX + 64;

std::error_code lastError() {
    return {errno, std::generic_category()};
}

std::error_code writeAllAt(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = pwrite(fd, bytes.data(), std::min(bytes.size(), kChunk), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (written == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return {};
}

// Copies all of `from` to `to`, both from offset 0 and whatever their file positions, in the kernel
// where it can.
std::error_code copyAll(int from, int to) {
    off_t in = 0;
    off_t out = 0;
    for (;;) {
        const ssize_t copied = copy_file_range(from, &in, to, &out, kChunk, 0);
        if (copied > 0) continue;
        if (copied == 0) return {};
        if (errno == EINTR) continue;
        // Another file system, or one that cannot: nothing was copied yet.
        if (in == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        return lastError();
    }
    std::string buffer(kChunk, '\0');
    for (;;) {
        const ssize_t count = pread(from, buffer.data(), buffer.size(), in);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return lastError();
        if (count == 0) return {};
        if (auto error = writeAllAt(to, std::string_view(buffer.data(), static_cast<std::size_t>(count)), in))
            return error;
        in += count;
    }
}

// The copies folder as the saves and the start-up sweep both take it, so that what one keeps the
// other names. Opened without following a link; refused by OwnFolder's rule: when it, or a folder
// above it, belongs to another user (a mount that shows every file under one owner is the user's), or
// when the mode it is found with lets others write into it (or into a folder above, where they could
// put another in its place), since they may have put a copy and note there that a restore would
// trust. Otherwise it is made 0700 where the file system keeps modes; where
// a chmod takes no effect (FAT, CIFS without Unix extensions, bindfs --chmod-ignore) the mode it shows
// is what every folder there shows, and only its write bits say who may write.
struct CopiesFolder {
    UniqueFd fd;            // invalid when missing or refused
    std::error_code error;  // why, for a save
    std::string refusal;    // why, for the start-up log; empty when the folder is missing
};

CopiesFolder openCopiesFolder(const fs::path& copies, bool create) {
    CopiesFolder result;
    auto fail = [&](std::error_code error, std::string refusal) {
        result.error = error;
        result.refusal = std::move(refusal);
        return std::move(result);
    };
    if (create) {
        // Nothing is made in a folder that fails the rule (another user's, one others may write into).
        struct stat seen {};
        if (lstat(copies.c_str(), &seen) != 0 && errno == ENOENT)
            if (auto refusal = OwnFolder::refusal(copies); !refusal.empty())
                return fail(std::make_error_code(std::errc::permission_denied), std::move(refusal));
        std::error_code ignored;
        fs::create_directories(copies.parent_path(), ignored);
        if (mkdir(copies.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(lastError(), lastError().message());
    }
    const fs::path above = copies.parent_path().empty() ? fs::path(".") : copies.parent_path();
    const std::string name = copies.filename().string();
    const UniqueFd parent(open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return fail(lastError(), errno == ENOENT ? "" : lastError().message());
    UniqueFd folder(
        openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT) return fail(lastError(), "");
        const std::error_code error = lastError();
        // Only to say why: nothing is opened through what this finds.
        struct stat seen {};
        const bool known = fstatat(parent.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISLNK(seen.st_mode))
            return fail(std::make_error_code(std::errc::not_a_directory), "it is a symbolic link");
        if (known && !S_ISDIR(seen.st_mode))
            return fail(std::make_error_code(std::errc::not_a_directory), "it is not a folder");
        return fail(error, error.message());
    }
    struct stat info {};
    if (fstat(folder.get(), &info) != 0) return fail(lastError(), lastError().message());
    // The rule every folder of the application's own is taken by, on the whole path.
    if (auto refusal = OwnFolder::refusal(copies); !refusal.empty())
        return fail(std::make_error_code(std::errc::permission_denied), std::move(refusal));
    // Where it does not take, the folder shows what the file system shows every folder.
    if ((info.st_mode & 077) != 0) (void)fchmod(folder.get(), 0700);
    result.fd = std::move(folder);
    return result;
}

// Six letters or digits, as mkstemp's.
std::string randomTail() {
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomTail.size() - 1] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t count = getrandom(bytes + got, sizeof bytes - got, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    std::string tail = ".";
    for (unsigned char byte : bytes) tail += letters[byte % letters.size()];
    return tail;
}

// Renames `from` to `to` in `folder`; `to` must not exist. A file system that takes no renameat2 flags
// (NFS, many FUSE mounts) gets a check and a plain rename: the copies folder is ours alone.
std::error_code nameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return lastError();
    struct stat taken {};
    if (fstatat(folder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return std::make_error_code(std::errc::file_exists);
    if (errno != ENOENT) return lastError();
    return renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? std::error_code{} : lastError();
}

// The file's full path as the kernel names the folder it was opened in; nothing when the kernel
// cannot say (no /proc, a path past PATH_MAX), since a bare name would send a copy put back to whatever
// folder the user is in.
std::optional<std::string> fullPathOf(int folder, const std::string& name) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != '/')
        return std::nullopt;
    std::string path(target, static_cast<std::size_t>(length));
    if (path.back() != '/') path += '/';
    return path + name;
}

// Writes the note kept beside a copy: the time on the first line, the path (any bytes) after it, and
// a closing line feed; private and synced, made only where nothing has that name.
std::error_code writeTakenFrom(int folder, const std::string& note, const std::string& path,
                               const std::string& when) {
    const UniqueFd fd(
        openat(folder, note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return lastError();
    if (auto error = writeAllAt(fd.get(), when + "\n" + path + "\n", 0)) return error;
    return fsync(fd.get()) == 0 ? std::error_code{} : lastError();
}

// The private copy of a file's old content, synced before the file is written; made and named in the
// copies folder as it was opened and checked. Removed only when asked: a write cut short leaves it.
class OldContentCopy {
  public:
    std::error_code make(const fs::path& copies, const std::string& name,
                         const std::optional<std::string>& takenFrom, int file) {
        auto opened = openCopiesFolder(copies, true);
        if (!opened.fd.valid()) return opened.error;
        folder_ = std::move(opened.fd);
        const std::size_t room = NAME_MAX - kRandomTail.size() - std::max(kPartial.size(), kTakenFrom.size());
        const std::string stem = name.substr(0, room);
        for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
            name_ = stem + randomTail();
            fd_.reset(openat(folder_.get(), partialName().c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd_.valid() && errno != EEXIST) break;
        }
        if (!fd_.valid()) {
            const std::error_code error = lastError();
            name_.clear();
            return error;
        }
        std::error_code error = copyAll(file, fd_.get());
        if (!error && fsync(fd_.get()) != 0) error = lastError();
        // The note goes first, so no whole copy whose file's path is known is ever without one.
        if (!error && takenFrom)
            error = writeTakenFrom(folder_.get(), noteName(), *takenFrom, Date::now().isoSeconds());
        // Under its own name only once it is whole.
        if (!error) error = nameWithoutReplacing(folder_.get(), partialName(), name_);
        if (error) {
            unlinkat(folder_.get(), partialName().c_str(), 0);
            unlinkat(folder_.get(), noteName().c_str(), 0);
            name_.clear();
            return error;
        }
        if (fsync(folder_.get()) != 0) {
            error = lastError();
            remove();
        }
        return error;
    }

    // Puts the old content back into `file` and syncs it.
    std::error_code restoreTo(int file) const {
        struct stat copied {};
        if (fstat(fd_.get(), &copied) != 0) return lastError();
        if (auto error = copyAll(fd_.get(), file)) return error;
        if (ftruncate(file, copied.st_size) != 0 || fsync(file) != 0) return lastError();
        return {};
    }

    void remove() {
        if (name_.empty()) return;
        // The copy before its note: a note left alone is swept at the next start.
        unlinkat(folder_.get(), name_.c_str(), 0);
        unlinkat(folder_.get(), noteName().c_str(), 0);
        name_.clear();
    }

  private:
    std::string partialName() const { return name_ + std::string(kPartial); }
    std::string noteName() const { return name_ + std::string(kTakenFrom); }

    UniqueFd folder_;
    UniqueFd fd_;
    std::string name_;
};

// Writing a file takes its set-id bits from anyone without the right to keep them, the owner too;
// the owner may set them again.
void giveBackSetIdBits(int file, const struct stat& old) {
    struct stat now {};
    if (fstat(file, &now) != 0) return;
    const mode_t lost = old.st_mode & (S_ISUID | S_ISGID) & ~now.st_mode;
    if (lost != 0 && now.st_uid == geteuid()) fchmod(file, (now.st_mode & 07777) | lost);
}

// Where reserving room says the write cannot fit; anything else (a file system that reserves
// nothing) leaves it to the write.
bool noRoom(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

}  // namespace

std::error_code writeFileInPlaceAt(int folder, const std::string& name, std::string_view contents,
                                   const fs::path& copies) {
    // Read as well as written: the old bytes are copied first.
    const UniqueFd file(
        openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return lastError();
    struct stat old {};
    if (fstat(file.get(), &old) != 0) return lastError();
    if (!S_ISREG(old.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    const auto length = static_cast<off_t>(contents.size());
    if (length > 0 && fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, length) != 0 && noRoom(errno))
        return lastError();

    OldContentCopy copy;
    if (auto error = copy.make(copies, name, fullPathOf(folder, name), file.get())) return error;
    std::error_code error = writeAllAt(file.get(), contents, 0);
    if (!error && ftruncate(file.get(), length) != 0) error = lastError();
    if (!error) giveBackSetIdBits(file.get(), old);
    if (!error && fsync(file.get()) != 0) error = lastError();
    if (error) {
        if (!copy.restoreTo(file.get())) copy.remove();
        giveBackSetIdBits(file.get(), old);
        return error;
    }
    copy.remove();
    return {};
}

InterruptedSaves sweepInterruptedSaves(const fs::path& copies, std::size_t limit) {
    InterruptedSaves found;
    // Taken by the rule the saves take it by, never through a link.
    auto opened = openCopiesFolder(copies, false);
    if (!opened.fd.valid()) {
        found.refusal = std::move(opened.refusal);
        return found;
    }
    UniqueFd folder = std::move(opened.fd);
    const int at = folder.get();
    DIR* stream = fdopendir(at);
    if (!stream) {
        found.refusal = lastError().message();
        return found;
    }
    folder.release();  // the stream's now
    std::vector<std::string> whole;
    std::vector<std::string> notes;
    while (const dirent* entry = readdir(stream)) {
        const std::string name(entry->d_name);
        struct stat item {};
        if (fstatat(at, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(item.st_mode)) continue;
        if (name.ends_with(kPartial)) {
            unlinkat(at, name.c_str(), 0);
        } else if (name.ends_with(kTakenFrom)) {
            notes.push_back(name);
        } else {
            whole.push_back(name);
        }
    }
    std::sort(whole.begin(), whole.end());
    // A note whose copy is gone: its copy was never whole, or its save ended.
    for (const auto& note : notes) {
        const std::string copy = note.substr(0, note.size() - kTakenFrom.size());
        if (!std::binary_search(whole.begin(), whole.end(), copy)) unlinkat(at, note.c_str(), 0);
    }
    for (const auto& name : whole) {
        if (found.kept.size() >= limit) break;
        InterruptedSave save{copies / name, std::nullopt, std::nullopt};
        const std::string note = name + std::string(kTakenFrom);
        const UniqueFd fd(
            openat(at, note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat noted {};
        std::string text(kMaxTakenFromBytes, '\0');
        ssize_t length = -1;
        if (fd.valid() && fstat(fd.get(), &noted) == 0 && S_ISREG(noted.st_mode)) {
            while ((length = pread(fd.get(), text.data(), text.size(), 0)) < 0 && errno == EINTR) {
            }
        }
        if (length > 0) {
            text.resize(static_cast<std::size_t>(length));
            const auto lineEnd = text.find('\n');
            if (lineEnd != std::string::npos && text.back() == '\n') {
                save.takenAt = text.substr(0, lineEnd);
                save.takenFrom = text.substr(lineEnd + 1, text.size() - lineEnd - 2);
            }
        }
        found.kept.push_back(std::move(save));
    }
    closedir(stream);
    return found;
}

}  // namespace pelko
