#pragma once
// SecurityEventLogger: the append-only JSON-lines audit trail of GitHub account events,
// "security-events.log" in the caches folder's "pelko" folder (the temporary folder's "pelko" when
// there is no caches folder).
//
// `log` returns at once from any thread; lines are written on the queue
// "app.pelko.security-events.logger", one at a time in call order, each opened, appended and closed.
// The file is created 0600 and the default folder 0700, since lines name the account. Failures only
// lose the line: nothing is reported to the caller, and the journal says once for each run of
// failures that the file could not be opened or written (LogFile). Never rotated. Callers pass no
// tokens. A line logged is a ProcessEnd::Errand until it is written: the end of the process waits for
// it, within the errands' grace. The default folder is used only where it is the user's alone
// (OwnFolder).
//
// A line is written whole or not at all: one that falls short (a full disk) is cut off again, and a
// file that does not end with a line feed (a writer killed midway, a log made append-only that could
// not be cut back) gets one before the next line. Each line is written under an advisory lock on the
// file (flock), so another instance sharing the cache folder never loses a line to this one's
// cut-back. The lock is waited for at most 2 seconds, and once the end of the process has begun no
// longer than the errands' grace; past that, or where the file system has no locks, the line is
// written all the same and one that falls short is ended with a line feed, never cut back. Once a wait
// has run out, the lines behind it only try the lock and are written at once without it, so a holder
// that never lets go (stopped, on a hung mount) costs one wait, not one for each line; waiting resumes
// after a line has taken the lock again. Only a regular file that is the user's to write (LogFile) is
// written, and opening never waits: a FIFO or device in the file's place loses the line instead of
// holding the queue, and with it the end of the process.
#include <filesystem>
#include <memory>
#include <optional>

#include "github/SecurityEventLogging.hpp"

namespace pelko {

class SerialQueue;

class SecurityEventLogger final : public SecurityEventLogging {
  public:
    // Without a file: the default location, whose folder is created when missing.
    explicit SecurityEventLogger(std::optional<std::filesystem::path> fileURL = std::nullopt);
    ~SecurityEventLogger() override;

    static std::filesystem::path defaultLocation();
    static const char* actionName(SecurityEventAction action);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    void log(SecurityEventAction action, const std::optional<std::string>& login,
             const std::optional<Metadata>& metadata, const Date& reportedAt) override;
    // Waits until every line logged so far is written (tests).
    void flush();

  private:
    std::filesystem::path fileURL_;
    std::shared_ptr<SerialQueue> queue_;
    // Whether the last wait for the log's lock ran out; read and written on the queue only.
    std::shared_ptr<bool> lockStalled_;
};

}  // namespace pelko
