#include "git/GitStatusDetailMapper.hpp"

#include <algorithm>
#include <map>

#include "git/GitOutputText.hpp"
#include "git/GitQuotedPath.hpp"
#include "platform/Collation.hpp"

namespace pelko {

namespace {

// Letters with no case here, such as 'T', fall back to "modified"; 'U' never arrives because parse
// sends every pair with a 'U' to the conflicted branch first.
std::string describeStatus(char code) {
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
        case '?':
            return "untracked";
        default:
            return "modified";
    }
}

// git's unmerged pairs: both deleted, added by one or both, deleted by one, or both modified.
bool isUnmerged(char x, char y) {
    // "DD" and "AA" hold no 'U' yet still mark a conflict, so "AA" gives "conflicted" in both
    // lists rather than "added" twice.
    return x == 'U' || y == 'U' || (x == 'D' && y == 'D') || (x == 'A' && y == 'A');
}

// One node per path component. status is set only where a change's path ends, so a folder keeps
// "directory" unless a change names the folder itself; a duplicate path overwrites the earlier
// status.
struct TreeBuilder {
    std::optional<std::string> status;
    std::map<std::string, TreeBuilder> children;

    void insert(const std::vector<std::string_view>& components, std::size_t index,
                const std::string& change) {
        // An empty component list (a path of "" or "/") sets the root's status, which makeNodes
        // never emits.
        if (index == components.size()) {
            status = change;
            return;
        }
        children[std::string(components[index])].insert(components, index + 1, change);
    }

    std::vector<GitChangeTreeNode> makeNodes() const {
        struct Item {
            bool isFolder;
            std::string key;
            const std::string* name;
            const TreeBuilder* node;
        };
        std::vector<Item> items;
        items.reserve(children.size());
        for (const auto& [name, child] : children) {
            // A node counts as a folder when it has children, even if a change also names it.
            items.push_back({!child.children.empty(), collationKey(name), &name, &child});
        }
        // The raw byte comparison breaks ties between names with equal collation keys, so the
        // order does not depend on the sort's handling of equal elements.
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            if (a.isFolder != b.isFolder) return a.isFolder;
            if (a.key != b.key) return a.key < b.key;
            return *a.name < *b.name;
        });
        std::vector<GitChangeTreeNode> nodes;
        nodes.reserve(items.size());
        for (const auto& item : items) {
            auto childNodes = item.node->makeNodes();
            if (childNodes.empty()) {
                nodes.push_back({*item.name, item.node->status.value_or("modified"), std::nullopt});
            } else {
                // For example, "src/a.cpp" as modified yields a node "src" with status "directory"
                // holding a leaf "a.cpp" with status "modified".
                nodes.push_back({*item.name, item.node->status.value_or("directory"), std::move(childNodes)});
            }
        }
        return nodes;
    }
};

// One path token of a porcelain v1 line: a quoted path up to its closing quote, else the whole text.
// Returns the token and the text after it.
std::pair<std::string_view, std::string_view> pathToken(std::string_view text) {
    // A backslash skips the next character, so an escaped quote does not end the token; with no
    // closing quote the whole text comes back as the token.
    if (text.starts_with('"')) {
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return {text.substr(0, i + 1), text.substr(i + 1)};
            }
        }
    }
    return {text, {}};
}

// The number after "<prefix> " up to the next "," or "]"; 0 when missing or unreadable.
std::int64_t extractCount(std::string_view prefix, std::string_view text) {
    // For "[ahead 2, behind 3]", "ahead" reads up to the comma and gives 2, while "behind" finds
    // no comma after it and reads up to "]", giving 3.
    std::string needle = std::string(prefix) + " ";
    std::size_t at = text.find(needle);
    if (at == std::string_view::npos) return 0;
    std::string_view after = text.substr(at + needle.size());
    std::size_t end = after.find(',');
    if (end == std::string_view::npos) end = after.find(']');
    if (end == std::string_view::npos) return 0;
    return GitOutputText::parseInteger(GitOutputText::trimBlanks(after.substr(0, end))).value_or(0);
}

}  // namespace

std::pair<std::string, std::string> GitStatusDetailMapper::splitPaths(std::string_view rest) {
    constexpr std::string_view arrow = " -> ";
    if (rest.starts_with('"')) {
        auto [first, after] = pathToken(rest);
        // Only a quoted token directly followed by the arrow is a rename; otherwise the whole rest
        // is one quoted path, given as both source and destination.
        if (after.starts_with(arrow)) {
            return {GitQuotedPath::unquote(first), GitQuotedPath::unquote(after.substr(arrow.size()))};
        }
        std::string path = GitQuotedPath::unquote(rest);
        return {path, path};
    }
    // Unquoted paths hold no spaces, so the arrow is unambiguous.
    if (std::size_t at = rest.find(arrow); at != std::string_view::npos) {
        // The left side stays as written and only the right is unquoted, which covers a line such
        // as a -> "b c".
        return {std::string(rest.substr(0, at)), GitQuotedPath::unquote(rest.substr(at + arrow.size()))};
    }
    return {std::string(rest), std::string(rest)};
}

GitStatusDetailMapper::BranchLine GitStatusDetailMapper::parseBranchLine(std::string_view summary) {
    BranchLine line;
    // A branch without commits yet; branch names hold no spaces, so the words cannot be a name.
    constexpr std::string_view unborn = "No commits yet on ";
    // For example, "No commits yet on main" leaves "main", which then parses like any branch.
    if (summary.starts_with(unborn)) summary.remove_prefix(unborn.size());
    std::string_view name = summary;
    if (std::size_t bracket = summary.find('['); bracket != std::string_view::npos) {
        std::string_view counts = summary.substr(bracket);
        line.ahead = extractCount("ahead", counts);
        line.behind = extractCount("behind", counts);
        name = GitOutputText::trimBlanks(summary.substr(0, bracket));
    }
    // "main...origin/main [ahead 2]" gives branch "main", remote "origin/main" and ahead 2; with
    // nothing after the dots, remote stays empty.
    if (std::size_t dots = name.find("..."); dots != std::string_view::npos) {
        line.branch = std::string(name.substr(0, dots));
        std::string_view remote = GitOutputText::trimBlanks(name.substr(dots + 3));
        if (!remote.empty()) line.remote = std::string(remote);
    } else {
        line.branch = std::string(name);
    }
    return line;
}

GitStatusDetailComponents GitStatusDetailMapper::parse(std::string_view statusOutput) const {
    GitStatusDetailComponents components;
    // With no "## " line the branch keeps its default "--"; if several appear, the last one wins.
    for (auto line : GitOutputText::split(statusOutput, "\n")) {
        if (line.starts_with("## ")) {
            auto branch = parseBranchLine(line.substr(3));
            components.branch = std::move(branch.branch);
            components.remote = std::move(branch.remote);
            components.ahead = branch.ahead;
            components.behind = branch.behind;
        } else if (line.starts_with("?? ")) {
            components.untracked.push_back({GitQuotedPath::unquote(line.substr(3)), "untracked"});
        } else if (line.size() >= 3) {
            char x = line[0];
            char y = line[1];
            // The working-tree side of a rename or copy is the file at its new path.
            std::string path = splitPaths(line.substr(3)).second;
            if (isUnmerged(x, y)) {
                components.staged.push_back({path, "conflicted"});
                components.unstaged.push_back({std::move(path), "conflicted"});
                continue;
            }
            // A space means that side is unchanged, so "MM" puts one entry in each list while " M"
            // puts one in unstaged only.
            if (x != ' ') components.staged.push_back({path, describeStatus(x)});
            if (y != ' ') components.unstaged.push_back({std::move(path), describeStatus(y)});
        }
    }
    return components;
}

std::vector<GitChangeTreeNode> GitStatusDetailMapper::buildTree(
    const std::vector<GitStatusDetailComponents::Change>& changes) const {
    TreeBuilder root;
    for (const auto& change : changes) {
        std::vector<std::string_view> parts;
        // Empty parts are dropped, so leading, trailing or doubled slashes never make nodes with
        // empty names.
        for (auto part : GitOutputText::split(change.path, "/")) {
            if (!part.empty()) parts.push_back(part);
        }
        root.insert(parts, 0, change.status);
    }
    return root.makeNodes();
}

}  // namespace pelko
