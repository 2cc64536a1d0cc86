#pragma once
// Atomic file writes: a temporary file in the same folder, write, fsync, rename over the target,
// fsync of the folder. A crash leaves either the old or the new content, never a torn file. The
// temporary file is removed on any failure; its name, "." + the target's name + ".tmp-" and six
// random characters, is shortened so that it fits NAME_MAX whatever the target's name.
//
// A new target is made as any program makes a file, with `newFileMode`: the kernel applies the
// umask, or the folder's default ACL, and nothing changes the mode afterwards. A replaced target
// keeps its access: the temporary file is 0600 from the moment it is made, so a crash leaves nothing
// readable by others; before its content it takes the target's owner and group where we may give
// them (root gives both, a member of the group the group; never an id this user namespace cannot
// name, whose overflow id may name another), and once its content is complete its access ACL (or
// none) and mode, before it is synced and renamed; a set-id bit stays only where the file's owner (or
// group) is still the replaced file's. Nothing is asked that would change nothing. An owner we may not
// give stays ours. A group we may not give fails the write with `AtomicWriteError::notTheSame` where
// the group's access differs from everyone else's (a new group would take that access from one group
// and give it to another), as does an ACL that cannot be read or carried over; the target is left as
// it was then. A file system that keeps no ACLs had none to keep, and one that keeps no owners or
// modes (exFAT, FAT) decides them itself. Parent folders are created (mode 0700 when
// `privateFolder`, else 0755).
//
// With `onlyTheSame` a target is replaced only by a file that comes out the same, as the file system
// shows the temporary once it is complete: the same owner, group and mode (set-id bits included) and
// the same access ACL, read back, with the target's "user." attributes carried over; and only a
// target with one name (a link count of 1). Anything else, a temporary that cannot be made included,
// fails with `AtomicWriteError::notTheSame` and leaves the target as it was: a save then writes it in
// place (InPlaceFile.hpp).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pelko {

// Refusals of a write that are ours, not the system's.
enum class AtomicWriteError {
    notTheSame = 1,  // a new file would not be the replaced one as it was (see above)
};
const std::error_category& atomicWriteCategory();
std::error_code make_error_code(AtomicWriteError error);

struct AtomicWriteOptions {
    mode_t newFileMode = 0666;
    bool createParents = true;
    bool privateFolder = false;
    bool onlyTheSame = false;
};

std::error_code writeFileAtomically(const std::filesystem::path& target, std::string_view contents,
                                    const AtomicWriteOptions& options = {});

// The same beneath an open folder: `name` is one name in `folder` (a descriptor, O_PATH will do) and
// is replaced as it is, never followed when it is a link. Parents are never created.
std::error_code writeFileAtomicallyAt(int folder, const std::string& name, std::string_view contents,
                                      const AtomicWriteOptions& options = {});

// Removes the temporary files that writes of `targetName` in `folder` left behind when the process
// died midway, if they are older than `minimumAge` (so a write in flight elsewhere keeps its own; a
// minute is far longer than any write takes). Returns how many were removed.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder, const std::string& targetName,
                                   std::chrono::seconds minimumAge = std::chrono::seconds(60));

// Moves `file`, which could not be read, aside before a write replaces it: to "<name>.corrupt-" and the
// UTC time ("config.json.corrupt-20261209T044500Z") beside it, with "-2", "-3", ... added while that
// name is taken. Nothing that exists is ever replaced, so each unreadable file keeps its own copy.
// `keptAs` is where it went; it is empty, and the call succeeds, when `file` is gone: nothing is left
// to keep.
std::error_code keepUnreadableFile(const std::filesystem::path& file, std::filesystem::path& keptAs);

// Reads a whole regular file; nullopt-like error when it is missing or cannot be read.
std::error_code readWholeFile(const std::filesystem::path& path, std::string& contents);

}  // namespace pelko

template <>
struct std::is_error_code_enum<pelko::AtomicWriteError> : std::true_type {};
