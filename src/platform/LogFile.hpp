#pragma once
// LogFile: how a log, dump or other file of ours is opened by its path while the application runs.
//
// The open never waits and never follows a link in the last component: a FIFO without a reader, a
// device, a folder or a link in the file's place fails at once instead of holding the calling thread,
// and a FIFO that has a reader is refused too. What is opened is used only when it is a regular file
// that is the user's to write: owned by the user, or by whoever owns the folder it lies in (who could
// replace it anyway), as on a mount that shows the user's own files under another owner (bindfs
// --force-user, sshfs without idmap, an NFS home mapped to "nobody"), and only in a folder that is the
// user's alone (OwnFolder, taking a sticky folder of the user's too): another user's folder, or one
// others may change, is said once in the journal and gets nothing. A missing file is created 0600.
//
// A file that cannot be opened for writing is said once in the journal (subsystem "app.pelko",
// category "logs"), with the reason, each time it turns unwritable: not again for every line, and again
// once it has been written since. Likewise a write through `append` that fails (a full disk, a quota, an
// I/O error): once for each file and run of failures, and again only after a write has succeeded since.
// Stateless apart from that; callable from any thread.
#include <fcntl.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/UniqueFd.hpp"

namespace pelko {

struct LogFile {
    // `access`: O_WRONLY, or O_RDWR for a writer that reads what is there. Opened with O_APPEND, so
    // every write lands at the end even when another process appends too. Invalid on failure, with
    // `error` set ("Invalid argument" for what is no regular file, "Permission denied" for another
    // user's).
    static UniqueFd openForAppend(const std::filesystem::path& file, std::error_code& error,
                                  int access = O_WRONLY);
    // Writes `bytes` to `fd`, opened for `file`, retrying on interruption; returns how many were
    // written before a write failed (all of them on success), and says a failure as above.
    static std::size_t append(int fd, const std::filesystem::path& file, std::string_view bytes);
};

}  // namespace pelko
