/*
 * Builds a terminal service for each test over a fresh temporary root. The root holds a fake
 * `codex` script in a private bin folder, and a configuration store is emptied of projects and
 * sessions with only the terminalV2 feature on. Around them sit a shim installer whose PATH puts
 * that bin first, a logger and dump store under the cache folder, and a coordinator limited by
 * `sessionBound` and `inputBoundAllSessions`. The service reports to a recording bridge. Tests add
 * sessions to the store, wait for the bridge's "created" event, then type and wait for output.
 */
#pragma once
// A terminal service over a real configuration store, real pseudo-terminals and zsh, with the codex
// shim installed over a fake `codex` on PATH, reporting to a recording bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "config/ConfigStore.hpp"
#include "platform/TextInputSourceNullBackend.hpp"
#include "support/TestSupport.hpp"
#include "terminal/CodexShimInstaller.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalCoordinator.hpp"
#include "terminal/TerminalDebugDumpStore.hpp"
#include "terminal/TerminalInputModeSwitcher.hpp"
#include "terminal/TerminalLogger.hpp"
#include "terminal/TerminalService.hpp"
#include "terminal/TerminalTestSupport.hpp"

namespace pelko::test {

class TerminalSessionFixture : public ::testing::Test {
  protected:
    // A subclass that lowers either bound must do so before calling this, because the coordinator
    // takes both values only at construction.
    void SetUp() override {
        home = XdgFolders::process().home;
        fakeBin = root / "fake-bin";
        std::filesystem::create_directories(fakeBin);
        // The fake prints its arguments, so `codex --version` shows "fake-codex-ran --version" in
        // the session output.
        writeExecutable(fakeBin / "codex", "#!/bin/sh\necho \"fake-codex-ran $*\"\n");
        store = std::make_shared<ConfigStore>(root / "data");
        store->update(false, [](AppConfig& config) {
            config.projects.clear();
            config.activeProjectID.reset();
            config.cliSessions.clear();
            // Starts every test from an empty session list, so only sessions the test adds exist.
            config.enabledFeatures = {AppConfig::Feature::terminalV2};
        });
        installer = std::make_shared<CodexShimInstaller>(
            root / "cache" / "pelko",
            Environment({{"HOME", home.string()}, {"PATH", fakeBin.string() + ":/usr/bin:/bin"}}));
        logger = std::make_shared<TerminalLogger>(root / "cache" / "pelko" / "pelko-terminal.log");
        dumps = std::make_shared<TerminalDebugDumpStore>(root / "cache" / "pelko" / "terminal-dumps");
        coordinator = std::make_shared<TerminalCoordinator>(
            std::make_shared<PTYDriver>(), logger, dumps, TerminalCoordinator::defaultCols,
            TerminalCoordinator::defaultRows, sessionBound, inputBoundAllSessions);
        service = TerminalService::create(
            store, coordinator, installer,
            std::make_shared<TerminalInputModeSwitcher>(std::make_shared<TextInputSourceNullBackend>()));
        service->attach(bridge);
        // Runs the work queued by `attach`, then clears the bridge so tests see only events they
        // caused.
        MainQueue::shared().drain();
        bridge->clear();
    }

    void TearDown() override {
        // Sessions end before the service and coordinator are released; the last drain runs
        // whatever their ending queued.
        coordinator->terminateAll();
        service.reset();
        coordinator.reset();
        MainQueue::shared().drain();
    }

    static void writeExecutable(const std::filesystem::path& path, const std::string& text) {
        writeFile(path, text);
        // `replace` sets exactly 0755, so the script is executable whatever the umask left.
        std::filesystem::permissions(path, std::filesystem::perms(0755),
                                     std::filesystem::perm_options::replace);
    }

    CLISessionConfig addSession(const std::string& shell = "/bin/zsh", std::string folder = {}) {
        // An empty folder falls back to the fixture's home.
        CLISessionConfig session{Uuid::random(), "Test", folder.empty() ? home.string() : folder, shell,
                                 std::nullopt};
        store->update(false, [&](AppConfig& config) { config.cliSessions.push_back(session); });
        return session;
    }

    // Waits for the session's shell and returns its pid.
    pid_t waitForCreated(const Uuid& id) {
        // Stays 0 if the wait times out, which is why callers assert the result is positive.
        pid_t pid = 0;
        waitFor([&] {
            for (auto& event : bridge->events("created")) {
                // All "created" events are scanned on each poll and the last match wins, so a
                // restarted session yields its newest pid.
                if (event.sessionId == id.string()) pid = event.created->pid;
            }
            return pid != 0;
        });
        return pid;
    }

    void type(const Uuid& id, const std::string& text) {
        service->sendInput(id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    bool waitForOutput(const Uuid& id, const std::string& text) {
        return waitFor([&] { return bridge->outputContains(id.string(), text); });
    }

    // The most live sessions; a fixture that tests the bound lowers it before SetUp.
    std::size_t sessionBound = TerminalCoordinator::defaultMaxSessions;
    // Input queued for all sessions together; lowered the same way.
    std::size_t inputBoundAllSessions = TerminalCoordinator::defaultInputLimitAllSessions;
    TempDir root;
    std::filesystem::path home;
    std::filesystem::path fakeBin;
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<CodexShimInstaller> installer;
    std::shared_ptr<TerminalLogger> logger;
    std::shared_ptr<TerminalDebugDumpStore> dumps;
    std::shared_ptr<TerminalCoordinator> coordinator;
    std::shared_ptr<TerminalService> service;
    std::shared_ptr<RecordingTerminalBridge> bridge = std::make_shared<RecordingTerminalBridge>();
};

}  // namespace pelko::test
