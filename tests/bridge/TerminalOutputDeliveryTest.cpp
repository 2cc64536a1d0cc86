#include <gtest/gtest.h>

#include <thread>

#include "bridge/BridgeTestSupport.hpp"
#include "config/AppConfig.hpp"
#include "platform/Base64.hpp"
#include "platform/XdgFolders.hpp"
#include "support/TestSupport.hpp"

namespace pelko {
namespace {

std::vector<std::uint8_t> chunk(const std::string& text) {
    return {text.begin(), text.end()};
}

// Terminal output counts as delivered only once the page has run its script: not when it is held
// during a load, not when it is handed to the web view. A page request meanwhile is answered at once,
// ahead of the output still running.
TEST(TerminalOutputDeliveryTest, OutputIsAcknowledgedWhenThePageHasRunItAndRequestsDoNotWaitBehindIt) {
    auto bridge = WebBridge::create();
    auto page = std::make_shared<test::RecordingWebView>();
    page->holdNotifications = true;
    bridge->attachWebView(page);
    bridge->updateConfigSnapshot(AppConfig::builtInDefault(XdgFolders::process().home.string()));
    std::vector<int> delivered;
    const std::string id = Uuid::random().string();
    std::thread reader([&] {
        bridge->deliverTerminalOutput(id, chunk("one"), [&] { delivered.push_back(1); });
        bridge->deliverTerminalOutput(id, chunk("two"), [&] { delivered.push_back(2); });
    });
    reader.join();
    MainQueue::shared().drain();
    EXPECT_TRUE(delivered.empty());  // held while the page loads
    EXPECT_TRUE(page->types().empty());

    bridge->notifyWebViewDidFinishNavigation();
    ASSERT_EQ(page->types(), (std::vector<std::string>{"app/config", "github/oauth/status", "terminal/output",
                                                       "terminal/output"}));
    EXPECT_TRUE(delivered.empty());  // handed to the page, not yet run
    bridge->handle(test::message("app/config/request"));
    EXPECT_EQ(page->types()[4], "app/config");
    page->runOne();
    EXPECT_EQ(delivered, (std::vector<int>{1}));
    page->runOne();
    EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
}

// A bridge that goes away holding output, or before its delivery step ran, lets the session go on:
// the output counts as taken.
TEST(TerminalOutputDeliveryTest, OutputOfABridgeThatGoesAwayIsAcknowledged) {
    std::vector<std::string> delivered;
    {
        auto bridge = WebBridge::create();
        bridge->deliverTerminalOutput(Uuid::random().string(), chunk("held"),
                                      [&] { delivered.push_back("held"); });
        MainQueue::shared().drain();
        bridge->deliverTerminalOutput(Uuid::random().string(), chunk("queued"),
                                      [&] { delivered.push_back("queued"); });
        EXPECT_TRUE(delivered.empty());
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"held"}));
    MainQueue::shared().drain();
    EXPECT_EQ(delivered, (std::vector<std::string>{"held", "queued"}));
}

std::vector<std::string> chunks(const test::RecordingWebView& page) {
    std::vector<std::string> texts;
    for (const auto& payload : page.eventsOfType("terminal/output")) {
        auto bytes = base64::decode(payload["chunk"].get<std::string>());
        texts.emplace_back(bytes->begin(), bytes->end());
    }
    return texts;
}

// A loaded page that holds the completions of the scripts it is given (see RecordingWebView), and
// numbered terminal output sent to it: each number goes into `delivered` once acknowledged.
struct OutputToAHeldPage {
    std::vector<int> delivered;
    std::shared_ptr<WebBridge> bridge = WebBridge::create();
    std::shared_ptr<test::RecordingWebView> page = std::make_shared<test::RecordingWebView>();
    const std::string id = Uuid::random().string();

    // With `configured`, the bridge has a configuration to send each page it loads.
    explicit OutputToAHeldPage(bool configured) {
        page->holdNotifications = true;
        bridge->attachWebView(page);
        if (configured)
            bridge->updateConfigSnapshot(AppConfig::builtInDefault(XdgFolders::process().home.string()));
        bridge->notifyWebViewDidFinishNavigation();
    }
    void send(int n, const std::string& text) {
        bridge->deliverTerminalOutput(id, chunk(text), [this, n] { delivered.push_back(n); });
        MainQueue::shared().drain();
    }
};

// Fault mended: from the moment the web content process ended until the new page's load began, the
// dead page still counted as ready, and what it was sent then was lost. From its end on, output waits
// for the page loaded anew, behind the state that page starts from; output the dead page was given
// but never ran goes first (WebKit may say a script never ran before or after it reports the end), and
// each piece is acknowledged once, when the new page has run it.
TEST(TerminalOutputDeliveryTest, OutputTheEndedPageNeverRanReachesThePageLoadedAnewAfterItsState) {
    OutputToAHeldPage output(true);
    auto& [delivered, bridge, page, id] = output;
    const auto send = [&](int n) { output.send(n, "line " + std::to_string(n) + "\n"); };
    for (int n = 1; n <= 3; ++n) send(n);
    ASSERT_EQ(chunks(*page), (std::vector<std::string>{"line 1\n", "line 2\n", "line 3\n"}));
    page->runOne();
    EXPECT_EQ(delivered, (std::vector<int>{1}));
    // The process ends: the page never runs the second, and WebKit says so before it reports the end.
    page->loseOne();
    send(4);
    page->loseOne();
    EXPECT_EQ(delivered, (std::vector<int>{1}));

    bridge->notifyWebContentProcessDidTerminate();
    send(5);
    bridge->dispatchEvent("after", Json::object());
    page->loseOne();  // the third, said after the end
    EXPECT_EQ(delivered, (std::vector<int>{1}));
    EXPECT_EQ(chunks(*page).size(), 4u);

    page->scripts.clear();
    page->holdNotifications = false;
    bridge->notifyWebViewDidCommitNavigation();
    bridge->notifyWebViewDidFinishNavigation();
    EXPECT_EQ(page->types(),
              (std::vector<std::string>{"app/config", "github/oauth/status", "terminal/output",
                                        "terminal/output", "terminal/output", "terminal/output", "after"}));
    EXPECT_EQ(chunks(*page), (std::vector<std::string>{"line 2\n", "line 3\n", "line 4\n", "line 5\n"}));
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A script the live page said it never ran (it did not end) is not held for ever: once the page has run
// a later one, it counts as taken, and the session goes on. Past the reload budget no page comes: what
// is owed is taken at once, and so is what is sent later.
TEST(TerminalOutputDeliveryTest, OutputNoPageWillRunCountsAsTaken) {
    OutputToAHeldPage output(false);
    auto& [delivered, bridge, page, id] = output;
    const auto send = [&](int n) { output.send(n, std::to_string(n)); };
    send(1);
    send(2);
    send(3);
    page->loseOne();
    EXPECT_TRUE(delivered.empty());
    page->runOne();
    EXPECT_EQ(delivered, (std::vector<int>{1, 2}));

    bridge->notifyWebContentProcessDidTerminate(false);
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3}));
    send(4);
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4}));
    page->loseOne();
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(chunks(*page).size(), 3u);
}

// Output a page was given and had not run when the bridge went away is acknowledged then, once.
TEST(TerminalOutputDeliveryTest, OutputStillRunningWhenTheBridgeGoesAwayIsAcknowledgedOnce) {
    auto page = std::make_shared<test::RecordingWebView>();
    page->holdNotifications = true;
    std::vector<int> delivered;
    {
        auto bridge = WebBridge::create();
        bridge->attachWebView(page);
        bridge->notifyWebViewDidFinishNavigation();
        bridge->deliverTerminalOutput(Uuid::random().string(), chunk("x"), [&] { delivered.push_back(1); });
        MainQueue::shared().drain();
        ASSERT_EQ(page->running.size(), 1u);
        EXPECT_TRUE(delivered.empty());
    }
    EXPECT_EQ(delivered, (std::vector<int>{1}));
    page->runOne();
    EXPECT_EQ(delivered, (std::vector<int>{1}));
}

}  // namespace
}  // namespace pelko
