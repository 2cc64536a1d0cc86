// Terminal input throughput: a 16 MiB paste, sent as one message, into `cat > file` through a whole
// terminal session (service, coordinator, input queue, terminal log, and the echo coming back through
// the reader into a counting bridge), against the same bytes written straight to a bare
// pseudo-terminal running the same program (its echo read and dropped) in the same run. Each is timed
// from the first byte sent until the program has exited with the whole file written. The session may
// take at most 1.5 times as long; the program prints both times and fails when it takes longer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "BenchSupport.hpp"
#include "TerminalBenchSupport.hpp"
#include "config/ConfigStore.hpp"
#include "platform/MainQueue.hpp"
#include "platform/TextInputSourceNullBackend.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalBridging.hpp"
#include "terminal/TerminalCoordinator.hpp"
#include "terminal/TerminalDebugDumpStore.hpp"
#include "terminal/TerminalInputModeSwitcher.hpp"
#include "terminal/TerminalLogger.hpp"
#include "terminal/TerminalService.hpp"

namespace fs = std::filesystem;
using namespace pelko;

namespace {

constexpr std::size_t pasteBytes = std::size_t{16} << 20;
constexpr double target = 1.5;

// Of the per-round ratios of session to bare time; rounds alternate, so each pair shares the load.
double medianRatio = 0;
double bareSeconds = 0;
double sessionSeconds = 0;

struct Workspace {
    fs::path folder = bench::temporaryFolder("pelko-bench-terminal-paste");
    fs::path output = folder / "pasted.txt";
    fs::path script = folder / "cat-into-file.sh";
    std::vector<std::uint8_t> paste;

    Workspace() {
        fs::path source = folder / "source.txt";
        bench::writeRandomLines(source, pasteBytes);
        std::string text = bench::readFile(source);
        text.resize(text.rfind('\n', pasteBytes - 1) + 1);  // whole lines, just under 16 MiB
        paste.assign(text.begin(), text.end());
        bench::writeScript(script, "#!/bin/sh\nexec cat > '" + output.string() + "'\n");
    }
    ~Workspace() {
        std::error_code error;
        fs::remove_all(folder, error);
    }

    bool complete() const {
        std::error_code error;
        return fs::file_size(output, error) == paste.size() && !error;
    }
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

class CountingBridge final : public TerminalBridging {
  public:
    std::atomic<std::uint64_t> echoedBytes{0};
    std::atomic<bool> created{false};
    std::atomic<bool> exited{false};
    std::atomic<int> errors{0};

    void dispatchTerminalSnapshot(const TerminalSnapshotPayload&) override {}
    void dispatchTerminalCreated(const TerminalCreatedPayload&) override { created = true; }
    void dispatchTerminalStatus(const std::string&, const std::string&,
                                std::optional<std::int32_t>) override {}
    void dispatchTerminalExit(const std::string&, std::int32_t) override { exited = true; }
    void dispatchTerminalError(const std::string&, const std::string&) override { ++errors; }
    void dispatchTerminalOutput(const std::string&, std::span<const std::uint8_t> data) override {
        echoedBytes += data.size();
    }
    void dispatchTerminalActivity(const std::string&) override {}
    void dispatchTerminalResize(const std::string&, int, int) override {}
};

// Writes the paste and an end of input to a bare pseudo-terminal running the script, reading the echo
// meanwhile; returns the seconds until the script has exited.
double pasteIntoBarePseudoTerminal(const PTYDriver& driver, Workspace& work) {
    auto spawned = driver.spawn(work.script.string(), {}, work.folder, {}, 120, 40);
    int fd = spawned.masterHandle->fd();
    std::vector<std::uint8_t> input = work.paste;
    input.push_back(0x04);  // end of input at the start of a line
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t written = 0;
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        pollfd entry{fd, static_cast<short>(POLLIN | (written < input.size() ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, -1) < 0) continue;
        if ((entry.revents & POLLOUT) != 0) {
            ssize_t count = ::write(fd, input.data() + written, input.size() - written);
            if (count > 0) written += static_cast<std::size_t>(count);
        }
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0 || (count < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        break;  // the script has exited and closed the terminal
    }
    while (!spawned.process->hasExited()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double seconds = bench::secondsSince(started);
    spawned.masterHandle->close();
    if (!work.complete()) std::abort();
    return seconds;
}

void BM_PasteThroughSessionAgainstBarePseudoTerminal(benchmark::State& state) {
    auto& work = workspace();
    auto bridge = std::make_shared<CountingBridge>();
    auto [store, driver, service] = bench::startTerminalServices(work.folder, bridge);

    std::vector<double> ratios;
    const std::uint8_t endOfInput = 0x04;
    for (auto _ : state) {
        double bare = pasteIntoBarePseudoTerminal(*driver, work);

        bridge->created = false;
        bridge->exited = false;
        CLISessionConfig session{Uuid::random(), "bench", work.folder.string(), work.script.string(),
                                 std::nullopt};
        store->update(false, [&](AppConfig& config) { config.cliSessions = {session}; });
        MainQueue::shared().drainUntil([&] { return bridge->created.load(); }, std::chrono::minutes(1));
        auto started = std::chrono::steady_clock::now();
        service->sendInput(session.id, work.paste);
        service->sendInput(session.id, std::span(&endOfInput, 1));
        MainQueue::shared().drainUntil([&] { return bridge->exited.load(); }, std::chrono::minutes(5));
        double through = bench::secondsSince(started);
        if (!work.complete() || bridge->errors != 0) std::abort();

        bareSeconds += bare;
        sessionSeconds += through;
        ratios.push_back(through / bare);
    }
    std::sort(ratios.begin(), ratios.end());
    medianRatio = ratios[ratios.size() / 2];
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * work.paste.size() * state.iterations()));
    state.counters["bare_ms"] = bareSeconds * 1000 / static_cast<double>(state.iterations());
    state.counters["session_ms"] = sessionSeconds * 1000 / static_cast<double>(state.iterations());
    state.counters["median_ratio"] = medianRatio;
    store->update(false, [](AppConfig& config) { config.cliSessions.clear(); });
    MainQueue::shared().drain();
}

}  // namespace

BENCHMARK(BM_PasteThroughSessionAgainstBarePseudoTerminal)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseRealTime();

int main(int argc, char** argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    if (medianRatio <= 0) return 0;  // filtered run
    std::printf(
        "16 MiB paste into cat: bare pseudo-terminal %.0f ms, terminal session %.0f ms (median per round "
        "%.2fx, target at most %.1fx)\n",
        bareSeconds * 1000 / 7, sessionSeconds * 1000 / 7, medianRatio, target);
    return medianRatio <= target ? 0 : 1;
}
