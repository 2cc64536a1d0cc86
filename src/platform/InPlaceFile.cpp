#include "platform/InPlaceFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace pelko {

namespace {

constexpr std::string_view kPartial = ".partial";
constexpr std::string_view kRandomTail = ".XXXXXX";
constexpr std::size_t kChunk = 1 << 20;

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

// The folder for copies, 0700 and ours; made when missing.
std::error_code ensureCopiesFolder(const fs::path& copies) {
    std::error_code ignored;
    fs::create_directories(copies.parent_path(), ignored);
    if (mkdir(copies.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return lastError();
    struct stat info {};
    if (lstat(copies.c_str(), &info) != 0) return lastError();
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (info.st_uid != geteuid()) return std::make_error_code(std::errc::permission_denied);
    if ((info.st_mode & 07777) != 0700 && chmod(copies.c_str(), 0700) != 0) return lastError();
    return {};
}

// Renames `from` to `to`, which must not exist. A file system that takes no renameat2 flags (NFS,
// many FUSE mounts) gets a check and a plain rename: the copies folder is ours alone.
std::error_code nameWithoutReplacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return lastError();
    struct stat taken {};
    if (lstat(to.c_str(), &taken) == 0) return std::make_error_code(std::errc::file_exists);
    if (errno != ENOENT) return lastError();
    return rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : lastError();
}

// The private copy of a file's old content, synced before the file is written. Removed only when
// asked: a write cut short leaves it.
class OldContentCopy {
  public:
    std::error_code make(const fs::path& copies, const std::string& name, int file) {
        if (auto error = ensureCopiesFolder(copies)) return error;
        const std::size_t room = NAME_MAX - kRandomTail.size() - kPartial.size();
        std::string partial =
            (copies / (name.substr(0, room) + std::string(kRandomTail) + std::string(kPartial))).string();
        fd_.reset(mkostemps(partial.data(), static_cast<int>(kPartial.size()), O_CLOEXEC));
        if (!fd_.valid()) return lastError();
        path_ = partial.substr(0, partial.size() - kPartial.size());
        std::error_code error = copyAll(file, fd_.get());
        if (!error && fsync(fd_.get()) != 0) error = lastError();
        // Under its own name only once it is whole.
        if (!error) error = nameWithoutReplacing(partial, path_);
        if (error) {
            unlink(partial.c_str());
            path_.clear();
            return error;
        }
        const UniqueFd folder(open(copies.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid() || fsync(folder.get()) != 0) {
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
        if (!path_.empty()) unlink(path_.c_str());
        path_.clear();
    }

  private:
    UniqueFd fd_;
    std::string path_;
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
    if (auto error = copy.make(copies, name, file.get())) return error;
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

std::vector<fs::path> sweepInterruptedSaves(const fs::path& copies, std::size_t limit) {
    std::vector<fs::path> whole;
    DIR* stream = opendir(copies.c_str());
    if (!stream) return whole;
    while (const dirent* entry = readdir(stream)) {
        const std::string_view name(entry->d_name);
        struct stat info {};
        if (fstatat(dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (name.ends_with(kPartial)) {
            unlinkat(dirfd(stream), entry->d_name, 0);
        } else if (whole.size() < limit) {
            whole.push_back(copies / name);
        }
    }
    closedir(stream);
    std::sort(whole.begin(), whole.end());
    return whole;
}

}  // namespace pelko
