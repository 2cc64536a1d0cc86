// Preview-tab messages and the preview tabs sent on activation, with a real store and database.
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/BridgeTestSupport.hpp"
#include "config/ConfigStore.hpp"
#include "config/PreviewTabsPersistenceService.hpp"
#include "platform/SystemLogger.hpp"
#include "support/TestSupport.hpp"

namespace pelko::test {
namespace {

// Lower-cases byte by byte, casting to unsigned char first so bytes above 0x7F are valid input to
// std::tolower; the tests use it to send a project id whose case differs from what Uuid::string()
// gives.
std::string lowerCased(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Two tabs, with t2 active, and the version spliced into the text, so a test can persist one
// version and expect another back (4 is sent, 1 returns).
Json snapshotJson(int version = 1) {
    return Json::parse(R"({"activeTabId":"t2","tabs":[
        {"id":"t1","path":"README.md","title":"README","isDirty":false,"viewMode":"rendered","lastOpenedAt":1},
        {"id":"t2","path":"src/main.c","title":"main.c","isDirty":true,"viewMode":"source","lastOpenedAt":2}
    ],"version":)" + std::to_string(version) +
                       "}");
}

// Runs a real ConfigStore and PreviewTabsPersistenceService, both rooted at dir/"data", over a
// project folder that holds the two files the sample snapshot names.
class WebBridgePreviewTabs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The files must exist for hydration to send no warning;
        // MissingFilesFollowTheHydrateAsOneWarning deletes them to get one.
        std::filesystem::create_directories(root / "src");
        writeFile(root / "README.md", "r");
        writeFile(root / "src" / "main.c", "m");
        project = ProjectMetadata{Uuid::random(), "Alpha", root.string(), std::nullopt, {}};
        // Registers the project in the store; the bridge ignores persist and dispatch requests for
        // ids the store does not hold.
        store->update(false, [&](AppConfig& config) { config.projects = {project}; });
        loaded.bridge->configure({.configStore = store, .previewTabsService = service});
        // Drops whatever configuring sent, so each test sees only the events it causes.
        loaded.webView->scripts.clear();
    }

    std::vector<LogEntry> logs() const { return capture.entries("app.pelko.webbridge", "previewTabs"); }

    LogCapture capture;
    TempDir dir;
    // Members are built in declaration order, so root must stay after dir, and store and service
    // after it too, since all three are initialised from dir.
    std::filesystem::path root = dir / "alpha";
    ProjectMetadata project;
    LoadedBridge loaded;
    std::shared_ptr<ConfigStore> store = std::make_shared<ConfigStore>(dir / "data");
    std::shared_ptr<PreviewTabsPersistenceService> service =
        std::make_shared<PreviewTabsPersistenceService>(dir / "data");
};

TEST_F(WebBridgePreviewTabs, TabsPersistedUnderALowerCaseIdComeBackAsVersionOne) {
    // The id is sent lower-cased and still matches the stored project, and the snapshot claims
    // version 4.
    loaded.bridge->handle(message("previewTabs/persist", {{"projectId", lowerCased(project.id.string())},
                                                          {"snapshot", snapshotJson(4)}}));
    // An empty log means the persist was accepted; each refusal writes one line.
    EXPECT_TRUE(logs().empty());
    // Both files still exist, so this sends one hydrate event and no warning.
    loaded.bridge->dispatchPreviewTabs(project.id);
    auto hydrated = loaded.webView->eventsOfType("previewTab:hydrate");
    ASSERT_EQ(hydrated.size(), 1u);
    Json expected = snapshotJson(1);
    // The stored version 4 comes back as version 1, while the tabs and the active id are
    // unchanged.
    EXPECT_EQ(hydrated[0]["snapshot"], expected);
    EXPECT_EQ(hydrated[0]["projectId"], project.id.string());
    EXPECT_TRUE(loaded.webView->eventsOfType("previewTab:warning").empty());
}

TEST_F(WebBridgePreviewTabs, MissingFilesFollowTheHydrateAsOneWarning) {
    loaded.bridge->handle(
        message("previewTabs/persist", {{"projectId", project.id.string()}, {"snapshot", snapshotJson()}}));
    // Deleting the whole project folder makes both stored paths missing at once.
    std::filesystem::remove_all(root);
    loaded.bridge->dispatchPreviewTabs(project.id);
    ASSERT_EQ(loaded.webView->types(),
              (std::vector<std::string>{"previewTab:hydrate", "previewTab:warning"}));
    auto events = loaded.webView->events();
    // The hydrate still carries both tabs, missing files included; the warning that follows lists
    // them.
    EXPECT_EQ(events[0]["payload"]["snapshot"]["tabs"].size(), 2u);
    EXPECT_EQ(
        events[1]["payload"].dump(),
        R"({"projectId":")" + project.id.string() +
            R"(","tabs":[{"tabId":"t1","path":"README.md","code":"file_missing","message":"ファイルが見つかりません"},)"
            R"({"tabId":"t2","path":"src/main.c","code":"file_missing","message":"ファイルが見つかりません"}]})");
}

// Four malformed snapshots in turn: a string and a null log the same invalid-payload line; an
// array logs a persist failure whose reason follows the colon; an object without a version logs a
// reason that names it.
TEST_F(WebBridgePreviewTabs, BadSnapshotsAreLoggedWithTheIdAsSent) {
    std::string id = lowerCased(project.id.string());
    loaded.bridge->handle(message("previewTabs/persist", {{"projectId", id}, {"snapshot", "tabs"}}));
    loaded.bridge->handle(message("previewTabs/persist", {{"projectId", id}, {"snapshot", nullptr}}));
    loaded.bridge->handle(message("previewTabs/persist", {{"projectId", id}, {"snapshot", Json::array()}}));
    loaded.bridge->handle(
        message("previewTabs/persist", {{"projectId", id}, {"snapshot", {{"tabs", Json::array()}}}}));
    auto entries = logs();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].level, LogLevel::error);
    // The id in each line is the lower-case text as sent, not the project's canonical string.
    EXPECT_EQ(entries[0].message, "previewTabs: invalid snapshot payload for project " + id);
    EXPECT_EQ(entries[1].message, entries[0].message);
    // rfind with position 0 returning 0 checks that the message starts with this prefix.
    EXPECT_EQ(entries[2].message.rfind("previewTabs: failed to persist snapshot for project " + id + ": ", 0),
              0u);
    EXPECT_NE(entries[3].message.find("version"), std::string::npos);
    // Refusals log only; nothing is sent to the page.
    EXPECT_TRUE(loaded.webView->scripts.empty());
}

// Fault mended: snapshots had no bound, and every activation checked each stored tab on disk.
TEST_F(WebBridgePreviewTabs, SnapshotsBeyondTheBoundOfTabsOrBytesAreRefused) {
    // Builds a version-1 snapshot of the given number of tabs, each titled with titleBytes bytes,
    // so the tab count and the byte size can be pushed past their bounds separately.
    auto snapshotOf = [](std::size_t tabs, std::size_t titleBytes) {
        Json list = Json::array();
        for (std::size_t i = 0; i < tabs; ++i)
            list.push_back({{"id", "t" + std::to_string(i)},
                            {"path", "README.md"},
                            {"title", std::string(titleBytes, 't')},
                            {"isDirty", false},
                            {"viewMode", "source"},
                            {"lastOpenedAt", 1}});
        return Json{{"tabs", list}, {"version", 1}};
    };
    const std::string id = project.id.string();
    loaded.bridge->handle(
        message("previewTabs/persist",
                {{"projectId", id}, {"snapshot", snapshotOf(PreviewTabsState::maxTabs + 1, 1)}}));
    // Four tabs stay within the tab bound, but four 300000-byte titles add up to about 1.2 million
    // bytes, which is refused.
    loaded.bridge->handle(
        message("previewTabs/persist", {{"projectId", id}, {"snapshot", snapshotOf(4, 300000)}}));
    auto entries = logs();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries)
        EXPECT_EQ(entry.message, "previewTabs: invalid snapshot payload for project " + id);
    // Neither refused snapshot reached storage.
    EXPECT_TRUE(service->hydrateSnapshot(project).state.tabs.empty());

    // Exactly maxTabs is accepted, so the tab bound is inclusive.
    loaded.bridge->handle(message(
        "previewTabs/persist", {{"projectId", id}, {"snapshot", snapshotOf(PreviewTabsState::maxTabs, 1)}}));
    EXPECT_EQ(logs().size(), 2u);
    EXPECT_EQ(service->hydrateSnapshot(project).state.tabs.size(), PreviewTabsState::maxTabs);
}

// Fault mended: bounding the snapshot encoded it, recursively, and a deep one overflowed the stack.
// Built from text, as the web view parses it: building a deep value by hand would recurse.
TEST_F(WebBridgePreviewTabs, ADeepSnapshotIsRefusedAsInvalidAndNothingIsStored) {
    const std::string id = project.id.string();
    const std::size_t depth = 100000;
    // Runs once with nested arrays and once with nested {"tabs": ...} objects, each nested depth
    // times around a single 0.
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{R"({"tabs":)", "}"}}) {
        std::string text =
            R"({"type":"previewTabs/persist","payload":{"projectId":")" + id + R"(","snapshot":)";
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "0";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        text += "}}";
        // json::parse reads the deep text without building the value by hand; the assertion checks
        // that the parse succeeded before the bridge sees it.
        auto body = json::parse(text);
        ASSERT_TRUE(body);
        // Cleared on each pass, so each shape must write exactly one line.
        capture.clear();
        loaded.bridge->handle(*body);
        auto entries = logs();
        // Streaming open labels a failure with the shape that caused it.
        ASSERT_EQ(entries.size(), 1u) << open;
        EXPECT_EQ(entries[0].level, LogLevel::error);
        EXPECT_EQ(entries[0].message, "previewTabs: invalid snapshot payload for project " + id);
    }
    // No database file was created, so a refusal writes nothing at all.
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "projects.db"));
    EXPECT_TRUE(service->hydrateSnapshot(project).state.tabs.empty());
}

// Fault mended: the whole id was logged, and the log's writer escapes control characters in time
// quadratic in them. Only a short cut of an id that is no UUID is logged.
TEST_F(WebBridgePreviewTabs, ANoticeIdThatIsNoUuidIsLoggedCutShort) {
    // A million NUL bytes as an id. The persist below logs nothing, because a persist whose id is
    // no UUID is dropped before its snapshot is read, so only the two notices are expected.
    const std::string nuls(1000000, '\0');
    loaded.bridge->handle(message("previewTabs/cache/write", {{"projectId", nuls}}));
    loaded.bridge->handle(message("previewTabs/limitReached", {{"projectId", "\n" + nuls}}));
    loaded.bridge->handle(message("previewTabs/persist", {{"projectId", nuls}, {"snapshot", "x"}}));
    auto entries = logs();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_LT(entry.message.size(), 1024u);
        EXPECT_EQ(entry.message.find('\0'), std::string::npos);
        EXPECT_EQ(entry.message.find('\n'), std::string::npos);
        // A cut id ends with a note of its full length in bytes, so the log still shows how long
        // the id was.
        EXPECT_NE(entry.message.find(" bytes in all)"), std::string::npos) << entry.message;
    }
    EXPECT_EQ(entries[0].message.rfind("previewTabs: session cache write for project \\u0000", 0), 0u);
    EXPECT_EQ(entries[1].message.rfind("previewTabs: limit reached for project \\n\\u0000", 0), 0u);

    // Nor does the failure to persist quote more than a short cut of the page's text.
    capture.clear();
    Json snapshot = snapshotJson();
    // The project is valid, so the snapshot is read and its view mode of 100000 NUL bytes fails
    // the persist.
    snapshot["tabs"][0]["viewMode"] = std::string(100000, '\0');
    loaded.bridge->handle(
        message("previewTabs/persist", {{"projectId", project.id.string()}, {"snapshot", snapshot}}));
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_LT(logs()[0].message.size(), 1024u);
    // The failure quotes the escaped start of the mode, not all of it.
    EXPECT_NE(logs()[0].message.find("unknown view mode: \\u0000"), std::string::npos);

    // A UUID that is only in lower case is logged whole, as sent, with no length note.
    const std::string lower = lowerCased(project.id.string());
    loaded.bridge->handle(message("previewTabs/limitReached", {{"projectId", lower}}));
    EXPECT_EQ(logs().back().message, "previewTabs: limit reached for project " + lower);
}

TEST_F(WebBridgePreviewTabs, PersistOrHydrateForAnUnknownProjectOrWithoutItsFieldsDoesNothing) {
    // An unknown project with a bad snapshot logs nothing, so the project is looked up before the
    // snapshot is checked.
    loaded.bridge->handle(
        message("previewTabs/persist", {{"projectId", Uuid::random().string()}, {"snapshot", "x"}}));
    // An id that is no UUID is dropped even with a valid snapshot, as are a missing snapshot and a
    // message with no payload.
    loaded.bridge->handle(
        message("previewTabs/persist", {{"projectId", "nope"}, {"snapshot", snapshotJson()}}));
    loaded.bridge->handle(message("previewTabs/persist", {{"projectId", project.id.string()}}));
    loaded.bridge->handle(message("previewTabs/persist"));
    EXPECT_TRUE(logs().empty());
    loaded.bridge->dispatchPreviewTabs(Uuid::random());
    EXPECT_TRUE(loaded.webView->scripts.empty());  // nothing is sent for an unknown project
    loaded.bridge->dispatchPreviewTabs(project.id);
    // The known project hydrates with an empty tab list, because none of the persists above stored
    // anything.
    EXPECT_EQ(loaded.webView->eventsOfType("previewTab:hydrate")[0]["snapshot"]["tabs"].size(), 0u);
}

TEST_F(WebBridgePreviewTabs, NoticesAreLoggedOnceForAnyTextId) {
    // A numeric id and a message with no payload are dropped without a log line; any text id, UUID
    // or not, gives one notice-level line.
    loaded.bridge->handle(message("previewTabs/limitReached", {{"projectId", 42}}));
    loaded.bridge->handle(message("previewTabs/limitReached", {{"projectId", "not-a-uuid"}}));
    loaded.bridge->handle(message("previewTabs/cache/write", {{"projectId", "P"}}));
    loaded.bridge->handle(message("previewTabs/cache/write"));
    auto entries = logs();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, LogLevel::notice);
    EXPECT_EQ(entries[0].message, "previewTabs: limit reached for project not-a-uuid");
    EXPECT_EQ(entries[1].message, "previewTabs: session cache write for project P");
}

}  // namespace
}  // namespace pelko::test
