#pragma once
// ExplorerMountTable: the mounts inside a watched tree, followed through the process's mount table.
//
// No watch hears a bound folder unmounted, nor a file system unmounted from one of the places it is
// mounted on, nor a mount made on a folder of the tree: the kernel says only that the table changed
// (POLLPRI on its descriptor), and the table read again says which mount points inside the root came,
// went or hold another mount now (mounts are told apart by their number). Owned by one watcher session
// and used only on its reader thread. A line of the table is read up to 64 KiB; a longer one (no mount
// point makes one) is not taken.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UniqueFd.hpp"

namespace pelko {

class ExplorerMountTable {
  public:
    // `root` is absolute, standardized and free of symbolic links.
    explicit ExplorerMountTable(std::string root);

    // Opens the table and notes the mounts inside the root as they are now. Without a table to read
    // (no /proc), nothing is followed.
    void open();
    // For poll with POLLPRI; -1 when nothing is followed.
    int descriptor() const { return table_.get(); }

    // The mount points strictly inside the root whose mount came, went or was replaced since the
    // last read, in ascending order; none when the table cannot be read now.
    std::vector<std::string> changedMountPoints();

  private:
    // Mount point and mount number.
    using Mounts = std::set<std::pair<std::string, std::string>>;

    std::optional<Mounts> mountsInside() const;
    static std::optional<std::string> mountPointOf(std::string_view line);

    std::string root_;
    UniqueFd table_;
    Mounts mounts_;
};

}  // namespace pelko
