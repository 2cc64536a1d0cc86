// A 100 MiB save through ProjectFileOperations::saveFile, against `cp` of the same bytes followed by
// `sync` of the copy (each run a fresh process pair, the source in the page cache). Ordinary: the
// file is replaced by a synced new one. In place: the file has a second name, so its old content is
// copied aside and synced, then the file itself is written and synced: the bytes go to disk twice.
// Targets: the ordinary save within 1.3 times cp + sync, the in-place save within 2.5 times; each
// save reports its ratio to the mean cp + sync time of the same program run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "BenchSupport.hpp"
#include "bridge/LinuxFileSystemRenaming.hpp"
#include "bridge/ProjectFileOperations.hpp"
#include "platform/Uuid.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBytes = 100u << 20;

pelko::bench::ScratchFolder scratch("pelko-bench-save");
double copyAndSyncSeconds = 0;

const std::string& content(char fill) {
    static std::string text;
    text.assign(kBytes, fill);
    for (std::size_t at = 99; at < text.size(); at += 100) text[at] = '\n';
    return text;
}

void BM_CopyAndSync(benchmark::State& state) {
    const fs::path source = scratch.path() / "source.txt";
    std::ofstream(source, std::ios::binary) << content('c');
    const auto environment = pelko::Environment::process().all();
    double total = 0;
    for (auto _ : state) {
        const auto cp = pelko::bench::timeCommand(
            {"cp", source.string(), (scratch.path() / "copy.txt").string()}, {}, environment);
        const auto sync =
            pelko::bench::timeCommand({"sync", (scratch.path() / "copy.txt").string()}, {}, environment);
        const double seconds = std::chrono::duration<double>(cp.elapsed + sync.elapsed).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    copyAndSyncSeconds = total / static_cast<double>(state.iterations());
}

void BM_Save(benchmark::State& state, bool inPlace) {
    const fs::path root = scratch.path() / (inPlace ? "in-place" : "ordinary");
    fs::create_directories(root);
    std::ofstream(root / "notes.txt", std::ios::binary) << content('o');
    if (inPlace) fs::create_hard_link(root / "notes.txt", root / "notes-too.txt");
    const pelko::ProjectFileOperations operations(std::make_shared<pelko::LinuxFileSystemRenaming>(),
                                                  scratch.path() / "kept");
    const auto project = pelko::Uuid::random();
    char fill = 'a';
    double total = 0;
    for (auto _ : state) {
        const std::string& text = content(fill++);
        const auto start = std::chrono::steady_clock::now();
        const auto event = operations.saveFile(project, root, "notes.txt", text);
        const double seconds = pelko::bench::secondsSince(start);
        if (event.type != "project/file/saved") {
            state.SkipWithError("the save failed");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    if (copyAndSyncSeconds > 0)
        state.counters["vsCopyAndSync"] =
            total / static_cast<double>(state.iterations()) / copyAndSyncSeconds;
}

BENCHMARK(BM_CopyAndSync)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Save, ordinary, false)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Save, inPlace, true)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return pelko::bench::runBenchmarks(argc, argv) ? 0 : 1;
}
