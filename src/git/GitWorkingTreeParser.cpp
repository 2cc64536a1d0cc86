/*
 * Parses porcelain v2 status output into GitWorkingTreeEntry records. parse checks the first
 * character of each non-empty line: '1' is an ordinary change, '2' a rename or copy, 'u' an
 * unmerged path and '?' an untracked one. Every other line, and any line whose fields do not match
 * its kind, is dropped. Status letters become words through describeStatus, and every path is
 * unquoted through GitQuotedPath.
 */
#include "git/GitWorkingTreeParser.hpp"

#include <string>

#include "git/GitOutputText.hpp"
#include "git/GitQuotedPath.hpp"

namespace pelko {

namespace {

// v2 writes '.' for an unchanged side, which falls to the default and leaves that side's status
// empty.
std::optional<std::string> describeStatus(char code) {
    switch (code) {
        case 'A':
            return "added";
        case 'M':
            return "modified";
        case 'D':
            return "deleted";
        case 'R':
            return "renamed";
        case 'C':
            return "copied";
        case 'U':
            return "updated";
        case 'T':
            return "typechange";
        case '?':
            return "untracked";
        case '!':
            return "ignored";
        default:
            return std::nullopt;
    }
}

// At most `count` fields split at single spaces; the last keeps the rest of the line (empty fields kept).
std::vector<std::string_view> fields(std::string_view line, std::size_t count) {
    std::vector<std::string_view> result;
    // For example, fields("a b c d", 3) gives "a", "b" and "c d", so a path containing spaces
    // stays whole as the last field; a line with too few spaces yields fewer fields, and callers
    // reject it by size.
    while (result.size() + 1 < count) {
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) break;
        result.push_back(line.substr(0, space));
        line.remove_prefix(space + 1);
    }
    result.push_back(line);
    return result;
}

std::string decodePath(std::string_view raw) {
    return GitQuotedPath::unquote(raw);
}

void setStatuses(GitWorkingTreeEntry& entry, std::string_view letters) {
    entry.stagedStatus = describeStatus(letters[0]);
    entry.unstagedStatus = describeStatus(letters[1]);
    // Only a 'U' letter marks a conflict here; parseConflict sets the flag on its own.
    entry.isConflicted = letters[0] == 'U' || letters[1] == 'U';
}

std::optional<GitWorkingTreeEntry> parseRegular(std::string_view line) {
    auto parts = fields(line, 9);
    // An ordinary line holds eight space-separated fields and then the path: "1 XY sub mH mI mW hH
    // hI path".
    if (parts.size() < 9 || parts[1].size() != 2) return std::nullopt;
    GitWorkingTreeEntry entry;
    entry.path = decodePath(parts[8]);
    setStatuses(entry, parts[1]);
    // An intent-to-add path is in the index as an empty placeholder: git says ".A", added on the
    // working-tree side only.
    entry.intentToAdd = parts[1] == ".A";
    return entry;
}

std::optional<GitWorkingTreeEntry> parseRename(std::string_view line) {
    std::size_t tab = line.find('\t');
    std::string_view head = line.substr(0, tab);
    std::string_view tail = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    // Before the tab come nine fields and the new path; the original path follows the tab.
    auto parts = fields(head, 10);
    if (parts.size() < 10 || parts[1].size() != 2) return std::nullopt;
    GitWorkingTreeEntry entry;
    std::string digits;
    // The score field is a letter followed by digits, such as "R100", which gives renameScore 100;
    // with no digits renameScore stays unset.
    for (char c : parts[8]) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (!digits.empty()) entry.renameScore = GitOutputText::parseInteger(digits);
    entry.path = decodePath(parts[9]);
    entry.oldPath = decodePath(tail);
    setStatuses(entry, parts[1]);
    return entry;
}

std::optional<GitWorkingTreeEntry> parseConflict(std::string_view line) {
    auto parts = fields(line, 11);
    // Ten fields come before the path. fields never returns more than 11, so any other count means
    // the line was too short.
    if (parts.size() != 11) return std::nullopt;
    GitWorkingTreeEntry entry;
    entry.path = decodePath(parts[10]);
    entry.stagedStatus = "conflicted";
    entry.unstagedStatus = "conflicted";
    entry.isConflicted = true;
    return entry;
}

}  // namespace

std::vector<GitWorkingTreeEntry> GitWorkingTreeParser::parse(std::string_view output) const {
    std::vector<GitWorkingTreeEntry> entries;
    for (auto line : GitOutputText::nonEmptyLines(output)) {
        std::optional<GitWorkingTreeEntry> entry;
        switch (line[0]) {
            case '1':
                entry = parseRegular(line);
                break;
            case '2':
                entry = parseRename(line);
                break;
            case 'u':
                entry = parseConflict(line);
                break;
            case '?':
                // "? " takes the first two characters, so at least three characters guarantee a
                // non-empty path.
                if (line.size() >= 3) {
                    entry.emplace();
                    entry->path = decodePath(line.substr(2));
                    entry->isUntracked = true;
                }
                break;
            default:
                break;
        }
        if (entry) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace pelko
