// Inbound page messages parsed as the web view receives them: one analytics event whose properties
// hold 100,000 keys (about 1.5 MB; target under 100 ms in a Release build), and a malformed body of
// 16 MiB of blanks, which is parsed once only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "app/WorkspaceWebView.hpp"

namespace {

std::string eventWithKeys(std::size_t keys) {
    std::string text = R"({"type":"analytics/event","payload":{"name":"bench","properties":{)";
    for (std::size_t i = 0; i < keys; ++i) {
        if (i > 0) text += ',';
        text += "\"property" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}}}";
}

void BM_ParseMessageWith100000Keys(benchmark::State& state) {
    const std::string body = eventWithKeys(100000);
    for (auto _ : state) {
        auto parsed = pelko::WorkspaceWebView::parseMessageBody(body);
        if (!parsed || (*parsed)["payload"]["properties"].size() != 100000) {
            state.SkipWithError("the message did not parse whole");
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_ParseMessageWith100000Keys)->Unit(benchmark::kMillisecond);

void BM_MalformedBodyOfBlanks(benchmark::State& state) {
    const std::string body(16 * 1024 * 1024, ' ');
    for (auto _ : state) {
        auto parsed = pelko::WorkspaceWebView::parseMessageBody(body);
        if (parsed) state.SkipWithError("blanks parsed as a message");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_MalformedBodyOfBlanks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
