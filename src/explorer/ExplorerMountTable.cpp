/*
 * Keeps a sorted set of (mount point, mount number) pairs for the points strictly inside the root
 * and reports the points whose pairs differ from one read of /proc/self/mountinfo to the next.
 * open() takes the first snapshot. Each changedMountPoints() rereads the same descriptor from its
 * start, takes the symmetric difference with the snapshot it holds, and keeps the new one. A read
 * that fails leaves the old snapshot in place, so the next good read still reports every
 * difference since.
 */
#include "explorer/ExplorerMountTable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>

#include "explorer/ExplorerTreePaths.hpp"

namespace pelko {

ExplorerMountTable::ExplorerMountTable(std::string root) : root_(std::move(root)) {}

void ExplorerMountTable::open() {
    table_ = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    // When the first read fails, mounts_ stays empty, so the first read that succeeds later
    // reports every mount point inside the root.
    if (auto mounts = table_.valid() ? mountsInside() : std::nullopt) mounts_ = std::move(*mounts);
}

std::vector<std::string> ExplorerMountTable::changedMountPoints() {
    std::vector<std::string> changed;
    auto now = table_.valid() ? mountsInside() : std::nullopt;
    if (!now) return changed;
    Mounts differ;
    // Both sets order by point and then by number, so the difference comes out sorted by point. A
    // replaced mount gives its old and its new pair side by side, and the check below reports that
    // point once. Example: {("/r/a","30")} against {("/r/a","41")} yields both pairs and "/r/a"
    // once.
    std::set_symmetric_difference(mounts_.begin(), mounts_.end(), now->begin(), now->end(),
                                  std::inserter(differ, differ.end()));
    mounts_ = std::move(*now);
    for (auto& [point, mount] : differ) {
        if (changed.empty() || changed.back() != point) changed.push_back(point);
    }
    return changed;
}

// The mount points strictly inside the root; nullopt when the table cannot be read.
std::optional<ExplorerMountTable::Mounts> ExplorerMountTable::mountsInside() const {
    constexpr std::size_t kLongestLine = std::size_t{64} * 1024;
    // One descriptor serves every read: going back to offset 0 makes the kernel produce the table
    // as it is now.
    if (::lseek(table_.get(), 0, SEEK_SET) != 0) return std::nullopt;
    // The kernel writes mount points absolute and without "." or ".." or doubled slashes, and the root
    // is standardized: a prefix test relates them.
    const std::string inside = ExplorerTreePaths::insideBegin(root_);
    Mounts found;
    std::string line;
    bool overlong = false;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(table_.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        std::string_view rest(chunk, static_cast<std::size_t>(count));
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view part = rest.substr(0, end);
            // A line may span chunks and is built up across them. Once it passes 64 KiB, the rest
            // of it up to its newline is thrown away and the line is not taken.
            overlong = overlong || line.size() + part.size() > kLongestLine;
            if (!overlong) line.append(part);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            if (!overlong) {
                auto point = mountPointOf(line);
                // The point must be strictly longer than the inside prefix and begin with it. The
                // text before the first space, the first field, is kept as the mount number.
                if (point && point->size() > inside.size() && point->starts_with(inside))
                    found.emplace(std::move(*point), line.substr(0, line.find(' ')));
            }
            line.clear();
            overlong = false;
        }
    }
    // A last line that has no newline is never parsed, since a line is taken only when its newline
    // is found.
    return found;
}

// The fifth field of a mount table line, with its octal escapes (a space, a tab, a newline, a
// backslash) undone.
std::optional<std::string> ExplorerMountTable::mountPointOf(std::string_view line) {
    // Skips four space-separated fields to reach the fifth; a line with fewer fields gives
    // nullopt.
    for (int field = 0; field < 4; ++field) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        line.remove_prefix(space + 1);
    }
    line = line.substr(0, line.find(' '));
    std::string point;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // An escape is a backslash followed by exactly three octal digits, for example "\040"
        // gives 0*64 + 4*8 + 0 = 32, a space; a backslash with anything else is copied as it is.
        const std::string_view digits = line.substr(i + 1, 3);
        if (line[i] == '\\' && digits.size() == 3 &&
            digits.find_first_not_of("01234567") == std::string_view::npos) {
            point += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
            i += 3;
        } else {
            point += line[i];
        }
    }
    return point;
}

}  // namespace pelko
