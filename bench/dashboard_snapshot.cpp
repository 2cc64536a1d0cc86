// Dashboard snapshot cost for 20 projects of 5,000 commits each: cold (new service, no caches, remotes
// not yet resolved), forced (remotes known, both caches bypassed) and cached (the five-minute snapshot
// cache), each with the number of git processes it starts; and a forced snapshot of one 100,000-commit
// history against one plain `git log` pass over it. No token is stored, so the languages come
// from the local walk and nothing leaves the machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "dashboard/DashboardLanguagesProvider.hpp"
#include "dashboard/DashboardMetricsService.hpp"
#include "git/ProcessGitProcessRunner.hpp"

namespace fs = std::filesystem;

namespace {

// Twenty projects of 5,000 commits each, so every snapshot in the first three benchmarks covers
// 100,000 commits in all.
constexpr int projectCount = 20;
constexpr int commitsPerProject = 5000;

// A single scratch folder at namespace scope that holds the import streams and every repository,
// so projects() and longHistory() can each build theirs under it once per run.
pelko::bench::ScratchFolder scratch("pelko-bench-dashboard");

// Wraps a real process runner and counts every git process started through it, so report() can
// give processes per iteration.
class CountingRunner final : public pelko::GitProcessRunning {
  public:
    pelko::GitProcessExecutionResult run(const std::vector<std::string>& arguments, const fs::path& directory,
                                         const std::map<std::string, std::string>& environment) override {
        ++processes;
        // Every call goes through isolatedGitEnvironment, so the caller's environment is passed
        // through that helper before git runs.
        return runner_.run(arguments, directory, pelko::bench::isolatedGitEnvironment(environment));
    }
    // The benchmarks reset this to zero after their warm-up fetch, so only the timed fetches are
    // counted.
    std::atomic<long> processes{0};

  private:
    pelko::ProcessGitProcessRunner runner_;
};

class NoToken final : public pelko::GitAuthProviding {
  public:
    bool hasToken() const override { return false; }
    std::optional<pelko::OAuthTokenRecord> loadToken() const override { return std::nullopt; }
    bool deleteToken() override { return true; }
};

class NoAnalytics final : public pelko::AnalyticsLogging {
  public:
    void log(const std::string&, const pelko::AnalyticsProperties&) override {}
};

class BenchProjects final : public pelko::DashboardProjectProviding {
  public:
    std::vector<pelko::ProjectMetadata> projects;
    // Each call returns a copy of the list built once in projects() or longHistory().
    std::vector<pelko::ProjectMetadata> listActiveProjects() const override { return projects; }
};

// One repository of 5,000 commits over the last 120 days (so every window has commits), with a few
// source files, copied 20 times with their own origin remotes.
const std::shared_ptr<BenchProjects>& projects() {
    // The static local is initialised on the first call only, so the repositories are built once
    // and every later call returns the same provider.
    static std::shared_ptr<BenchProjects> provider = [] {
        const long now = static_cast<long>(pelko::Date::now().seconds());
        const long span = 120L * 24 * 3600;
        std::string stream;
        for (int index = 0; index < commitsPerProject; ++index) {
            std::string message = "change " + std::to_string(index);
            std::string content = "line " + std::to_string(index) + "\n";
            // With span = 10,368,000 s, index 0 lands 120 days back, index 2500 lands 60 days
            // back, and index 4999 lands span*4999/5000 = 10,365,926 s back, about 35 minutes
            // before now.
            long when = now - span + span * index / commitsPerProject;
            // Each commit has no explicit parent, so fast-import stacks it on the current tip of
            // main. It modifies src/file<index%40>, ending in .ts when index%3 is 0 and .go
            // otherwise, and each data length is taken from the string's own size.
            stream += "commit refs/heads/main\ncommitter Ada <ada@example.com> " + std::to_string(when) +
                      " +0000\ndata " + std::to_string(message.size()) + "\n" + message +
                      "\nM 644 inline src/file" + std::to_string(index % 40) +
                      (index % 3 == 0 ? ".ts" : ".go") + "\ndata " + std::to_string(content.size()) + "\n" +
                      content + "\n";
        }
        const fs::path seed = scratch.path() / "seed";
        fs::create_directories(seed);
        std::ofstream(scratch.path() / "import") << stream;
        // The stream is read from ../import, which is scratch/import as seen from the seed folder.
        // The hard reset checks the files out, giving a working tree for the local walk.
        pelko::bench::runShell(
            seed, "git init -q -b main && git fast-import --quiet < ../import && git reset -q --hard main");

        auto provider = std::make_shared<BenchProjects>();
        for (int index = 0; index < projectCount; ++index) {
            const fs::path copy = scratch.path() / ("project-" + std::to_string(index));
            // The copies share one history; only the origin remote added next tells them apart.
            fs::copy(seed, copy, fs::copy_options::recursive);
            pelko::bench::runShell(
                copy, "git remote add origin git@github.com:bench/project-" + std::to_string(index) + ".git");
            provider->projects.push_back(
                {pelko::Uuid::random(), "project-" + std::to_string(index), copy.string(), std::nullopt, {}});
        }
        return provider;
    }();
    return provider;
}

// The languages provider and the service are given the same runner, so the process count covers
// the git runs of both.
std::unique_ptr<pelko::DashboardMetricsService> makeService(const std::shared_ptr<CountingRunner>& runner) {
    auto languages = std::make_shared<pelko::DashboardLanguagesProvider>(std::make_shared<NoToken>(), runner,
                                                                         pelko::GitHubEndpoints{});
    return std::make_unique<pelko::DashboardMetricsService>(projects(), languages, runner,
                                                            std::make_shared<NoAnalytics>());
}

// The projects and commits counters come from the last snapshot only. git_processes is divided by
// the iteration count: 3 cold iterations that start 60 processes in all report 20.
void report(benchmark::State& state, const CountingRunner& runner, const pelko::DashboardSnapshot& snapshot) {
    state.counters["projects"] = static_cast<double>(snapshot.projectSummaries.size());
    state.counters["commits"] = static_cast<double>(snapshot.totalCommits);
    state.counters["git_processes"] =
        benchmark::Counter(static_cast<double>(runner.processes), benchmark::Counter::kAvgIterations);
}

void BM_DashboardSnapshotCold(benchmark::State& state) {
    // Builds the repositories here, outside the timed loop; otherwise the first iteration's
    // makeService would pay for building them.
    projects();
    auto runner = std::make_shared<CountingRunner>();
    pelko::DashboardSnapshot snapshot;
    for (auto _ : state) {
        // A new service each iteration starts with no caches. The runner is shared across
        // iterations, so its count accumulates and report() averages it.
        auto service = makeService(runner);
        snapshot = service->fetchSnapshot(service->snapshotRequest(false));
    }
    report(state, *runner, snapshot);
}
BENCHMARK(BM_DashboardSnapshotCold)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DashboardSnapshotForced(benchmark::State& state) {
    auto runner = std::make_shared<CountingRunner>();
    auto service = makeService(runner);
    // This untimed fetch resolves the remotes and fills the caches before timing starts.
    service->fetchSnapshot(service->snapshotRequest(false));
    runner->processes = 0;
    pelko::DashboardSnapshot snapshot;
    for (auto _ : state) snapshot = service->fetchSnapshot(service->snapshotRequest(true));
    report(state, *runner, snapshot);
}
BENCHMARK(BM_DashboardSnapshotForced)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DashboardSnapshotCached(benchmark::State& state) {
    auto runner = std::make_shared<CountingRunner>();
    auto service = makeService(runner);
    service->fetchSnapshot(service->snapshotRequest(false));
    runner->processes = 0;
    pelko::DashboardSnapshot snapshot;
    for (auto _ : state) snapshot = service->fetchSnapshot(service->snapshotRequest(false));
    report(state, *runner, snapshot);
}
// There is no fixed iteration count here, so the library chooses one; cached fetches are cheap
// enough to time in microseconds.
BENCHMARK(BM_DashboardSnapshotCached)->Unit(benchmark::kMicrosecond);

// One history of 100,000 commits over three years by five authors with merges, and a commit dated two
// years back on top: the forced snapshot of that one project against one plain `git log` pass over it.
constexpr int longHistoryCommits = 100000;

const std::shared_ptr<BenchProjects>& longHistory() {
    static std::shared_ptr<BenchProjects> provider = [] {
        const long now = static_cast<long>(pelko::Date::now().seconds());
        const long span = 3L * 365 * 24 * 3600;
        std::string stream;
        // Reserves about 160 bytes per commit, so the stream is not regrown again and again as it
        // is appended.
        stream.reserve(static_cast<std::size_t>(longHistoryCommits) * 160);
        // Each commit is named by a mark, so later commits can name their parents. Its author and
        // committer are Dev<mark%5>, giving five authors, and its file content is the message plus
        // a newline, hence the size+1.
        auto commit = [&](int mark, long when, const std::string& parents) {
            std::string message = "change " + std::to_string(mark);
            std::string person = "Dev" + std::to_string(mark % 5) + " <dev" + std::to_string(mark % 5) +
                                 "@example.com> " + std::to_string(when) + " +0000\n";
            stream += "commit refs/heads/main\nmark :" + std::to_string(mark) + "\nauthor " + person +
                      "committer " + person + "data " + std::to_string(message.size()) + "\n" + message +
                      "\n" + parents + "M 644 inline file" + std::to_string(mark % 50) + ".txt\ndata " +
                      std::to_string(message.size() + 1) + "\n" + message + "\n\n";
        };
        for (int mark = 1; mark <= longHistoryCommits; ++mark) {
            // Mark 1 has no parent; every other commit follows the one before it. For mark 1000,
            // the parents are :999 and then a merge of :998.
            std::string parents = mark == 1 ? "" : "from :" + std::to_string(mark - 1) + "\n";
            // Every thousandth commit is a merge.
            if (mark % 1000 == 0) parents += "merge :" + std::to_string(mark - 2) + "\n";
            commit(mark, now - span + span * mark / longHistoryCommits, parents);
        }
        // Mark 100,001 sits on the tip but is dated two years back, so the newest commit is older
        // than its parent.
        commit(longHistoryCommits + 1, now - 2L * 365 * 24 * 3600,
               "from :" + std::to_string(longHistoryCommits) + "\n");
        const fs::path folder = scratch.path() / "long-history";
        fs::create_directories(folder);
        std::ofstream(scratch.path() / "long-import") << stream;
        pelko::bench::runShell(folder,
                               "git init -q -b main && git fast-import --quiet < ../long-import && "
                               "git reset -q --hard main");
        auto projects = std::make_shared<BenchProjects>();
        projects->projects.push_back(
            {pelko::Uuid::random(), "long-history", folder.string(), std::nullopt, {}});
        return projects;
    }();
    return provider;
}

void BM_DashboardSnapshotForcedLongHistory(benchmark::State& state) {
    auto runner = std::make_shared<CountingRunner>();
    auto languages = std::make_shared<pelko::DashboardLanguagesProvider>(std::make_shared<NoToken>(), runner,
                                                                         pelko::GitHubEndpoints{});
    // This service is built here rather than through makeService, because it lists the single
    // long-history project instead of the twenty shared ones.
    pelko::DashboardMetricsService service(longHistory(), languages, runner, std::make_shared<NoAnalytics>());
    // The warm-up fetch is not timed, and the counter is reset after it, as in the forced
    // benchmark above.
    service.fetchSnapshot(service.snapshotRequest(false));
    runner->processes = 0;
    pelko::DashboardSnapshot snapshot;
    for (auto _ : state) snapshot = service.fetchSnapshot(service.snapshotRequest(true));
    report(state, *runner, snapshot);
    state.counters["last30"] = static_cast<double>(snapshot.last30DayCommits);
}
BENCHMARK(BM_DashboardSnapshotForcedLongHistory)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGitLogLongHistory(benchmark::State& state) {
    // Calling longHistory() here builds the repository before the timed loop if it does not exist
    // yet.
    const auto& folder = longHistory()->projects.front().rootPath;
    pelko::ProcessGitProcessRunner runner;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Only the size of stdout is kept, and only from the last iteration; it is reported as
        // output_bytes.
        bytes = runner.run({"git", "log"}, folder, pelko::bench::isolatedGitEnvironment()).stdout.size();
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlainGitLogLongHistory)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main(), which runs every benchmark registered in this program.
BENCHMARK_MAIN();
