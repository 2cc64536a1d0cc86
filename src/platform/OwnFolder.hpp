#pragma once
// OwnFolder: the one rule by which a folder of the application's own (under the caches or data
// folder: its logs, the terminal's wrapper, bootstrap and dumps, the kept copies of saves) is used
// only where it is the user's alone, so that nothing another user made or may change is run, read or
// written.
//
// The path is followed from "/" (a relative one from the working folder, which stands for the folders
// above it) one name at a time, without trusting any spelling of it: a link on
// the way is followed where the folder holding it passes the rule (the folder itself may not be a
// link). Each folder on the way must let no one else replace the next name in it:
//   - it belongs to the user, to root, or to the owner a mount shows for every file (below);
//   - no one else may write into it: neither others nor a group (a group that is the user's own
//     private group, with no other member and no ACL naming another writer, is the user), unless it
//     is sticky (as /tmp), belongs to the user or root, and the next name in it belongs to the user
//     or root, since there only an entry's owner may replace it. These owners are the ids shown, not
//     the one owner a mount shows for every file (below): there another's entry shows it too.
// The folder itself must belong to the user (or to the owner its mount shows for every file), and
// neither others nor any group may write into it; with `Use::ownEntries` (a log: only files of the user's are
// named in it, and another's are refused by LogFile) a sticky folder of the user's or root's is taken too.
//
// On a mount that shows every file under one owner (bindfs --force-user, sshfs without idmap, NFS
// mapped to "nobody"), a file the user makes shows that owner: the folder is probed with a nameless
// file (or, where the file system makes none, one removed at once), and that owner counts as the
// user's on that file system alone. Results of probes are kept per file system for the process.
//
// Callable from any thread. Nothing here fails towards the caller but through the refusal's text.
#include <filesystem>
#include <string>

namespace pelko {

struct OwnFolder {
    enum class Use { whole, ownEntries };

    // Why `folder` may not be used; empty when it may, or when it (or a folder above it) is missing
    // from a folder where no one else may make it (not a sticky one: there anyone may).
    static std::string refusal(const std::filesystem::path& folder, Use use = Use::whole);
    // Makes the missing folders of the path (each 0700), then gives `refusal`.
    static std::string prepare(const std::filesystem::path& folder, Use use = Use::whole);
    // Says in the journal (subsystem "app.pelko", category "folders") that `folder` is not used and
    // why, once per folder for the process.
    static void sayRefused(const std::filesystem::path& folder, const std::string& reason);
    // `prepare`, saying a refusal; true when the folder may be used.
    static bool ready(const std::filesystem::path& folder, Use use = Use::whole);
};

}  // namespace pelko
