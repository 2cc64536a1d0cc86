#pragma once
// In-place writes: the new content goes into the existing file itself, for a file that a new one
// cannot replace without changing it (its owner, group, mode, ACL, second names or attributes), so
// everything but its content stays as it was. Unlike a replace, a reader may see the file half
// written while the write runs.
//
// The file is opened for writing without truncation, by its name in an open folder and never through
// a link; its old bytes must be readable. Room for the new content is reserved first where the file
// system can, so a full disk fails before a byte changes. The old content is then copied to a private
// file (0600) in `copies`, a folder of the application's data made 0700 (taken as the sweep takes it,
// below; a folder refused there fails the write before a byte changes), and synced; only then is the
// file written, cut to the new length and synced, and the copy removed. A write that fails (no room,
// quota, I/O) puts the old bytes back from the copy and reports the error; the copy stays only where
// that too fails. Beside the copy, before it takes its own name, a private note
// ("<name>.XXXXXX.taken-from", synced) keeps the file's full path and the time the copy was taken
// (no note where the kernel cannot name the file's folder). A process killed midway leaves the copy
// whole, under "<name>.XXXXXX", with its note, for `sweepInterruptedSaves` to name at the next start; one
// killed while it copied leaves a partial copy
// ("<name>.XXXXXX.partial") of a file it never touched. Set-id bits that the kernel takes from a file
// when it is written are given back where the file is ours.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelko {

std::error_code writeFileInPlaceAt(int folder, const std::string& name, std::string_view contents,
                                   const std::filesystem::path& copies);

// A copy left by an in-place write cut short.
struct InterruptedSave {
    std::filesystem::path copy;
    // The full path of the file it was taken from and when (UTC, whole seconds), as its note keeps
    // them; absent when the note is missing or unreadable.
    std::optional<std::string> takenFrom;
    std::optional<std::string> takenAt;
};

struct InterruptedSaves {
    std::vector<InterruptedSave> kept;  // sorted by the copy's name
    // Why the folder was left untouched (a link, not a folder, another user's, open to others' writes);
    // empty when it was swept or is missing.
    std::string refusal;
};

// Removes the partial copies in `copies` (their files were never written) and notes without a copy,
// and returns the whole copies, each the old content of a file whose in-place write was cut short, at
// most `limit` of them. The folder is taken by the rule the writes take it by: opened without
// following a link, and refused by OwnFolder's rule (when it or a folder above it belongs to another
// user, a mount that shows every file under one owner being the user's, or when its mode, as found,
// lets others write into it or replace it); otherwise it is made 0700 where the file system keeps
// modes, and swept. A refused folder is neither touched nor named. One instance per data folder keeps
// another's write in flight from being taken for one cut short.
InterruptedSaves sweepInterruptedSaves(const std::filesystem::path& copies, std::size_t limit = 100);

}  // namespace pelko
