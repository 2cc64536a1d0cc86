#include "platform/HeldFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace pelko {

namespace {

// mkdtemp's six characters.
constexpr std::size_t uniqueLength = 6;
// Attempts at a folder that a sweep running at the same moment took from under us. A sweep takes one
// only in the moment between its making and its lock, so each attempt is lost to a sweep at most about
// one time in five even against sweeps without pause (another instance starting over and over, on a
// loaded machine); 8 attempts still lost a make about once in 400,000.
constexpr int makeAttempts = 64;
// A run puts a few files in its folder; more are not looked at.
constexpr std::size_t mostFiles = 64;

bool lockNow(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The names in the folder open as `fd` that `wanted` takes, at most `most` of them.
template <typename Wanted>
std::vector<std::string> namesIn(int fd, std::size_t most, Wanted wanted) {
    std::vector<std::string> names;
    UniqueFd listed(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (!dir) return names;
    listed.release();
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !wanted(name)) continue;
        if (names.size() == most) break;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes the files (not folders) directly in the folder open as `fd`.
void removeFiles(int fd) {
    for (const auto& name : namesIn(fd, mostFiles, [](std::string_view) { return true; }))
        ::unlinkat(fd, name.c_str(), 0);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the folders "<prefix>.XXXXXX" of this user in `parent` that no living run holds.
void sweepOne(const std::filesystem::path& parent, std::string_view prefix) {
    if (parent.empty() || !parent.is_absolute()) return;
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid()) return;
    const std::string start = std::string(prefix) + ".";
    const auto names = namesIn(parentFd.get(), SIZE_MAX, [&](std::string_view name) {
        return name.size() == start.size() + uniqueLength && name.starts_with(start);
    });
    for (const auto& name : names) {
        UniqueFd fd(::openat(parentFd.get(), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid()) continue;
        if (!lockNow(fd.get())) continue;  // a living run's
        struct stat named {};
        if (::fstatat(parentFd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(status, named))
            continue;
        removeFiles(fd.get());
        ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::optional<HeldFolder> HeldFolder::make(const std::filesystem::path& parent, std::string_view prefix) {
    if (parent.empty() || !parent.is_absolute()) return std::nullopt;
    for (int attempt = 0; attempt < makeAttempts; ++attempt) {
        std::string pattern = (parent / (std::string(prefix) + ".XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return std::nullopt;
        UniqueFd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Gone already: a sweep took it whole before it could be opened.
        if (!fd.valid() && errno == ENOENT) continue;
        if (!fd.valid()) {
            ::rmdir(pattern.c_str());
            return std::nullopt;
        }
        // A sweep that took the new folder first removes it. Where the file system has no locks, no
        // sweep can take it either, and it is used as it is.
        if (!lockNow(fd.get()) && errno == EWOULDBLOCK) continue;
        // Held only when the name still leads to this very folder: a sweep may have removed it before.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd.get(), &opened) == 0 && ::lstat(pattern.c_str(), &named) == 0 &&
            sameFile(opened, named))
            return HeldFolder(std::move(pattern), std::move(fd));
    }
    return std::nullopt;
}

void HeldFolder::sweep(std::span<const std::filesystem::path> parents, std::string_view prefix) {
    for (auto parent = parents.begin(); parent != parents.end(); ++parent) {
        if (std::find(parents.begin(), parent, *parent) == parent) sweepOne(*parent, prefix);
    }
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        other.path_.clear();
    }
    return *this;
}

void HeldFolder::remove() {
    if (!fd_.valid()) return;
    removeFiles(fd_.get());
    ::rmdir(path_.c_str());
    // Held until it is gone, so no sweep meanwhile takes it for a crashed run's.
    fd_.reset();
    path_.clear();
}

}  // namespace pelko
