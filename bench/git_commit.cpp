// Commit speed with many new files: a commit through GitService (its unmerged-entry check, the tracked
// changes, the untracked files git marks on a copy of the index, listed through a file of its own and
// added by name, the commit and its answer) against plain `git add -A -- .` and `git commit` on an
// identical tree, in the same run.
//   BM_CommitOfNewFilesVsGitAddAll/<files>: <files> new files in folders of 100, under a list that
//   ignores everything but folders and ".c" files, as a dotfiles-like repository has it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "GitBenchSupport.hpp"
#include "git/GitService.hpp"
#include "platform/MainQueue.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using pelko::bench::git;

pelko::bench::ScratchFolder scratch("pelko-bench-git-commit");

// A repository with one commit and `files` new files to commit (and as many ignored ones).
void makeTree(const fs::path& path, int files) {
    fs::remove_all(path);
    fs::create_directories(path);
    git(path, {"init", "-q", "-b", "main"});
    std::ofstream(path / ".gitignore") << "*\n!*/\n!*.c\n";
    git(path, {"add", "-f", ".gitignore"});
    git(path, {"commit", "-q", "-m", "list"});
    for (int file = 0; file < files; ++file) {
        fs::path dir = path / ("module" + std::to_string(file / 100));
        if (file % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(file) + ".c")) << "int x" << file << ";\n";
        std::ofstream(dir / ("file" + std::to_string(file) + ".o")) << "object\n";
    }
}

class ResultSink final : public pelko::bench::IgnoringGitSink {
  public:
    std::atomic<int> results = 0;
    void gitServiceDidSucceed(const std::string&) override { ++results; }
    void gitServiceDidFail(const std::string& message) override {
        std::fprintf(stderr, "commit failed: %s\n", message.c_str());
        ++results;
    }
};

void BM_CommitOfNewFilesVsGitAddAll(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const fs::path app = scratch.path() / "app";
    const fs::path plain = scratch.path() / "plain";
    pelko::ProjectMetadata project;
    project.id = pelko::Uuid::random();
    project.name = "bench";
    project.rootPath = app.string();
    auto projects = std::make_shared<pelko::bench::BenchProjects>();
    projects->projects[project.id] = project;
    auto sink = std::make_shared<ResultSink>();
    auto environment = pelko::bench::isolatedGitEnvironment();
    environment["GIT_AUTHOR_NAME"] = environment["GIT_COMMITTER_NAME"] = "Bench";
    environment["GIT_AUTHOR_EMAIL"] = environment["GIT_COMMITTER_EMAIL"] = "bench@pelko.invalid";
    auto service = std::make_shared<pelko::GitService>(
        projects, nullptr, nullptr, std::make_shared<pelko::ProcessGitProcessRunner>(), nullptr,
        pelko::GitService::Options{"github.com", environment});
    service->setEventSink(sink);

    std::chrono::nanoseconds serviceTotal{0};
    std::chrono::nanoseconds plainTotal{0};
    for (auto _ : state) {
        makeTree(app, files);
        makeTree(plain, files);
        const int before = sink->results;
        const auto start = Clock::now();
        service->commit(project.id, "many");
        pelko::MainQueue::shared().drainUntil([&] { return sink->results > before; },
                                              std::chrono::minutes(30));
        const auto elapsed = Clock::now() - start;
        serviceTotal += elapsed;
        const auto added = pelko::bench::timeCommand({"git", "add", "-A", "--", "."}, plain, environment);
        const auto committed =
            pelko::bench::timeCommand({"git", "commit", "-q", "-m", "many"}, plain, environment);
        plainTotal += added.elapsed + committed.elapsed;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["service_ms"] =
        std::chrono::duration<double, std::milli>(serviceTotal).count() / iterations;
    state.counters["plain_ms"] = std::chrono::duration<double, std::milli>(plainTotal).count() / iterations;
    state.counters["ratio_vs_plain_git"] = std::chrono::duration<double>(serviceTotal).count() /
                                           std::chrono::duration<double>(plainTotal).count();
}
BENCHMARK(BM_CommitOfNewFilesVsGitAddAll)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
