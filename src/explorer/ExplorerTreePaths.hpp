#pragma once
// ExplorerTreePaths: paths of a watched tree as keys of ordered containers, where a folder and
// everything inside it form one range: the folder, then the keys from "folder/" up to "folder0" ('0'
// follows '/'). The watcher's paths are all built from its standardized root, so a range relates them
// without standardizing either side.
#include <string>

namespace pelko {

struct ExplorerTreePaths {
    // Where the paths strictly inside `folder` begin.
    static std::string insideBegin(const std::string& folder) {
        return folder.ends_with('/') ? folder : folder + '/';
    }

    // The first key past everything inside `folder`.
    static std::string insideEnd(const std::string& folder) {
        std::string end = insideBegin(folder);
        end.back() = '/' + 1;
        return end;
    }

    // Calls `each` with the entry of the folder, then those of everything inside it, in path order, from
    // an ordered map or set keyed by path.
    template <typename Ordered, typename Each>
    static void forEachInTree(const Ordered& paths, const std::string& folder, Each each) {
        if (auto self = paths.find(folder); self != paths.end()) each(*self);
        const auto end = paths.lower_bound(insideEnd(folder));
        for (auto it = paths.lower_bound(insideBegin(folder)); it != end; ++it) each(*it);
    }

    // The folder and everything inside it, from an ordered map or set keyed by path.
    template <typename Ordered>
    static void eraseTree(Ordered& paths, const std::string& folder) {
        paths.erase(folder);
        paths.erase(paths.lower_bound(insideBegin(folder)), paths.lower_bound(insideEnd(folder)));
    }
};

}  // namespace pelko
