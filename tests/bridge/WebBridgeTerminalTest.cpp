// Terminal requests from the page, through the bridge, into a real terminal service with real
// pseudo-terminals and zsh.
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/BridgeTestSupport.hpp"
#include "config/ConfigStore.hpp"
#include "config/PreviewTabsPersistenceService.hpp"
#include "config/ProjectTab.hpp"
#include "platform/Base64.hpp"
#include "platform/TextInputSourceNullBackend.hpp"
#include "support/TestSupport.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalCoordinator.hpp"
#include "terminal/TerminalDebugDumpStore.hpp"
#include "terminal/TerminalInputModeSwitcher.hpp"
#include "terminal/TerminalLogger.hpp"
#include "terminal/TerminalService.hpp"

namespace pelko::test {
namespace {

class WebBridgeTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        // The store lives under dir/data, so the config.json that the long-title test measures is
        // this store's file.
        store = std::make_shared<ConfigStore>(dir / "data");
        std::filesystem::create_directories(dir / "home");
        // Clearing the features leaves the terminal off, and the first tests rely on that.
        // Clearing the projects and sessions means that session lists only ever hold what a test
        // creates.
        store->update(false, [](AppConfig& config) {
            config.projects.clear();
            config.activeProjectID.reset();
            config.cliSessions.clear();
            config.enabledFeatures.clear();
        });
        // The coordinator drives real pseudo-terminals, and its log and dumps go under dir/cache
        // inside the temporary directory.
        coordinator = std::make_shared<TerminalCoordinator>(
            std::make_shared<PTYDriver>(),
            std::make_shared<TerminalLogger>(dir / "cache" / "pelko-terminal.log"),
            std::make_shared<TerminalDebugDumpStore>(dir / "cache" / "terminal-dumps"));
        // The input mode switcher is given a TextInputSourceNullBackend, so focusing a terminal
        // goes through the switcher without a real input source.
        service = TerminalService::create(
            store, coordinator, nullptr,
            std::make_shared<TerminalInputModeSwitcher>(std::make_shared<TextInputSourceNullBackend>()));
        // Only the terminal service and the store are configured here; the reload test configures
        // again with git and preview-tab services as well.
        loaded.bridge->configure({.terminalService = service, .configStore = store});
        // Draining runs the work that configure queued, so its events are in the scripts before a
        // test clears or reads them.
        MainQueue::shared().drain();
    }

    void TearDown() override {
        // terminateAll runs while the service and coordinator are still held. The last drain then
        // runs whatever they queued on the main queue.
        coordinator->terminateAll();
        service.reset();
        coordinator.reset();
        MainQueue::shared().drain();
    }

    void enableTerminal() {
        // Only terminalV2 is enabled, which replaces the list that SetUp cleared.
        store->update(false,
                      [](AppConfig& config) { config.enabledFeatures = {AppConfig::Feature::terminalV2}; });
        // The drain lets the config change reach the bridge, and clearing the scripts drops the
        // events that change produced, so assertions see only what follows.
        MainQueue::shared().drain();
        loaded.webView->scripts.clear();
    }

    // The bridge handles the body at once; anything queued on the main queue still needs a drain.
    void send(const Json& body) { loaded.bridge->handle(body); }

    TempDir dir;
    LoadedBridge loaded;
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<TerminalCoordinator> coordinator;
    std::shared_ptr<TerminalService> service;
    // A fresh random id that names no stored session unless a test stores one under it.
    std::string session = Uuid::random().string();
};

TEST_F(WebBridgeTerminal, InputWithTheFeatureOffGivesTheNoticeUnlessItsBase64IsInvalid) {
    loaded.webView->scripts.clear();
    // With encoding base64, "not base64!" and "aGk=\n" (note the trailing newline) are both
    // refused, and neither puts any script at all into the page.
    send(
        message("terminal/input", {{"sessionId", session}, {"data", "not base64!"}, {"encoding", "base64"}}));
    send(message("terminal/input", {{"sessionId", session}, {"data", "aGk=\n"}, {"encoding", "base64"}}));
    EXPECT_TRUE(loaded.webView->scripts.empty());

    // Without an encoding field the same text is taken as raw data, so the disabled feature
    // answers with an "unavailable" status for that session.
    send(message("cli/input", {{"sessionId", session}, {"data", "not base64!"}}));
    auto statuses = loaded.webView->eventsOfType("terminal/status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["status"], "unavailable");
    EXPECT_EQ(statuses[0]["sessionId"], session);

    std::string other = Uuid::random().string();
    // A second session, with encoding spelled BASE64 and data "x", also gets the notice, which
    // raises the status count to 2.
    send(message("terminal/input", {{"sessionId", other}, {"data", "x"}, {"encoding", "BASE64"}}));
    EXPECT_EQ(loaded.webView->eventsOfType("terminal/status").size(), 2u);
}

TEST_F(WebBridgeTerminal, MessagesWithoutAValidSessionAreDroppedButCreateNeedsNone) {
    loaded.webView->scripts.clear();
    for (const char* type :
         {"terminal/input", "terminal/close", "terminal/resize", "terminal/signal", "terminal/focus"}) {
        // Each of the five types is tried once with the unparseable id "nope" and once with no
        // fields at all, and all ten are expected to leave no trace.
        send(message(type, {{"sessionId", "nope"},
                            {"data", "x"},
                            {"cols", 80},
                            {"rows", 24},
                            {"signal", "SIGINT"},
                            {"focused", true}}));
        send(message(type));
    }
    MainQueue::shared().drain();
    EXPECT_TRUE(loaded.webView->scripts.empty());
    // A focus message for "nope" must not make any session the input target.
    EXPECT_FALSE(service->activeInputSessionID());

    // Create needs no session id. The cli form with no fields is named "CLI #1", and a projectId
    // that is not a UUID is dropped rather than refused.
    send(message("cli/create"));
    send(message("terminal/create", {{"title", "Named"}, {"projectId", "not-a-uuid"}}));
    auto sessions = store->config().cliSessions;
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].title, "CLI #1");
    EXPECT_FALSE(sessions[0].projectId);
    EXPECT_EQ(sessions[1].title, "Named");
    EXPECT_FALSE(sessions[1].projectId);

    // Both close forms reach the service.
    send(message("cli/close", {{"sessionId", sessions[0].id.string()}}));
    // Both close messages remove their sessions from the config before any drain, so the removal
    // happens inside handle.
    send(message("terminal/close", {{"sessionId", sessions[1].id.string()}}));
    EXPECT_TRUE(store->config().cliSessions.empty());
}

// Fault mended: a title was stored as sent, and every snapshot and every later save repeated it.
TEST_F(WebBridgeTerminal, ALongTitleIsStoredCutBetweenCharacters) {
    std::string wide;
    while (wide.size() < 1024 * 1024) wide += "\u8a9e";  // three bytes each
    // A title of exactly maxTitleBytes bytes must come back unchanged.
    const std::string fits(CLISessionConfig::maxTitleBytes, 't');
    send(message("terminal/create", {{"title", wide}}));
    send(message("cli/create", {{"title", fits}}));
    auto sessions = store->config().cliSessions;
    ASSERT_EQ(sessions.size(), 2u);
    // 1023 is 341 three-byte characters, so the cut splits no character. The three-byte ellipsis
    // is then appended.
    EXPECT_EQ(sessions[0].title, wide.substr(0, 1023) + "\u2026");
    EXPECT_EQ(sessions[1].title, fits);
    // The saved file stays under 8 KiB, which shows the megabyte title never reached it.
    EXPECT_LT(std::filesystem::file_size(dir / "data" / "config.json"), 8u * 1024);
}

TEST_F(WebBridgeTerminal, FocusHasNoCliFormAndNeedsABoolean) {
    // No cli/focus form exists, so this message is ignored, and the string "yes" is not taken as a
    // boolean.
    send(message("cli/focus", {{"sessionId", session}, {"focused", true}}));
    send(message("terminal/focus", {{"sessionId", session}, {"focused", "yes"}}));
    EXPECT_FALSE(service->activeInputSessionID());
    send(message("terminal/focus", {{"sessionId", session}, {"focused", true}}));
    // A focus of true makes this session the input target even though no such session is stored,
    // and false clears the target again.
    EXPECT_EQ(service->activeInputSessionID(), Uuid::parse(session));
    send(message("terminal/focus", {{"sessionId", session}, {"focused", false}}));
    EXPECT_FALSE(service->activeInputSessionID());
}

TEST_F(WebBridgeTerminal, ResizeCutsFractionsAndRefusesSizesBelowOneOrOutOfRange) {
    store->update(false, [&](AppConfig& config) {
        // The session is stored before the feature is enabled, so resizes name a known session.
        config.cliSessions.push_back({*Uuid::parse(session), "Shell", dir.path().string(), "/bin/zsh", {}});
    });
    enableTerminal();
    for (const Json& cols :
         {Json(0), Json(-3), Json("80"), Json(1e300), Json(-1e300), Json(0.9), Json(nullptr)}) {
        send(message("terminal/resize", {{"sessionId", session}, {"cols", cols}, {"rows", 24}}));
        send(message("cli/resize", {{"sessionId", session}, {"cols", 24}, {"rows", cols}}));
    }
    // A missing cols field is refused like a bad one.
    send(message("terminal/resize", {{"sessionId", session}, {"rows", 24}}));
    EXPECT_TRUE(loaded.webView->eventsOfType("terminal/resize").empty());

    // The cli form is accepted for resize, and 80.5 becomes 80.
    send(message("cli/resize", {{"sessionId", session}, {"cols", 80.5}, {"rows", 24}}));
    auto resized = loaded.webView->eventsOfType("terminal/resize");
    ASSERT_EQ(resized.size(), 1u);
    // The echoed event carries exactly sessionId, cols and rows in that order.
    EXPECT_EQ(resized[0].dump(), R"({"sessionId":")" + session + R"(","cols":80,"rows":24})");
}

TEST_F(WebBridgeTerminal, APageCreatedSessionRunsTheShellAndEchoesTypedInput) {
    enableTerminal();
    send(message("terminal/create", {{"title", "Shell"}}));
    // Creation starts a real zsh, so the test waits up to 20 seconds for the page to be told.
    ASSERT_TRUE(MainQueue::shared().drainUntil(
        [&] { return !loaded.webView->eventsOfType("terminal/created").empty(); }, std::chrono::seconds(20)));
    std::string id = loaded.webView->eventsOfType("terminal/created")[0]["sessionId"];
    // The echoed command line still shows "$((40+2))". Only the shell's own output contains
    // "pelko-42", so finding it proves the shell ran the command.
    std::string command = "echo pelko-$((40+2))\n";
    send(
        message("cli/input", {{"sessionId", id}, {"data", base64::encode(command)}, {"encoding", "base64"}}));
    // Each poll decodes and joins every output chunk again, because the answer may be split across
    // chunks; chunks that fail to decode are skipped.
    auto sawAnswer = [&] {
        std::string output;
        for (const auto& event : loaded.webView->eventsOfType("terminal/output")) {
            auto bytes = base64::decode(event["chunk"].get<std::string>());
            if (bytes) output.append(bytes->begin(), bytes->end());
        }
        return output.find("pelko-42") != std::string::npos;
    };
    EXPECT_TRUE(MainQueue::shared().drainUntil(sawAnswer, std::chrono::seconds(20)));
    send(message("terminal/signal", {{"sessionId", id}, {"signal", "sigint"}}));
    send(message("terminal/close", {{"sessionId", id}}));
    // Closing removes the session from the config at once, even with the shell still running.
    EXPECT_TRUE(store->config().cliSessions.empty());
}

// Fault mended: a page loaded anew (its web content process ended) was sent only the configuration,
// whose sessions say "pending", so its terminals looked as if they had never started; and the terminal
// the old page had focused kept taking the window's keys from the new one.
TEST_F(WebBridgeTerminal, APageLoadedAnewGetsTheProjectItShowsAndTheSessionsAsTheyRun) {
    ProjectMetadata project{Uuid::random(), "Shown", (dir / "home").string(), std::nullopt, {}};
    store->update(false, [&](AppConfig& config) {
        config.projects = {project};
        config.activeProjectID = project.id;
    });
    auto git = std::make_shared<FakeGitService>();
    auto previewTabs = std::make_shared<PreviewTabsPersistenceService>(dir / "data");
    // Configuring again with git and preview-tab services makes them part of what a reloaded page
    // is sent.
    loaded.bridge->configure({.terminalService = service,
                              .gitService = git,
                              .configStore = store,
                              .previewTabsService = previewTabs});
    // The config snapshot and the activated project are what the bridge is expected to send again
    // after the reload.
    loaded.bridge->updateConfigSnapshot(store->config());
    loaded.bridge->notifyProjectActivated(
        {project.id, project.name, project.rootPath, ProjectTab::Status::running});
    enableTerminal();
    send(message("terminal/create", {{"title", "Shell"}, {"projectId", project.id.string()}}));
    const auto ready = [&] {
        for (const auto& status : loaded.webView->eventsOfType("terminal/status"))
            if (status["status"] == "ready") return true;
        return false;
    };
    // Waiting for "ready" means the shell is running and has a pid to compare later.
    ASSERT_TRUE(MainQueue::shared().drainUntil(ready, std::chrono::seconds(20)));
    const auto created = loaded.webView->eventsOfType("terminal/created");
    ASSERT_EQ(created.size(), 1u);
    send(message("terminal/focus", {{"sessionId", created[0]["sessionId"]}, {"focused", true}}));
    ASSERT_TRUE(service->activeInputSessionID());
    // Draining and then clearing the scripts and git calls leaves only what the reload produces to
    // be checked.
    MainQueue::shared().drain();
    loaded.webView->scripts.clear();
    git->calls.clear();

    // The web content process ending must also clear the focused terminal as the input target.
    loaded.bridge->notifyWebContentProcessDidTerminate();
    // The new page's keys are its own until one of its terminals takes the focus.
    EXPECT_FALSE(service->activeInputSessionID());
    // An event sent before the new page finishes loading is held, and it is expected after the
    // replayed state.
    loaded.bridge->dispatchEvent("held", Json::object());
    loaded.bridge->notifyWebViewDidFinishNavigation();
    // The shell's own output may come at any time; it is left out.
    const auto types = [&] {
        auto all = loaded.webView->types();
        std::erase_if(all, [](const std::string& type) {
            return type.starts_with("terminal/o") || type == "terminal/activity";
        });
        return all;
    };
    // The wait is for the six expected types, whatever the shell prints meanwhile.
    ASSERT_TRUE(MainQueue::shared().drainUntil([&] { return types().size() >= 6; }));
    // The state as the old page went away comes first, then what happened since.
    EXPECT_EQ(types(), (std::vector<std::string>{"app/config", "github/oauth/status", "project/activate",
                                                 "previewTab:hydrate", "terminal/snapshot", "held"}));
    EXPECT_EQ(loaded.webView->eventsOfType("project/activate")[0]["id"], project.id.string());
    // The snapshot gives the session as ready with the pid from the original creation, so the page
    // sees the running shell.
    const auto sessions = loaded.webView->eventsOfType("terminal/snapshot")[0]["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], created[0]["sessionId"]);
    EXPECT_EQ(sessions[0]["status"], "ready");
    EXPECT_EQ(sessions[0]["pid"], created[0]["pid"]);
    // The reload asks git to refresh the shown project's status once and nothing else.
    EXPECT_EQ(git->calls, (std::vector<std::string>{"refreshStatus " + project.id.string()}));
    // Nothing was started again.
    MainQueue::shared().drain();
    EXPECT_TRUE(loaded.webView->eventsOfType("terminal/created").empty());
}

}  // namespace
}  // namespace pelko::test
