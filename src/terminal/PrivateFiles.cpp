/*
 * Makes folders with mode 0700, parents first by recursing up to the root, and writes a whole
 * buffer to a descriptor, looping over short writes.
 */
#include "terminal/PrivateFiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::privatefiles {

bool ensureFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    if (folder.has_parent_path() && folder.parent_path() != folder) ensureFolder(folder.parent_path());
    // EEXIST is not treated as failure: the check below then decides whether what exists there is
    // a folder.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(folder, error);
}

bool writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace pelko::privatefiles
