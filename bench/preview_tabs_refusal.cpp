// A "previewTabs/persist" message whose snapshot is far past the bound on its encoded bytes: 10 MiB of
// NUL characters (each written "\u0000" in the message and grown to the same six-byte escape when
// encoded), and 10 MiB of letters. Refusing the snapshot is measured against parsing its message;
// target: the refusal takes no more than 1.5 times the parse, for either snapshot.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "app/WorkspaceWebView.hpp"
#include "config/PreviewTabsState.hpp"

namespace {

constexpr std::size_t kCharacters = 10 << 20;

std::string persistMessage(bool nuls) {
    std::string title;
    title.reserve(kCharacters * (nuls ? 6 : 1));
    for (std::size_t i = 0; i < kCharacters; ++i) title += nuls ? "\\u0000" : "a";
    return R"({"type":"previewTabs/persist","payload":{"projectId":"6B29FC40-CA47-1067-B31D-00DD010662DA",)"
           R"("snapshot":{"tabs":[{"id":"t","path":"README.md","title":")" +
           title + R"(","isDirty":false,"viewMode":"source","lastOpenedAt":1}],"version":1}}})";
}

void parse(benchmark::State& state, bool nuls) {
    const std::string body = persistMessage(nuls);
    for (auto _ : state) {
        auto parsed = pelko::WorkspaceWebView::parseMessageBody(body);
        if (!parsed) state.SkipWithError("the message did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}

void refuse(benchmark::State& state, bool nuls) {
    const auto parsed = pelko::WorkspaceWebView::parseMessageBody(persistMessage(nuls));
    if (!parsed) {
        state.SkipWithError("the message did not parse");
        return;
    }
    const auto& snapshot = (*parsed)["payload"]["snapshot"];
    for (auto _ : state) {
        const bool within = pelko::PreviewTabsState::withinBounds(snapshot);
        if (within) state.SkipWithError("a snapshot past the bound was taken");
        benchmark::DoNotOptimize(within);
    }
}

void BM_ParseSnapshotOfNuls(benchmark::State& state) {
    parse(state, true);
}
void BM_RefuseSnapshotOfNuls(benchmark::State& state) {
    refuse(state, true);
}
void BM_ParseSnapshotOfLetters(benchmark::State& state) {
    parse(state, false);
}
void BM_RefuseSnapshotOfLetters(benchmark::State& state) {
    refuse(state, false);
}
BENCHMARK(BM_ParseSnapshotOfNuls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseSnapshotOfNuls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSnapshotOfLetters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseSnapshotOfLetters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
