// The IBus backend against a real IBus daemon of the test's own.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "e2e/IBusDaemon.hpp"
#include "platform/TextInputSourceIBusBackend.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> identifiers(const std::optional<std::vector<TextInputSource>>& sources) {
    std::vector<std::string> names;
    for (const auto& source : sources.value_or(std::vector<TextInputSource>{}))
        names.push_back(source.identifier);
    return names;
}

// Runs the main context (where IBus's connection watches its daemon) until `condition` holds.
bool runUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The enabled sources are the preloaded engines in their order, without those not installed; a daemon
// that starts after the backend is found, and one that ends leaves no sources.
TEST(TextInputSourceIBusBackendTest, FollowsTheDaemonAndItsPreloadedEngines) {
    if (!test::IBusDaemon::installed()) GTEST_SKIP() << "needs IBus";
    test::TempDir dir;
    // This process finds the daemon as an application of the same desktop would; IBus reads where
    // once, so nothing else in this process may have asked.
    for (const auto& [name, value] : test::IBusDaemon::environment(dir.path(), ":pelko-backend-test"))
        setenv(name.c_str(), value.c_str(), 1);
    unsetenv("IBUS_ADDRESS");
    // The settings are read where the daemon reads them (written before either starts).
    test::IBusDaemon::writeSettings(dir.path(), "['anthy', 'not:installed', 'xkb:jp::jpn']");

    auto backend = TextInputSourceIBusBackend::create();
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->enabledKeyboardInputSources());
    EXPECT_FALSE(backend->currentKeyboardInputSource());

    auto daemon = std::make_unique<test::IBusDaemon>(dir.path(), ":pelko-backend-test");
    ASSERT_TRUE(daemon->setEngine("xkb:us::eng"));
    ASSERT_TRUE(runUntil([&] { return backend->currentKeyboardInputSource().has_value(); }));
    EXPECT_EQ(backend->currentKeyboardInputSource()->identifier, "xkb:us::eng");
    const auto enabled = backend->enabledKeyboardInputSources();
    EXPECT_EQ(identifiers(enabled), (std::vector<std::string>{"anthy", "xkb:jp::jpn"}));
    ASSERT_TRUE(backend->inputSourceForLanguage("ja"));
    EXPECT_EQ(backend->inputSourceForLanguage("ja")->identifier, "anthy");
    EXPECT_TRUE(backend->select(enabled->back()));
    EXPECT_EQ(daemon->engine(), "xkb:jp::jpn");

    daemon->stop();
    ASSERT_TRUE(runUntil([&] { return !backend->currentKeyboardInputSource(); }));
    EXPECT_FALSE(backend->enabledKeyboardInputSources());
    EXPECT_FALSE(backend->select(enabled->front()));
}

}  // namespace
}  // namespace pelko
