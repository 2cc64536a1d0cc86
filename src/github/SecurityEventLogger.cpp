#include "github/SecurityEventLogger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/Date.hpp"
#include "platform/Json.hpp"
#include "platform/ProcessEnd.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {
namespace {

// How much of `bytes` was written before a write failed or wrote nothing; all of it on success.
size_t writeAll(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    return written;
}

void appendLine(const std::filesystem::path& file, const std::string& line) {
    // Non-blocking, so that a FIFO without a reader fails at once instead of waiting for one.
    const UniqueFd fd(::open(
        file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    std::string bytes;
    char last = '\n';
    // A line left unfinished before would swallow this one.
    if (status.st_size > 0 && ::pread(fd.get(), &last, 1, status.st_size - 1) == 1 && last != '\n')
        bytes = "\n";
    bytes += line;
    const size_t written = writeAll(fd.get(), bytes);
    // A line cut short would glue onto the next: the file goes back to the length it had.
    if (written > 0 && written < bytes.size()) (void)::ftruncate(fd.get(), status.st_size);
}

}  // namespace

std::filesystem::path SecurityEventLogger::defaultLocation() {
    const auto& folders = XdgFolders::process();
    auto base = folders.cacheHome.empty() ? folders.tempDir : folders.cacheHome;
    return base / "pelko" / "security-events.log";
}

const char* SecurityEventLogger::actionName(SecurityEventAction action) {
    switch (action) {
        case SecurityEventAction::oauthStart:
            return "oauthStart";
        case SecurityEventAction::oauthSuccess:
            return "oauthSuccess";
        case SecurityEventAction::oauthFailure:
            return "oauthFailure";
        case SecurityEventAction::oauthLogout:
            return "oauthLogout";
        case SecurityEventAction::oauthRefreshSuccess:
            return "oauthRefreshSuccess";
        case SecurityEventAction::oauthRefreshFailure:
            return "oauthRefreshFailure";
        case SecurityEventAction::oauthTokenInvalid:
            return "oauthTokenInvalid";
    }
    return "oauthStart";
}

SecurityEventLogger::SecurityEventLogger(std::optional<std::filesystem::path> fileURL)
    : queue_(std::make_shared<SerialQueue>("app.pelko.security-events.logger")) {
    if (fileURL) {
        fileURL_ = std::move(*fileURL);
        return;
    }
    fileURL_ = defaultLocation();
    std::error_code error;
    auto folder = fileURL_.parent_path();
    if (std::filesystem::create_directories(folder, error))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
}

SecurityEventLogger::~SecurityEventLogger() = default;

void SecurityEventLogger::log(SecurityEventAction action, const std::optional<std::string>& login,
                              const std::optional<Metadata>& metadata, const Date& reportedAt) {
    // Each line is an errand: the end of the process waits for it to be written, within the errands'
    // grace, so what the end still carries out is on record.
    queue_->async([file = fileURL_, action, login, metadata, reportedAt,
                   errand = std::make_shared<ProcessEnd::Errand>()] {
        Json entry = Json::object();
        entry["timestamp"] = reportedAt.isoMilliseconds();
        entry["action"] = actionName(action);
        if (login) entry["login"] = *login;
        if (metadata) {
            Json values = Json::object();
            for (const auto& [key, value] : *metadata) values[key] = value;
            entry["metadata"] = std::move(values);
        }
        std::string line;
        try {
            line = json::encode(entry) + "\n";
        } catch (const EncodeError&) {
            return;
        }
        appendLine(file, line);
    });
}

void SecurityEventLogger::flush() {
    queue_->barrier();
}

}  // namespace pelko
