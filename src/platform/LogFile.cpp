#include "platform/LogFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelko {

UniqueFd LogFile::openForAppend(const std::filesystem::path& file, std::error_code& error, int access) {
    error.clear();
    UniqueFd fd(::open(file.c_str(),
                       access | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        error = {errno, std::generic_category()};
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    if (status.st_uid != ::geteuid()) {
        error = std::make_error_code(std::errc::permission_denied);
        return {};
    }
    return fd;
}

}  // namespace pelko
