/*
 * Computes the dashboard snapshot: commit totals, today's count, two 30-day counts with their
 * percentage change, and per-project summaries holding a 28-day heatmap, the branch, the last
 * commit date and the top five languages. fetchSnapshot serves a cached snapshot for five minutes
 * unless forced. Otherwise it fans the projects out to a lazily created thread pool, where
 * computeProject runs several git queries through dashboard_git, and it waits at a barrier before
 * summing. Recent commits come from one bounded `git log` walk, falling back to one `rev-list`
 * count per window and per day when that output is over the limit. Languages come from the
 * provider or from a walk of the project folder, cached per project for five minutes under a lock
 * because pool tasks share that cache.
 */
#include "dashboard/DashboardMetricsService.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <thread>

#include "dashboard/DashboardGitCommand.hpp"
#include "git/GitCurrentBranch.hpp"
#include "git/GitOutputText.hpp"
#include "platform/MainQueue.hpp"

namespace pelko {

namespace {

// The lifetime of both the snapshot cache and each project's language cache entry, added by
// fiveMinutesAfter.
constexpr std::int64_t fiveMinutesInMilliseconds = 5 * 60 * 1000;
// The heatmap starts heatmapDays - 1 days before today, so today is its last cell.
constexpr int heatmapDays = 28;

// Clamps instead of wrapping. An overflow can only pass the maximum when b is positive and the
// minimum when b is negative, so for example max + 1 gives max. Commit totals and byte counts are
// summed with it.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// `--since` stops git's walk at the first commit older than the bound, so one old-dated commit on top
// would hide every commit below it; `--since-as-filter` walks the whole history, as `git log` counts.
std::string sinceFilter(Date start) {
    return "--since-as-filter=" + std::to_string(start.seconds());
}

// git reads `--until` inclusively and filters with it without stopping its walk; commit dates are whole
// seconds, so ending one second early keeps a commit on the boundary out of the earlier window.
std::string untilFilter(Date exclusiveEnd) {
    // Example: an end of 1000 s gives "--until=999", so a commit dated exactly 1000 s is left out
    // of this window.
    return "--until=" + std::to_string(exclusiveEnd.seconds() - 1);
}

const std::unordered_map<std::string_view, std::string_view>& localLanguageMapping() {
    // Keys are lowercase extensions without the dot, and the lookup lowercases the extension
    // first, so "TS" matches too. Several extensions share one language name and their bytes are
    // summed under it.
    static const std::unordered_map<std::string_view, std::string_view> mapping = {
        {"ts", "TypeScript"},  {"tsx", "TypeScript"}, {"js", "JavaScript"}, {"jsx", "JavaScript"},
        {"mjs", "JavaScript"}, {"cjs", "JavaScript"}, {"swift", "Swift"},   {"sh", "Shell"},
        {"bash", "Shell"},     {"zsh", "Shell"},      {"py", "Python"},     {"rb", "Ruby"},
        {"go", "Go"},          {"rs", "Rust"},        {"java", "Java"},     {"kt", "Kotlin"},
        {"kts", "Kotlin"},     {"css", "CSS"},        {"scss", "CSS"},      {"less", "CSS"},
        {"html", "HTML"},      {"md", "Markdown"},    {"json", "JSON"},     {"yml", "YAML"},
        {"yaml", "YAML"},
    };
    return mapping;
}

// Matched against the lowercased entry name, so "Build" or "DerivedData" are skipped as well.
constexpr std::array<std::string_view, 7> directoriesToSkip = {".git", "node_modules", "vendor",     "build",
                                                               "dist", ".build",       "deriveddata"};

// The extension after the last dot of a name that does not start with it.
std::string_view extensionOf(std::string_view name) {
    // Examples: "a.tar.gz" gives "gz". ".bashrc" gives nothing because its only dot comes first.
    // "Makefile" gives nothing, and "name." gives an empty extension.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Deleter for the unique_ptr. The DIR stream, and with it the descriptor fdopendir took over, is
// closed whenever a folder's loop body ends.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

// Window starts are local day starts from calendar_. Each window is half-open, ending at the next
// window's start or at tomorrowStart.
struct DashboardMetricsService::Windows {
    Date todayStart;
    Date tomorrowStart;
    Date heatmapStart;
    Date last30Start;
    Date previous30Start;
};

// The result of one pool task. The four counts are summed into the snapshot with saturatingAdd,
// and only the summary is kept per project.
struct DashboardMetricsService::ProjectComputation {
    DashboardProjectSummary summary;
    std::int64_t totalCommits = 0;
    std::int64_t todaysCommits = 0;
    std::int64_t last30DayCommits = 0;
    std::int64_t previous30DayCommits = 0;
};

// walkOutputLimit caps the standard output of the single `git log` walk; past it,
// countRecentCommitsByRuns is used. utcCalendar_ comes from the same calendar and is used only for
// heatmap cell dates.
DashboardMetricsService::DashboardMetricsService(
    std::shared_ptr<DashboardProjectProviding> projectProvider,
    std::shared_ptr<DashboardLanguagesProviding> languagesProvider,
    std::shared_ptr<GitProcessRunning> processRunner, std::shared_ptr<AnalyticsLogging> analyticsLogger,
    std::function<Date()> clock, GregorianCalendar calendar, std::size_t walkOutputLimit)
    : projectProvider_(std::move(projectProvider)),
      clock_(std::move(clock)),
      languagesProvider_(std::move(languagesProvider)),
      calendar_(calendar),
      utcCalendar_(calendar.utc()),
      processRunner_(std::move(processRunner)),
      analyticsLogger_(std::move(analyticsLogger)),
      walkOutputLimit_(walkOutputLimit) {}

// The project list is copied here, on the main thread, so fetchSnapshot works from this copy and
// never calls the provider itself.
DashboardMetricsServicing::SnapshotRequest DashboardMetricsService::snapshotRequest(bool forceRefresh) const {
    PELKO_REQUIRE_MAIN_THREAD();
    return SnapshotRequest{forceRefresh, projectProvider_->listActiveProjects()};
}

DashboardSnapshot DashboardMetricsService::fetchSnapshot(const SnapshotRequest& request) {
    const bool forceRefresh = request.forceRefresh;
    const auto& projects = request.projects;
    const Date now = clock_();
    // A cached snapshot is returned while now is before its expiry, even when the request's
    // project list differs from the one it was built for.
    if (!forceRefresh && cache_ && now < cache_->expiresAt) return cache_->snapshot;

    DashboardSnapshot snapshot;
    snapshot.generatedAt = now;
    auto bounds = windows(now);
    // With no projects, or when a window start cannot be computed, the snapshot keeps zero counts
    // and no summaries, and it is still cached.
    if (!projects.empty() && bounds) {
        // Made on first use, so an application whose dashboard never opens starts no pool threads.
        if (!pool_) {
            // The thread count is the hardware concurrency clamped to at least 2 and at most
            // maximumConcurrentProjects. A hardware_concurrency of 0 is raised to 2.
            pool_.emplace("app.pelko.dashboard.projects",
                          std::clamp(std::thread::hardware_concurrency(), 2u, maximumConcurrentProjects));
        }
        // Each task writes only its own slot; the barrier orders those writes before the reads below.
        std::vector<std::optional<ProjectComputation>> results(projects.size());
        for (std::size_t index = 0; index < projects.size(); ++index) {
            // results, projects, bounds and now are captured by reference. This holds only because
            // the barrier below waits for the tasks before they go out of scope.
            pool_->async([&, index] {
                try {
                    // Passing !forceRefresh lets a task reuse a fresh cached tech stack, while a
                    // forced refresh asks the languages provider again.
                    results[index] = computeProject(projects[index], *bounds, now, !forceRefresh);
                } catch (const std::exception&) {
                    // A project that cannot be computed is left out, like one without a result.
                }
            });
        }
        pool_->barrier();

        // Results are read in project order, so summaries keep the request's order and a project
        // without a result is simply missing.
        for (auto& result : results) {
            if (!result) continue;
            snapshot.totalCommits = saturatingAdd(snapshot.totalCommits, result->totalCommits);
            snapshot.todaysCommits = saturatingAdd(snapshot.todaysCommits, result->todaysCommits);
            snapshot.last30DayCommits = saturatingAdd(snapshot.last30DayCommits, result->last30DayCommits);
            snapshot.previous30DayCommits =
                saturatingAdd(snapshot.previous30DayCommits, result->previous30DayCommits);
            snapshot.projectSummaries.push_back(std::move(result->summary));
        }
        // Example: 30 recent and 20 previous commits give (30 - 20) / 20 = 0.5, which is reported
        // as 50.0.
        snapshot.last30DayDeltaPercent =
            deltaPercent(snapshot.last30DayCommits, snapshot.previous30DayCommits);
    }
    // Stored even after a forced refresh, so the next unforced call within five minutes gets this
    // snapshot.
    cache_ = CachedSnapshot{snapshot, fiveMinutesAfter(now)};
    return snapshot;
}

std::optional<DashboardMetricsService::Windows> DashboardMetricsService::windows(Date now) const {
    Windows result;
    result.todayStart = calendar_.startOfDay(now);
    // Falls back to todayStart when the next day cannot be computed. The today window is then
    // empty, and the walk drops every commit from today onward.
    result.tomorrowStart = calendar_.startOfDay(now, 1).value_or(result.todayStart);
    // Offsets -27, -29 and -59 give windows that end with today: the 28-day heatmap, the last 30
    // days and the 30 days before them.
    auto heatmapStart = calendar_.startOfDay(now, -(heatmapDays - 1));
    auto last30Start = calendar_.startOfDay(now, -29);
    auto previous30Start = calendar_.startOfDay(now, -59);
    // If any of these starts fails, the whole snapshot is built without projects.
    if (!heatmapStart || !last30Start || !previous30Start) return std::nullopt;
    result.heatmapStart = *heatmapStart;
    result.last30Start = *last30Start;
    result.previous30Start = *previous30Start;
    return result;
}

DashboardMetricsService::ProjectComputation DashboardMetricsService::computeProject(
    const ProjectMetadata& project, const Windows& windows, Date now, bool useCache) {
    const auto folder = dashboard_git::projectFolder(project);
    ProjectComputation computation;
    // With no filters this counts every commit reachable from HEAD. Any git failure, an empty
    // repository for example, counts as 0.
    computation.totalCommits = revListCount(folder);
    auto& summary = computation.summary;
    // Also fills the three recent counts of `computation` as a side effect, and returns the
    // heatmap.
    summary.heatmap = countRecentCommits(folder, windows, computation);
    summary.projectId = project.id;
    summary.projectName = project.name;
    // When no branch name resolves, the summary shows "HEAD".
    summary.branch = resolveBranch(folder).value_or("HEAD");
    summary.commitCount = computation.totalCommits;
    summary.lastCommitAt = resolveLastCommitDate(folder);
    summary.techStack = resolveTechStack(project, now, useCache);
    return computation;
}

std::optional<std::string> DashboardMetricsService::resolveBranch(const std::filesystem::path& folder) {
    // A non-zero exit and an empty short name both give nullopt.
    auto result = dashboard_git::run(*processRunner_, GitCurrentBranch::headArguments, folder);
    if (result.status != 0) return std::nullopt;
    std::string branch = GitCurrentBranch::shortName(result.stdout);
    if (branch.empty()) return std::nullopt;
    return branch;
}

std::int64_t DashboardMetricsService::revListCount(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& filters) {
    std::vector<std::string> arguments{"rev-list", "--count"};
    arguments.insert(arguments.end(), filters.begin(), filters.end());
    // "--" ends the revision list, so a file named HEAD in the folder is never read as a path.
    arguments.insert(arguments.end(), {"HEAD", "--"});
    auto result = dashboard_git::run(*processRunner_, std::move(arguments), folder);
    if (result.status != 0) return 0;
    // Output that does not parse as an integer also counts as 0.
    return GitOutputText::parseInteger(GitOutputText::trim(result.stdout)).value_or(0);
}

std::optional<Date> DashboardMetricsService::resolveLastCommitDate(const std::filesystem::path& folder) {
    auto result =
        dashboard_git::run(*processRunner_, {"log", "-1", "--no-show-signature", "--pretty=%cI"}, folder);
    if (result.status != 0) return std::nullopt;
    return Date::parseIso(GitOutputText::trim(result.stdout));
}

std::vector<DashboardHeatmapCell> DashboardMetricsService::countRecentCommits(
    const std::filesystem::path& folder, const Windows& windows, ProjectComputation& computation) {
    // One walk for every window: each commit of the last 60 days (or dated later) as its committer time
    // and parents. Windows are half-open; the heatmap leaves merges out.
    auto result = dashboard_git::runBounded(
        *processRunner_,
        {"log", sinceFilter(windows.previous30Start), "--no-show-signature", "--format=%ct %P", "HEAD", "--"},
        folder, walkOutputLimit_);
    // Output cut at the limit would undercount, so every count is redone with separate `rev-list`
    // runs.
    if (result.stdoutOverLimit) return countRecentCommitsByRuns(folder, windows, computation);
    const std::int64_t today = windows.todayStart.seconds();
    const std::int64_t tomorrow = windows.tomorrowStart.seconds();
    const std::int64_t last30 = windows.last30Start.seconds();
    const std::int64_t previous30 = windows.previous30Start.seconds();
    const std::int64_t heatmapStart = windows.heatmapStart.seconds();
    // Keys are the milliseconds of the local day start, which heatmapCells looks up with the same
    // calendar_.startOfDay values.
    std::unordered_map<std::int64_t, std::int64_t> counts;  // local day start (ms) -> commits
    if (result.status == 0) {
        for (auto line : GitOutputText::nonEmptyLines(result.stdout)) {
            std::size_t space = line.find(' ');
            auto seconds = GitOutputText::parseInteger(line.substr(0, space));
            // Commits dated tomorrow or later are dropped from every count; the walk returns them
            // because the since filter bounds only from below.
            if (!seconds || *seconds >= tomorrow) continue;
            // %P lists parent hashes separated by spaces, so a space inside the trimmed parent
            // list means two or more parents. Example: "1700000000 abc def" is a merge and
            // "1700000000 abc" is not; a root commit has no parents.
            const bool merge =
                space != std::string_view::npos &&
                GitOutputText::trim(line.substr(space + 1)).find(' ') != std::string_view::npos;
            // Today's commits also fall inside the last 30 days and count in both; the previous-30
            // branch takes only commits before last30.
            if (*seconds >= today) ++computation.todaysCommits;
            if (*seconds >= last30) {
                ++computation.last30DayCommits;
            } else if (*seconds >= previous30) {
                ++computation.previous30DayCommits;
            }
            // Merges count in the totals but are left out of heatmap days, matching the
            // `--no-merges` runs of the fallback.
            if (*seconds >= heatmapStart && !merge)
                ++counts[calendar_.startOfDay(Date::fromMilliseconds(*seconds * 1000)).milliseconds()];
        }
    }
    return heatmapCells(windows, counts);
}

std::vector<DashboardHeatmapCell> DashboardMetricsService::countRecentCommitsByRuns(
    const std::filesystem::path& folder, const Windows& windows, ProjectComputation& computation) {
    // This fallback makes up to 31 git runs: three for the windows and one per heatmap day, each
    // with an exclusive end through untilFilter.
    computation.todaysCommits = countBetween(folder, windows.todayStart, windows.tomorrowStart, false);
    computation.last30DayCommits = countBetween(folder, windows.last30Start, windows.tomorrowStart, false);
    computation.previous30DayCommits =
        countBetween(folder, windows.previous30Start, windows.last30Start, false);
    std::unordered_map<std::int64_t, std::int64_t> counts;
    for (int offset = 0; offset < heatmapDays; ++offset) {
        auto dayStart = calendar_.startOfDay(windows.heatmapStart, offset);
        auto nextDayStart = calendar_.startOfDay(windows.heatmapStart, offset + 1);
        // A day whose bounds cannot be computed gets no entry and shows as 0 in heatmapCells.
        if (!dayStart || !nextDayStart) continue;
        counts[dayStart->milliseconds()] = countBetween(folder, *dayStart, *nextDayStart, true);
    }
    return heatmapCells(windows, counts);
}

std::int64_t DashboardMetricsService::countBetween(const std::filesystem::path& folder, Date start, Date end,
                                                   bool withoutMerges) {
    std::vector<std::string> filters{sinceFilter(start), untilFilter(end)};
    if (withoutMerges) filters.emplace_back("--no-merges");
    return revListCount(folder, filters);
}

std::vector<DashboardHeatmapCell> DashboardMetricsService::heatmapCells(
    const Windows& windows, const std::unordered_map<std::int64_t, std::int64_t>& counts) const {
    std::vector<DashboardHeatmapCell> cells;
    cells.reserve(heatmapDays);
    // Tries 28 offsets. A day start that cannot be computed drops its cell, so the list may be
    // shorter than 28.
    for (int offset = 0; offset < heatmapDays; ++offset) {
        auto dayStart = calendar_.startOfDay(windows.heatmapStart, offset);
        if (!dayStart) continue;
        auto found = counts.find(dayStart->milliseconds());
        // The cell date is the local calendar day expressed through utcCalendar_. When that fails,
        // the local day start is used.
        Date cellDate = utcCalendar_.date(calendar_.day(*dayStart)).value_or(*dayStart);
        cells.push_back(DashboardHeatmapCell{cellDate, found == counts.end() ? 0 : found->second});
    }
    return cells;
}

DashboardProjectSummary::TechStack DashboardMetricsService::resolveTechStack(const ProjectMetadata& project,
                                                                             Date timestamp, bool useCache) {
    std::optional<CachedLanguages> cached;
    {
        // The lock is held only to copy the entry, so a slow fetch never blocks other pool tasks.
        std::lock_guard lock(languagesCacheLock_);
        if (auto found = languagesCache_.find(project.id); found != languagesCache_.end())
            cached = found->second;
    }
    const bool cacheIsFresh = cached && timestamp < cached->expiresAt;
    // On a forced refresh the provider is asked again, but a still-fresh entry answers if that
    // fetch throws.
    if (useCache && cacheIsFresh) return cached->techStack;

    LanguageByteCounts languages;
    try {
        languages = languagesProvider_->fetchLanguages(project);
        // An empty answer is logged and replaced by the local folder walk.
        if (languages.empty()) {
            logLanguagesUnavailable(project, "empty_response", "");
            languages = computeLocalLanguageBreakdown(project);
        }
    } catch (const std::exception& error) {
        logLanguagesUnavailable(project, "error", error.what());
        if (cacheIsFresh) return cached->techStack;
        languages = computeLocalLanguageBreakdown(project);
    }

    auto techStack = buildTechStack(languages);
    std::lock_guard lock(languagesCacheLock_);
    // Both provider results and local breakdowns are cached for five minutes from `timestamp`,
    // under the lock again.
    languagesCache_[project.id] = CachedLanguages{techStack, fiveMinutesAfter(timestamp)};
    return techStack;
}

void DashboardMetricsService::logLanguagesUnavailable(const ProjectMetadata& project,
                                                      const std::string& reason,
                                                      const std::string& errorDescription) {
    AnalyticsProperties properties{
        {"projectId", project.id.string()}, {"projectName", project.name}, {"reason", reason}};
    // The "error" property is added only for a non-empty description, so "empty_response" events
    // carry none.
    if (!errorDescription.empty()) properties.emplace("error", errorDescription);
    analyticsLogger_->log("dashboard_languages_unavailable", properties);
}

Date DashboardMetricsService::fiveMinutesAfter(Date date) const {
    return Date::fromMilliseconds(date.milliseconds() + fiveMinutesInMilliseconds);
}

double DashboardMetricsService::deltaPercent(std::int64_t last30, std::int64_t previous30) {
    // With no previous commits, the change is 100 when there is any recent commit and 0 otherwise,
    // which avoids dividing by zero.
    if (previous30 < 1) return last30 > 0 ? 100 : 0;
    double change =
        (static_cast<double>(last30) - static_cast<double>(previous30)) / static_cast<double>(previous30);
    // Rounds to one decimal: 0.12345 becomes 123.45, rounds to 123, and gives 12.3.
    return std::round(change * 100 * 10) / 10;
}

LanguageByteCounts DashboardMetricsService::computeLocalLanguageBreakdown(const ProjectMetadata& project) {
    LanguageByteCounts languages;
    const auto root = dashboard_git::projectFolder(project);
    // A depth-first walk with an explicit stack of folders. atRoot is true only for the first pop,
    // which is the root.
    std::vector<std::filesystem::path> pending{root};
    bool atRoot = true;
    while (!pending.empty()) {
        auto folder = std::move(pending.back());
        pending.pop_back();
        // The root may be a link to the project's folder; links inside it are never walked into.
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (atRoot ? 0 : O_NOFOLLOW));
        atRoot = false;
        if (fd < 0) continue;
        std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(fd));
        if (!directory) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(directory.get())) {
            std::string_view name = entry->d_name;
            // Hidden entries, "." and ".." included, are skipped, which also keeps the walk from
            // revisiting a folder or its parent.
            if (name.empty() || name.front() == '.') continue;
            std::string lowerName = GitOutputText::lowercased(name);
            if (std::find(directoriesToSkip.begin(), directoriesToSkip.end(), lowerName) !=
                directoriesToSkip.end()) {
                continue;
            }
            unsigned char type = entry->d_type;
            struct stat info {};
            bool haveInfo = false;
            // Some file systems leave d_type unknown. fstatat relative to the folder's descriptor,
            // without following links, sorts the entry; a link or any other kind stays DT_UNKNOWN
            // and is skipped.
            if (type == DT_UNKNOWN) {
                if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                haveInfo = true;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                // The path is built from the parent's path. If its last component has become a
                // link by the time it is popped, O_NOFOLLOW rejects it.
                pending.push_back(folder / std::string(name));
                continue;
            }
            if (type != DT_REG) continue;
            auto language = localLanguageMapping().find(GitOutputText::lowercased(extensionOf(name)));
            if (language == localLanguageMapping().end()) continue;
            // The stat is needed for st_blocks. An entry that is no longer a regular file when
            // stat'ed is skipped.
            if (!haveInfo && ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(info.st_mode)) continue;
            // Allocated size, as the disk holds it; st_blocks counts 512-byte units.
            std::int64_t size = std::max<std::int64_t>(0, static_cast<std::int64_t>(info.st_blocks));
            // Clamps before multiplying, since more than max / 512 blocks would overflow. Example:
            // 8 blocks give 4096 bytes.
            size = size > std::numeric_limits<std::int64_t>::max() / 512
                       ? std::numeric_limits<std::int64_t>::max()
                       : size * 512;
            auto& total = languages[std::string(language->second)];
            total = saturatingAdd(total, size);
        }
    }
    return languages;
}

DashboardProjectSummary::TechStack DashboardMetricsService::buildTechStack(
    const LanguageByteCounts& languages) {
    // Negative byte counts count as zero, both in the total and in each entry.
    std::int64_t total = 0;
    for (const auto& [name, bytes] : languages)
        total = saturatingAdd(total, std::max<std::int64_t>(bytes, 0));
    DashboardProjectSummary::TechStack stack;
    // A total of zero gives an empty stack with no languages and no totalBytes set.
    if (total < 1) return stack;
    std::vector<DashboardProjectSummary::TechStackEntry> entries;
    for (const auto& [name, bytes] : languages)
        entries.push_back({name, std::max<std::int64_t>(bytes, 0), 0});
    // The stable sort orders by bytes, largest first, and keeps languages with equal bytes in the
    // order the counts were iterated.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
    if (entries.size() > 5) entries.resize(5);
    // Ratios use the total over all languages, including those cut off, so the kept ratios can sum
    // to less than 1. Example: 60, 30 and 10 bytes give 0.6, 0.3 and 0.1.
    for (auto& entry : entries) entry.ratio = static_cast<double>(entry.bytes) / static_cast<double>(total);
    stack.totalBytes = total;
    stack.languages = std::move(entries);
    return stack;
}

}  // namespace pelko
