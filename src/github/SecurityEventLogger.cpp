#include "github/SecurityEventLogger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "platform/Date.hpp"
#include "platform/Json.hpp"
#include "platform/LogFile.hpp"
#include "platform/OwnFolder.hpp"
#include "platform/ProcessEnd.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {
namespace {

enum class Lock { taken, busy, unavailable };

// Takes the log's lock. With `wait`, waits a bounded time for another instance that holds it: 2 s, and
// no longer than the errands' grace once the end of the process has begun. `busy` when the holder kept
// it; `unavailable` where the file system has no locks.
Lock lockExclusively(int fd, bool wait) {
    auto pause = std::chrono::milliseconds(1);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Lock::unavailable;
        if (!wait) return Lock::busy;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (ProcessEnd::hasBegun()) left = std::min(left, ProcessEnd::errandTimeLeft());
        if (left <= std::chrono::milliseconds(0)) return Lock::busy;
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void appendLine(const std::filesystem::path& file, const std::string& line, bool& lockStalled) {
    std::error_code error;
    const UniqueFd fd = LogFile::openForAppend(file, error, O_RDWR);
    if (!fd.valid()) return;
    // Instances with their own data folders may share this log: under the lock, the length seen below
    // stays the end of the file until this line is written, so a cut-back removes only this line's
    // bytes. Without it (no locks, or a holder that keeps it) the line is still written, since a lost
    // account event is worse than an unfinished line, but nothing is cut back, as another's line may
    // follow. Once a holder has kept it past a wait, the lines behind are not held up again: each only
    // tries the lock, and waiting resumes once one has taken it. The lock goes with the descriptor.
    const Lock lock = lockExclusively(fd.get(), !lockStalled);
    if (lock == Lock::taken) lockStalled = false;
    if (lock == Lock::busy) lockStalled = true;
    const bool locked = lock == Lock::taken;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return;
    std::string bytes;
    char last = '\n';
    // A line left unfinished before would swallow this one.
    if (status.st_size > 0 && ::pread(fd.get(), &last, 1, status.st_size - 1) == 1 && last != '\n')
        bytes = "\n";
    bytes += line;
    const size_t written = LogFile::append(fd.get(), file, bytes);
    if (written == 0 || written == bytes.size()) return;
    // A line cut short would glue onto the next: the file goes back to the length it had. A log made
    // append-only cannot be cut back; the next line then begins on a line of its own.
    if (!locked || ::ftruncate(fd.get(), status.st_size) != 0) (void)LogFile::append(fd.get(), file, "\n");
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
    : queue_(std::make_shared<SerialQueue>("app.pelko.security-events.logger")),
      lockStalled_(std::make_shared<bool>(false)) {
    if (fileURL) {
        fileURL_ = std::move(*fileURL);
        return;
    }
    fileURL_ = defaultLocation();
    OwnFolder::ready(fileURL_.parent_path(), OwnFolder::Use::ownEntries);
}

SecurityEventLogger::~SecurityEventLogger() = default;

void SecurityEventLogger::log(SecurityEventAction action, const std::optional<std::string>& login,
                              const std::optional<Metadata>& metadata, const Date& reportedAt) {
    // Each line is an errand: the end of the process waits for it to be written, within the errands'
    // grace, so what the end still carries out is on record.
    queue_->async([file = fileURL_, lockStalled = lockStalled_, action, login, metadata, reportedAt,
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
        appendLine(file, line, *lockStalled);
    });
}

void SecurityEventLogger::flush() {
    queue_->barrier();
}

}  // namespace pelko
