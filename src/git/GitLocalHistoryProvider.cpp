#include "git/GitLocalHistoryProvider.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git/GitCurrentBranch.hpp"
#include "git/GitOutputText.hpp"
#include "platform/Environment.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {
namespace {

using Text = GitOutputText;

constexpr char headerSeparator = '\x1f';
constexpr char recordSeparator = '\x1e';

Environment::Map makeEnvironment(Environment::Map environment) {
    environment["GIT_TERMINAL_PROMPT"] = "0";
    environment["GIT_OPTIONAL_LOCKS"] = "0";
    environment["LC_ALL"] = "C";
    return environment;
}

// A commit's header: its hash, author, date and subject (which may hold the separator itself).
std::optional<GitCommitEdgePayload> parseHeader(std::string_view header) {
    std::vector<std::string_view> fields;
    while (fields.size() < 3) {
        std::size_t end = header.find(headerSeparator);
        if (end == std::string_view::npos) return std::nullopt;
        fields.push_back(header.substr(0, end));
        header.remove_prefix(end + 1);
    }
    GitCommitEdgePayload edge;
    edge.oid = std::string(fields[0]);
    edge.author.name = std::string(fields[1]);
    edge.committedDate = std::string(fields[2]);
    edge.messageHeadline = std::string(header);
    edge.origin = "local";
    return edge;
}

}  // namespace

GitLocalHistoryProvider::GitLocalHistoryProvider(std::shared_ptr<GitProcessRunning> processRunner,
                                                 Environment::Map environment, std::size_t logOutputLimit)
    : processRunner_(std::move(processRunner)),
      environment_(makeEnvironment(std::move(environment))),
      logOutputLimit_(logOutputLimit) {}

GitLocalHistoryPage GitLocalHistoryProvider::loadUnpushedHistory(const ProjectMetadata& metadata,
                                                                 std::int64_t offset, std::int64_t limit) {
    return loadHistory(metadata, offset, limit, false);
}

GitLocalHistoryPage GitLocalHistoryProvider::loadHistory(const ProjectMetadata& metadata, std::int64_t offset,
                                                         std::int64_t limit) {
    return loadHistory(metadata, offset, limit, true);
}

GitLocalHistoryPage GitLocalHistoryProvider::loadHistory(const ProjectMetadata& metadata, std::int64_t offset,
                                                         std::int64_t limit, bool includeUpstreamCommits) {
    const std::filesystem::path folder = metadata.rootFolder();
    const auto& environment = environment_;
    auto git = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "git");
        return processRunner_->run(arguments, folder, environment);
    };
    auto resolveRevision = [&](const std::string& revision) -> std::optional<std::string> {
        auto result = git({"rev-parse", revision});
        if (result.status != 0) {
            logger_.error(fmt::format("Failed to resolve revision {}: {}", revision, result.stderr));
            return std::nullopt;
        }
        auto hash = Text::trim(result.stdout);
        if (hash.empty()) return std::nullopt;
        return std::string(hash);
    };

    GitLocalHistoryPage page;
    // The upstream is resolved by its full name: a local branch named like it must not stand in for it.
    std::optional<std::string> upstreamRef;
    if (auto branch = git(GitCurrentBranch::headArguments); branch.status == 0) {
        if (auto name = GitCurrentBranch::shortName(branch.stdout); name != "HEAD") page.branch = name;
        auto upstream = git(GitCurrentBranch::upstreamArguments);
        auto fullName = Text::trim(upstream.stdout);
        if (upstream.status == 0 && !fullName.empty()) {
            upstreamRef = std::string(fullName);
            page.upstream = GitCurrentBranch::shortName(fullName);
        } else {
            logger_.debug(fmt::format("No upstream detected: {}", upstream.stderr));
        }
    }

    auto head = resolveRevision("HEAD");
    if (!head) return page;
    std::vector<std::string> range{*head};
    if (upstreamRef && !includeUpstreamCommits) {
        auto upstream = resolveRevision(*upstreamRef);
        if (!upstream) return page;
        range.insert(range.end(), {"--not", *upstream});
    }
    range.push_back("--");

    std::vector<std::string> countArguments{"rev-list", "--count"};
    countArguments.insert(countArguments.end(), range.begin(), range.end());
    auto count = git(countArguments);
    auto total = count.status == 0 ? Text::parseInteger(Text::trim(count.stdout)) : std::nullopt;
    if (!total) {
        logger_.error(fmt::format("Failed to count local commits: {}", count.stderr));
        return page;
    }
    page.totalCount = *total;
    if (*total <= 0 || limit < 1) return page;
    std::int64_t skip = std::max<std::int64_t>(0, std::min(offset, *total));
    if (skip >= *total) return page;

    // git's plain form whatever the user's configuration: names and subjects in UTF-8, the root commit's
    // files, paths from the top, and renames found as the commit diff finds them (never copies, which
    // would count a copied file against its source), so each file's counts are its diff's. Fields end
    // with NULs, so paths come as they are.
    std::vector<std::string> logArguments{"git",
                                          "log",
                                          "-z",
                                          "--skip=" + std::to_string(skip),
                                          "--max-count=" + std::to_string(limit),
                                          "--pretty=tformat:%x1e%H%x1f%an%x1f%cI%x1f%s",
                                          "--numstat",
                                          "--no-color",
                                          "--no-ext-diff",
                                          "--no-show-signature",
                                          "--encoding=UTF-8",
                                          "--root",
                                          "--no-relative",
                                          "--find-renames"};
    logArguments.insert(logArguments.end(), range.begin(), range.end());
    GitProcessLimits limits;
    limits.maxStdout = logOutputLimit_;
    auto log = processRunner_->runWithin(logArguments, folder, environment, limits);
    if (log.status != 0 && !log.stdoutOverLimit) {
        logger_.error(fmt::format("Failed to read local commit page: {}", log.stderr));
        return page;
    }
    auto parsed = parseLogRecords(log.stdout, log.stdoutOverLimit);
    page.edges = std::move(parsed.edges);
    page.listedCount = parsed.listedCount;
    auto parsedCount = static_cast<std::int64_t>(page.edges.size());
    if (log.stdoutOverLimit) {
        logger_.notice(fmt::format("Local commit page cut at {} bytes after {} commits", logOutputLimit_,
                                   parsed.listedCount));
    } else if (parsedCount < std::min(limit, *total - skip)) {
        logger_.error(fmt::format("Parsed fewer local commits than requested: {}", parsedCount));
    }
    return page;
}

GitLocalHistoryProvider::ParsedLog GitLocalHistoryProvider::parseLogRecords(std::string_view output,
                                                                            bool cut) {
    // Every field ends with a NUL: a commit's header (after a record separator), then each file's counts
    // and path, a line feed before the first. A renamed or copied file has an empty path after its counts,
    // then its old path and its new one, each a field of its own: it is named by its new path, as its
    // commit's summary names it and its commit diff opens it. A cut output's last field may stop anywhere.
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        fields.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    const bool lastIsWhole = !cut || output.ends_with('\0');
    std::vector<std::optional<GitCommitEdgePayload>> records;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        std::string_view field = fields[index];
        const bool whole = lastIsWhole || index + 1 < fields.size();
        if (field.starts_with(recordSeparator)) {
            // A header cut short still counts, so paging gets past a commit too big to show.
            records.push_back(whole ? parseHeader(field.substr(1)) : std::nullopt);
            continue;
        }
        if (field.starts_with('\n')) field.remove_prefix(1);
        auto counts = Text::split(field, "\t");
        if (records.empty() || !whole || counts.size() < 3) continue;
        std::string path(counts[2]);
        for (std::size_t extra = 3; extra < counts.size(); ++extra) path.append("\t").append(counts[extra]);
        if (path.empty() && counts.size() == 3) {
            if (index + 2 >= fields.size() || (!lastIsWhole && index + 3 == fields.size())) break;
            path = std::string(fields[index + 2]);
            index += 2;
        }
        if (auto& edge = records.back()) {
            edge->files.push_back({std::move(path), Text::parseInteger(counts[0]).value_or(0),
                                   Text::parseInteger(counts[1]).value_or(0)});
        }
    }
    // The record that was cut comes first on the next page; a first record stays, or paging would never
    // get past it.
    if (cut && records.size() > 1) records.pop_back();
    ParsedLog parsed;
    parsed.listedCount = static_cast<std::int64_t>(records.size());
    for (auto& record : records) {
        if (record) parsed.edges.push_back(std::move(*record));
    }
    return parsed;
}

}  // namespace pelko
