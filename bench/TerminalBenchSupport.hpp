#pragma once
// What the terminal benchmarks share: the configuration store, the pseudo-terminal driver and a terminal
// service reporting to the benchmark's bridge, wired as the app wires them with the "terminal.v2"
// feature on and no sessions configured. Header-only, since CMake makes a program of every bench/*.cpp.
#include <filesystem>
#include <memory>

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

namespace pelko::bench {

struct TerminalServices {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<PTYDriver> driver;
    std::shared_ptr<TerminalService> service;
};

// Data under `folder`/data, logs and dumps under `folder`/cache.
inline TerminalServices startTerminalServices(const std::filesystem::path& folder,
                                              const std::shared_ptr<TerminalBridging>& bridge) {
    const std::filesystem::path cache = folder / "cache";
    TerminalServices services;
    services.store = std::make_shared<ConfigStore>(folder / "data");
    services.store->update(false, [](AppConfig& config) {
        config.projects.clear();
        config.activeProjectID.reset();
        config.cliSessions.clear();
        config.enabledFeatures = {AppConfig::Feature::terminalV2};
    });
    services.driver = std::make_shared<PTYDriver>();
    auto coordinator = std::make_shared<TerminalCoordinator>(
        services.driver, std::make_shared<TerminalLogger>(cache / "pelko-terminal.log"),
        std::make_shared<TerminalDebugDumpStore>(cache / "terminal-dumps"));
    services.service = TerminalService::create(
        services.store, coordinator, nullptr,
        std::make_shared<TerminalInputModeSwitcher>(std::make_shared<TextInputSourceNullBackend>()));
    services.service->attach(bridge);
    MainQueue::shared().drain();
    return services;
}

}  // namespace pelko::bench
