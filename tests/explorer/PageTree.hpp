#pragma once
// PageTree: the explorer's tree as the page holds it with every folder open, to compare with a walk of
// the disk. Each folder holds its listing as the service gave it. A batch lists its folders again
// (every folder on a resync); a folder new in a listing is listed in turn, one gone from it is dropped
// with everything below it, and a listing that fails leaves what the page had. Nothing else is listed
// again: what the page does not hear of, it does not show.
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "explorer/ExplorerChangeBatch.hpp"
#include "explorer/ExplorerService.hpp"
#include "platform/ProjectPath.hpp"

namespace pelko::test {

class PageTree {
  public:
    // Folder ("" for the root) → its entries, a folder's name followed by "/".
    using Listings = std::map<std::string, std::set<std::string>>;

    explicit PageTree(std::filesystem::path root) : root_(std::move(root)) {}

    void openAll() {
        listings_.clear();
        list({""});
    }

    void apply(const ExplorerChangeBatch& batch) {
        std::vector<std::string> folders = batch.directoryPaths;
        if (batch.requiresResync) {
            for (const auto& [folder, entries] : listings_) folders.push_back(folder);
        }
        list(std::move(folders));
    }

    const Listings& listings() const { return listings_; }

    // The disk by the listing's rules: folders and regular files, links not followed, the built-in
    // exclusions hidden; a folder this process cannot read has no listing.
    static Listings walk(const std::filesystem::path& root) {
        Listings found;
        const ExplorerExclusionRules exclusions;
        std::vector<std::string> pending{""};
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const std::filesystem::path path = folder.empty() ? root : root / folder;
            DIR* stream = ::opendir(path.c_str());
            if (!stream) continue;
            auto& entries = found[folder];
            while (const dirent* entry = ::readdir(stream)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                const std::string relative = ProjectPath::join(folder, name);
                struct stat info {};
                if (exclusions.contains(relative) || ::lstat((path / name).c_str(), &info) != 0) continue;
                if (S_ISDIR(info.st_mode)) {
                    entries.insert(name + "/");
                    pending.push_back(relative);
                } else if (S_ISREG(info.st_mode)) {
                    entries.insert(name);
                }
            }
            ::closedir(stream);
        }
        return found;
    }

    // The first difference in words, or "" when the two are the same.
    static std::string difference(const Listings& page, const Listings& disk) {
        for (const auto& [folder, entries] : disk) {
            auto shown = page.find(folder);
            if (shown == page.end()) return "the page has no listing of '" + folder + "'";
            for (const auto& entry : entries) {
                if (!shown->second.count(entry)) return "the page's '" + folder + "' lacks " + entry;
            }
            for (const auto& entry : shown->second) {
                if (!entries.count(entry)) return "the page's '" + folder + "' still shows " + entry;
            }
        }
        for (const auto& [folder, entries] : page) {
            if (!disk.count(folder)) return "the page still lists '" + folder + "'";
        }
        return "";
    }

  private:
    void list(std::vector<std::string> folders) {
        while (!folders.empty()) {
            const auto snapshots = service_.listDirectories(root_, folders, {});
            folders.clear();
            for (const auto& snapshot : snapshots) {
                if (snapshot.error) continue;
                std::set<std::string> entries;
                for (const auto& node : snapshot.nodes)
                    entries.insert(node.type == ExplorerNodePayload::Type::folder ? node.name + "/"
                                                                                  : node.name);
                const bool known = listings_.count(snapshot.path) != 0;
                const std::set<std::string> before = std::move(listings_[snapshot.path]);
                for (const auto& entry : before) {
                    if (entry.ends_with('/') && !entries.count(entry))
                        dropTree(ProjectPath::join(snapshot.path, entry.substr(0, entry.size() - 1)));
                }
                for (const auto& entry : entries) {
                    if (entry.ends_with('/') && (!known || !before.count(entry)))
                        folders.push_back(
                            ProjectPath::join(snapshot.path, entry.substr(0, entry.size() - 1)));
                }
                listings_[snapshot.path] = std::move(entries);
            }
        }
    }

    void dropTree(const std::string& folder) {
        std::erase_if(listings_, [&](const auto& listing) {
            return listing.first == folder || listing.first.starts_with(folder + "/");
        });
    }

    std::filesystem::path root_;
    // For its listings only: it watches nothing.
    ExplorerService service_{ExplorerService::defaultDebounceInterval, nullptr,
                             [](std::function<void()> work) { work(); }};
    Listings listings_;
};

}  // namespace pelko::test
