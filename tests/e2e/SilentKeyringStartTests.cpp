// The start of the real application, with GitHub sign-in configured, while the Secret Service owns its
// name on the session bus and never answers (a hung daemon, or one that holds calls until its user
// unlocks it).
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "e2e/PelkoWindowFixture.hpp"
#include "github/SystemKeychainStore.hpp"
#include "platform/Date.hpp"
#include "support/SilentSecretService.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;

class SilentKeyringWindowTest : public test::PelkoWindowTest {
  protected:
    // When the page's first line with `prefix` was written, in milliseconds since 1970; 0 when none.
    std::int64_t loggedAt(const std::string& prefix) const {
        std::smatch match;
        const std::string log = test::readFile(logFile());
        if (!std::regex_search(log, match, std::regex(R"(\[([^\]]+)\] \[e2e\] \[info\] )" + prefix)))
            return 0;
        auto date = Date::parseIso(match[1].str());
        return date ? date->milliseconds() : 0;
    }
};

// Fault mended: with sign-in configured, the stored token was read on the main thread before any
// window existed, and that read waited out the keyring's bound: the page loaded after 5 s. Now the page
// loads before the keyring is given up on, and the sign-in status follows: signed out, as the keyring
// did not answer.
TEST_F(SilentKeyringWindowTest, WithSignInConfiguredThePageLoadsWithoutWaitingForTheKeyring) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon could not start";
    test::SilentSecretService silent(bus.address);
    ASSERT_TRUE(silent.owned) << "could not own the Secret Service's name on the private bus";
    writeTestPage(R"(
  log('page-start');
  window.__pelko__ = {
    dispatch: function (event) {
      if (event.type === 'github/oauth/status') log('status ' + event.payload.status);
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
)");
    auto pelko = start(signInOnBus(bus.address));
    ASSERT_TRUE(test::waitFor([&] { return loggedAt("page-start") != 0; }, 120s))
        << output() << test::readFile(logFile());
    const std::int64_t loaded = loggedAt("page-start") - pelko->startedAt;
    RecordProperty("page_load_ms", std::to_string(loaded));
    // Before the keyring's bound, which the read on the main thread always waited out in full.
    EXPECT_LT(loaded, SystemKeychainStore::defaultTimeout.count()) << "the page waited for the keyring";

    ASSERT_TRUE(test::waitFor([&] { return hasMessage("status "); }, 120s))
        << output() << test::readFile(logFile());
    for (const auto& message : pageMessages()) {
        if (message.starts_with("status ")) {
            EXPECT_EQ(message, "status disconnected");
        }
    }
    EXPECT_GE(loggedAt("status "), loggedAt("page-start"));
    EXPECT_GT(silent.callsHeld(), 0) << "the keyring was never asked";

    pelko->signal(SIGTERM);
    auto status = pelko->waitForExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    expectReturnedCleanly(*status);
}

}  // namespace
}  // namespace pelko
