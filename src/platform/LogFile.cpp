/*
 * Opens a file of ours by path for appending and writes bytes to it, telling the journal about
 * trouble once for each run of failures. `openForAppend` first has OwnFolder judge the containing
 * folder, then opens the name relative to an O_PATH descriptor of that folder and checks what was
 * opened with fstat. `append` loops over `write` until every byte is out or a write fails. Two
 * SaidOnce sets are the only shared state: one records refused opens and is ended by a successful
 * open, the other records failed writes and is ended by a complete append.
 */
#include "platform/LogFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/LogLineText.hpp"
#include "platform/OwnFolder.hpp"
#include "platform/SaidOnce.hpp"
#include "platform/SystemLogger.hpp"

namespace pelko {
namespace {

// Never destroyed: a logger's queue may outlive statics.
SaidOnce& unwritable() {
    static auto* said = new SaidOnce;  // logs refused at open
    return *said;
}
SaidOnce& failing() {
    static auto* said = new SaidOnce;  // logs whose last write failed
    return *said;
}

void sayUnwritable(const std::filesystem::path& file, const std::string& reason) {
    // A false `begin` means this file was already reported and not ended since, so a repeated
    // refusal writes nothing.
    if (!unwritable().begin(file.string())) return;
    SystemLogger("app.pelko", "logs")
        .error("the log " + LogLineText::escaped(file.string()) + " cannot be written: " + reason);
}

void sayWritten(const std::filesystem::path& file) {
    unwritable().end(file.string());
}

void sayWriteFailed(const std::filesystem::path& file, int error) {
    if (!failing().begin(file.string())) return;
    // An error of 0 comes from a write that returned 0 bytes without setting errno.
    const std::string reason =
        error != 0 ? std::generic_category().message(error) : std::string("nothing was written");
    SystemLogger("app.pelko", "logs")
        .error("the log " + LogLineText::escaped(file.string()) + " cannot be written: " + reason);
}

void sayWriteSucceeded(const std::filesystem::path& file) {
    failing().end(file.string());
}

// What stands in the file's place, when it is no regular file.
const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "it is a symbolic link";
    if (S_ISFIFO(mode)) return "it is a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISSOCK(mode)) return "it is a socket";
    return "it is no regular file";
}

}  // namespace

UniqueFd LogFile::openForAppend(const std::filesystem::path& file, std::error_code& error, int access) {
    error.clear();
    const std::filesystem::path above = file.parent_path();
    const std::string name = file.filename().string();
    // Another user's folder, or one others may change, gets no line: the folder is said once.
    const std::filesystem::path where = above.empty() ? "." : above;
    if (auto reason = OwnFolder::refusal(where, OwnFolder::Use::ownEntries); !reason.empty()) {
        OwnFolder::sayRefused(where, reason);
        error = std::make_error_code(std::errc::permission_denied);
        return {};
    }
    // The file is opened in the folder whose owner is compared below, whatever happens to the path.
    const UniqueFd folder(above.empty() ? -1 : ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // With no parent, AT_FDCWD makes openat and fstatat resolve against the same working folder
    // judged above.
    const int at = above.empty() ? AT_FDCWD : folder.get();
    if (!above.empty() && !folder.valid()) {
        error = {errno, std::generic_category()};
        sayUnwritable(file, error.message());
        return {};
    }
    UniqueFd fd(::openat(at, name.c_str(),
                         access | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        error = {errno, std::generic_category()};
        // Only to say why: a link (ELOOP), a FIFO without a reader (ENXIO), a folder (EISDIR).
        struct stat seen {};
        // This looks at the entry itself, without following it. When the open failed because a
        // non-regular thing stands there, its kind replaces the errno text. For example, ELOOP
        // from a link is reported as "it is a symbolic link".
        const bool other =
            ::fstatat(at, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(seen.st_mode);
        sayUnwritable(file, other ? kindOf(seen.st_mode) : error.message());
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        sayUnwritable(file, kindOf(status.st_mode));
        return {};
    }
    if (status.st_uid != ::geteuid()) {
        struct stat owner {};
        // With AT_EMPTY_PATH and "", this stats the folder descriptor itself. If the file is owned
        // by uid 1000, the user is 1001 and the folder is owned by 1000, the file is kept; if the
        // folder is owned by root, the file is refused.
        if (::fstatat(at, "", &owner, AT_EMPTY_PATH) != 0 || owner.st_uid != status.st_uid) {
            error = std::make_error_code(std::errc::permission_denied);
            sayUnwritable(file, "it belongs to another user");
            return {};
        }
    }
    sayWritten(file);
    return fd;
}

std::size_t LogFile::append(int fd, const std::filesystem::path& file, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A return of 0 also ends the loop, since retrying it could spin forever.
        if (count <= 0) {
            sayWriteFailed(file, count < 0 ? errno : 0);
            return written;
        }
        // A partial write advances the offset. If 100 bytes are due and a write returns 60, the
        // next call writes the remaining 40 from offset 60.
        written += static_cast<std::size_t>(count);
    }
    sayWriteSucceeded(file);
    return written;
}

}  // namespace pelko
