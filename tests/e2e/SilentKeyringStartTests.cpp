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
    // When the page's `nth` line with `prefix` was written, in milliseconds since 1970; 0 when none.
    std::int64_t loggedAt(const std::string& prefix, int nth = 1) const {
        const std::string log = test::readFile(logFile());
        const std::regex line(R"(\[([^\]]+)\] \[e2e\] \[info\] )" + prefix);
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
            if (--nth > 0) continue;
            auto date = Date::parseIso((*it)[1].str());
            return date ? date->milliseconds() : 0;
        }
        return 0;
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

    // A page that waits for the keyring loads after its whole bound. Past the bound, a start without
    // sign-in configured on the same bus tells a page that waited from a machine too loaded to load
    // one sooner.
    const std::int64_t bound = SystemKeychainStore::defaultTimeout.count();
    if (loaded < bound) return;
    auto plain = start({withoutLeakReports(), {"DBUS_SESSION_BUS_ADDRESS", bus.address}}, {}, "plain.txt");
    ASSERT_TRUE(test::waitFor([&] { return loggedAt("page-start", 2) != 0; }, 120s))
        << test::readFile(logFile());
    const std::int64_t plainLoaded = loggedAt("page-start", 2) - plain->startedAt;
    plain->signal(SIGTERM);
    ASSERT_TRUE(plain->waitForExit(15s).has_value()) << "still running after SIGTERM";
    // A wait for the keyring costs its whole bound; a loaded machine's two starts differ by seconds.
    if (loaded - plainLoaded < bound * 4 / 5) {
        GTEST_SKIP() << "the page loaded after " << loaded << " ms with sign-in configured and " << plainLoaded
                     << " ms without: the machine is too loaded to tell";
    }
    ADD_FAILURE() << "the page waited for the keyring: it loaded after " << loaded
                  << " ms with sign-in configured, " << plainLoaded << " ms without";
}

}  // namespace
}  // namespace pelko
