/*
 * Tests a service that keeps each project's preview-tab snapshot in one JSON database,
 * projects.db, under a storage folder. Snapshots are written by persist and read back by
 * hydrateSnapshot, which also warns about tabs whose files are missing under the project root. The
 * tests cover unreadable or unsupported databases: construction logs them, and the first save
 * keeps each one as a projects.db.corrupt-* copy. They also cover bounds on tab count and encoded
 * size, the path rules of sanitize, and the sweep of leftover temporaries at construction. Every
 * fixture test gets a fresh temporary folder and reads the service's log through LogCapture,
 * filtered by the subsystem and category the logger is given.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>

#include "config/PreviewTabsPersistenceService.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

const std::string subsystem = "app.pelko.preview-tabs";
const std::string category = "persistence";

// The fixed title, isDirty false and lastOpenedAt 1700000000000 are what the round-trip regex
// expects for each tab.
PreviewTabSnapshot tab(std::string id, std::string path,
                       PreviewTabViewMode mode = PreviewTabViewMode::source) {
    return PreviewTabSnapshot{std::move(id), std::move(path), "title", false, mode, 1700000000000};
}

class PreviewTabsTest : public ::testing::Test {
  protected:
    // home is created because the missing-files test places a project under it as "~/proj".
    PreviewTabsTest() { fs::create_directories(home); }

    // Each call builds a new service, and construction alone reads the database and logs about it.
    // Tests that call this several times therefore read the file again each time.
    std::unique_ptr<PreviewTabsPersistenceService> makeService() {
        return std::make_unique<PreviewTabsPersistenceService>(storage, SystemLogger(subsystem, category));
    }

    ProjectMetadata project(const std::string& root) {
        // The id is random on every call, so two projects made here never share a database entry.
        return ProjectMetadata{Uuid::random(), "p", root, {}, {}};
    }

    std::vector<LogEntry> entries(LogLevel level) {
        std::vector<LogEntry> result;
        for (auto& entry : logs.entries(subsystem, category)) {
            if (entry.level == level) result.push_back(entry);
        }
        return result;
    }

    // What the unreadable databases kept beside projects.db hold, in no particular order.
    std::multiset<std::string> keptCopies() {
        std::multiset<std::string> kept;
        // Only files next to projects.db with the corrupt prefix count; other files, such as
        // projects.db.bak, are ignored.
        for (const auto& entry : fs::directory_iterator(storage)) {
            if (entry.path().filename().string().starts_with("projects.db.corrupt-"))
                kept.insert(test::readFile(entry.path()));
        }
        return kept;
    }

    test::TempDir dir;
    fs::path storage = dir / "data";
    fs::path home = XdgFolders::process().home;
    LogCapture logs;
};

TEST_F(PreviewTabsTest, WithoutDatabaseEveryProjectIsEmptyAndNothingIsLogged) {
    auto service = makeService();
    EXPECT_EQ(service->databasePath(), storage / "projects.db");
    // With no file at all, hydration gives an empty version-1 state, no warnings and not a single
    // log entry.
    auto result = service->hydrateSnapshot(project(dir.path().string()));
    EXPECT_FALSE(result.state.activeTabId);
    EXPECT_TRUE(result.state.tabs.empty());
    EXPECT_EQ(result.state.version, 1);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_TRUE(logs.entries().empty());
}

TEST_F(PreviewTabsTest, SavedStateRoundTripsThroughTheFile) {
    fs::path root = dir / "proj";
    test::writeFile(root / "a.md", "a");
    ProjectMetadata p = project(root.string());
    PreviewTabsState state{
        std::string("t2"), {tab("t1", "a.md", PreviewTabViewMode::markdown), tab("t2", "a.md")}, 7};
    // persist returns an empty optional on success, hence ASSERT_FALSE.
    ASSERT_FALSE(makeService()->persist(PreviewTabsState{std::nullopt, {tab("old", "a.md")}, 1}, p));
    ASSERT_FALSE(makeService()->persist(state, p));  // a second save replaces, never duplicates

    std::string text = test::readFile(storage / "projects.db");
    // The regex allows exactly one project entry, an updatedAt in whole UTC seconds ending in Z,
    // and the snapshot's version written as 1.
    std::regex shape(
        R"(\{"version":1,"projects":\[\{"projectId":")" + p.id.string() +
        R"(","updatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","previewTabs":\{"activeTabId":"t2","tabs":\[)"
        R"(\{"id":"t1","path":"a.md","title":"title","isDirty":false,"viewMode":"markdown","lastOpenedAt":1700000000000\},)"
        R"(\{"id":"t2","path":"a.md","title":"title","isDirty":false,"viewMode":"source","lastOpenedAt":1700000000000\}\],"version":1\}\}\]\})");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;

    auto result = makeService()->hydrateSnapshot(p);
    // The state was saved with version 7 but is stored as version 1, so the expected state is
    // changed to match.
    state.version = 1;
    EXPECT_EQ(result.state, state);
    EXPECT_TRUE(result.warnings.empty());
}

TEST_F(PreviewTabsTest, UnsupportedDatabaseVersionIsKeptAsBackupBeforeTheFirstSave) {
    const std::string old = R"({"version":2,"projects":[]})";
    test::writeFile(storage / "projects.db", old);
    auto service = makeService();
    // The unsupported version is reported as a notice at construction, before any call.
    auto notices = entries(LogLevel::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "previewTabs: database version 2 is not supported. Resetting cache.");

    ProjectMetadata p = project(dir.path().string());
    ASSERT_FALSE(service->persist(PreviewTabsState{}, p));
    // The first save keeps the old text as a copy, then writes a version-1 file that holds only
    // the saved project.
    EXPECT_EQ(keptCopies(), std::multiset<std::string>{old});
    auto saved = json::parse(test::readFile(storage / "projects.db"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["version"], 1);
    EXPECT_EQ((*saved)["projects"].size(), 1u);

    // Only the file of the failed load is kept; later saves leave the backup alone.
    ASSERT_FALSE(service->persist(PreviewTabsState{}, project(dir.path().string())));
    EXPECT_EQ(keptCopies(), std::multiset<std::string>{old});
}

TEST_F(PreviewTabsTest, OneBadTabMakesTheWholeDatabaseUnreadableAndIsKept) {
    Uuid good = Uuid::random();
    // The second project's entry does not decode, and that one entry makes the whole file
    // unreadable. The good first project therefore hydrates empty too, and the first save keeps
    // the text unchanged.
    std::string text =
        R"({"version":1,"projects":[{"projectId":")" + good.string() +
        R"(","updatedAt":"2025-01-31T09:30:00Z","previewTabs":{"tabs":[],"version":1}},)"
        R"({"projectId":")" +
        Uuid::random().string() +
        R"(","updatedAt":"2025-01-31T09:30:00+02:00","previewTabs":{"tabs":[{"id":"x","path":"p","title":"t","isDirty":true,"viewMode":"preview","lastOpenedAt":1}],"version":1}}]})";
    test::writeFile(storage / "projects.db", text);
    auto service = makeService();
    ASSERT_EQ(entries(LogLevel::error).size(), 1u);
    EXPECT_TRUE(entries(LogLevel::error)[0].message.starts_with("previewTabs: failed to load database: "));
    EXPECT_TRUE(service->hydrateSnapshot(ProjectMetadata{good, "g", "/", {}, {}}).state.tabs.empty());

    ASSERT_FALSE(service->persist(PreviewTabsState{}, project("/")));
    EXPECT_EQ(keptCopies(), std::multiset<std::string>{text});
}

// Fault mended: every unreadable database was kept under one fixed name, so the next one replaced the
// copy of the first.
TEST_F(PreviewTabsTest, EachUnreadableDatabaseIsKeptUnderANameOfItsOwn) {
    // A projects.db.bak must survive untouched, and it is not counted as a kept copy.
    test::writeFile(storage / "projects.db.bak", "a copy an earlier version kept");
    const std::vector<std::string> broken{"first, not json", R"({"version":9,"projects":[]})", "third"};
    for (const auto& text : broken) {
        test::writeFile(storage / "projects.db", text);
        // Each round uses a new service, so each unreadable text is found at construction and kept
        // at the first save. The three copies end up with three distinct names.
        ASSERT_FALSE(makeService()->persist(PreviewTabsState{}, project("/"))) << text;
        EXPECT_TRUE(json::parse(test::readFile(storage / "projects.db"))) << text;
    }
    EXPECT_EQ(keptCopies(), std::multiset<std::string>(broken.begin(), broken.end()));
    EXPECT_EQ(test::readFile(storage / "projects.db.bak"), "a copy an earlier version kept");
}

// Fault mended: an unreadable database the user removed before the first save made that save and every
// later one fail ("could not keep the unreadable database"), so the tabs were lost at the next start.
TEST_F(PreviewTabsTest, AnUnreadableDatabaseRemovedBeforeTheFirstSaveIsNoFailure) {
    test::writeFile(storage / "projects.db", "not json");
    auto service = makeService();
    // The unreadable file is removed after construction saw it, so there is nothing left to keep
    // when the first save runs.
    fs::remove(storage / "projects.db");
    test::writeFile(dir / "README.md", "# p");
    PreviewTabsState state;
    state.tabs.push_back(tab("a", "README.md"));
    const ProjectMetadata p = project(dir.path().string());
    for (int save = 0; save < 2; ++save) {
        EXPECT_FALSE(service->persist(state, p)) << "save " << save;
        // A fresh service reads back the one tab after each save, so both saves really reached the
        // file.
        EXPECT_EQ(makeService()->hydrateSnapshot(p).state.tabs.size(), 1u) << "save " << save;
    }
    EXPECT_TRUE(keptCopies().empty());
}

TEST_F(PreviewTabsTest, DecodingFailuresWinOverVersionAndDateChecks) {
    // Each text fails to decode: a version-2 file whose entry lacks projectId, fractional seconds,
    // and a snapshot without a version. Each must log one error and no unsupported-version notice,
    // which shows decoding is judged first.
    for (
        const char* text :
        {R"({"version":2,"projects":[{"updatedAt":"2025-01-31T09:30:00Z"}]})",
         R"({"version":1,"projects":[{"projectId":"AAAAAAAA-0000-4000-8000-000000000001","updatedAt":"2025-01-31T09:30:00.5Z","previewTabs":{"tabs":[],"version":1}}]})",
         R"({"version":1,"projects":[{"projectId":"AAAAAAAA-0000-4000-8000-000000000001","updatedAt":"2025-01-31T09:30:00Z","previewTabs":{"tabs":[]}}]})",
         "not json"}) {
        logs.clear();
        test::writeFile(storage / "projects.db", text);
        makeService();
        EXPECT_EQ(entries(LogLevel::error).size(), 1u) << text;
        EXPECT_TRUE(entries(LogLevel::notice).empty()) << text;
    }
}

TEST_F(PreviewTabsTest, StoredStateOfAnotherVersionHydratesEmptyButSurvives) {
    Uuid old = Uuid::random();
    // The snapshot's version is 3. Its viewMode "rendered" and negative lastOpenedAt do not make
    // the file unreadable, since no copy is kept below.
    std::string state =
        R"({"tabs":[{"id":"x","path":"p","title":"t","isDirty":false,"viewMode":"rendered","lastOpenedAt":-5}],"version":3})";
    test::writeFile(storage / "projects.db", R"({"projects":[{"previewTabs":)" + state + R"(,"projectId":")" +
                                                 old.string() +
                                                 R"(","updatedAt":"2025-01-31T09:30:00Z"}],"version":1})");
    auto service = makeService();
    ProjectMetadata p{old, "old", dir.path().string(), {}, {}};
    for (int i = 0; i < 2; ++i) {
        // Each hydration gives the default state without warnings and logs its own notice, two in
        // all.
        auto result = service->hydrateSnapshot(p);
        EXPECT_EQ(result.state, PreviewTabsState{});
        EXPECT_TRUE(result.warnings.empty());
    }
    auto notices = entries(LogLevel::notice);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].message, "previewTabs: snapshot version mismatch for project " + old.string() +
                                      ". Resetting to empty state.");

    // Saving another project keeps the mismatched snapshot's text in the file as it was.
    ASSERT_FALSE(service->persist(PreviewTabsState{}, project("/")));
    EXPECT_TRUE(keptCopies().empty());
    EXPECT_NE(test::readFile(storage / "projects.db").find(state), std::string::npos);
}

TEST_F(PreviewTabsTest, MissingFilesAreWarnedInTabOrderAndNeverProbedOutsideTheRoot) {
    fs::path root = home / "proj";
    test::writeFile(root / "docs" / "readme.md", "# hi");
    fs::create_directories(root / "a");
    test::writeFile(home / "outside.md", "reachable only by climbing out of the root");
    PreviewTabsState state;
    for (const char* path :
         {"docs/readme.md", "/docs/readme.md", "docs//readme.md", "./docs/../docs/readme.md", "..",
          "../proj/docs/readme.md", "", "/", "docs", "a/../../outside.md", "missing.md"}) {
        state.tabs.push_back(tab(std::string("id:") + path, path));
    }
    // The root is given as "~/proj" and resolves under home, since the files created there are
    // found.
    ProjectMetadata p = project("~/proj");
    auto service = makeService();
    ASSERT_FALSE(service->persist(state, p));
    auto result = service->hydrateSnapshot(p);
    // The stored tabs come back exactly as saved, bad paths included; warnings are reported beside
    // them.
    EXPECT_EQ(result.state.tabs, state.tabs);
    std::vector<std::string> warned;
    for (const auto& warning : result.warnings) {
        EXPECT_EQ(warning.tabId, "id:" + warning.path);
        EXPECT_EQ(warning.message, "ファイルが見つかりません");
        // Each warning encodes the same as one built by fileMissing from its own tab id and path.
        EXPECT_EQ(json::encode(warning.toJson()),
                  json::encode(PreviewTabWarning::fileMissing(warning.tabId, warning.path).toJson()));
        warned.push_back(warning.path);
    }
    EXPECT_EQ(warned, (std::vector<std::string>{"..", "../proj/docs/readme.md", "", "/", "docs",
                                                "a/../../outside.md", "missing.md"}));

    fs::remove_all(root);
    // With the root gone, every one of the 11 tabs is warned.
    EXPECT_EQ(service->hydrateSnapshot(p).warnings.size(), state.tabs.size());
}

TEST_F(PreviewTabsTest, FailedWriteIsLoggedReturnedAndKeptInMemory) {
    auto service = makeService();
    fs::remove_all(storage);
    // A file standing where the storage folder should be makes the write fail.
    test::writeFile(storage, "a file where the folder should be");
    ProjectMetadata p = project("/nonexistent");
    PreviewTabsState state{std::nullopt, {tab("t", "x")}, 1};
    auto error = service->persist(state, p);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PreviewTabsPersistenceError::Code::writeFailed);
    ASSERT_EQ(entries(LogLevel::error).size(), 1u);
    EXPECT_TRUE(entries(LogLevel::error)[0].message.starts_with("previewTabs: failed to write database: "));
    // After the failed write, the state is still held in memory and is what hydration returns.
    EXPECT_EQ(service->hydrateSnapshot(p).state, state);
}

TEST(PreviewTabsSanitize, CleansPathsAndRejectsClimbingOut) {
    EXPECT_EQ(PreviewTabsPersistenceService::sanitize("docs/./readme.md"), "docs/readme.md");
    EXPECT_EQ(PreviewTabsPersistenceService::sanitize("//docs///readme.md"), "docs/readme.md");
    EXPECT_EQ(PreviewTabsPersistenceService::sanitize("a/b/../c"), "a/c");
    // Climbing to exactly the start gives an empty path, not a refusal; climbing past it gives no
    // value.
    EXPECT_EQ(PreviewTabsPersistenceService::sanitize("a/.."), "");
    EXPECT_FALSE(PreviewTabsPersistenceService::sanitize("a/../../x"));
    EXPECT_FALSE(PreviewTabsPersistenceService::sanitize("../x"));
    EXPECT_FALSE(PreviewTabsPersistenceService::sanitize(".."));
    // Stricter than before: an absolute path no longer stops at "/", and "~" is no home folder here.
    EXPECT_FALSE(PreviewTabsPersistenceService::sanitize("/../etc/x"));
    EXPECT_FALSE(PreviewTabsPersistenceService::sanitize("~/n.md"));
}

// Fault mended: a database holding a huge snapshot made every activation check each tab on disk.
TEST_F(PreviewTabsTest, SnapshotsBeyondTheBoundAreRefusedAndDroppedWhenLoaded) {
    PreviewTabsState huge;
    // The loop runs from 0 to maxTabs inclusive, which makes maxTabs + 1 tabs, one more than
    // allowed.
    for (std::size_t i = 0; i <= PreviewTabsState::maxTabs; ++i)
        huge.tabs.push_back(tab("t" + std::to_string(i), "x"));
    const ProjectMetadata big = project("/"), small = project("/");
    {
        auto service = makeService();
        auto error = service->persist(huge, big);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, PreviewTabsPersistenceError::Code::tooLarge);
        // A snapshot refused as tooLarge is not kept in memory either, unlike one whose write
        // failed.
        EXPECT_TRUE(service->hydrateSnapshot(big).state.tabs.empty());
    }
    // A database written before the bound existed.
    Json entries = Json::array();
    // The file is built directly from toJson, which bypasses the bound that persist applies.
    for (const auto& [p, state] :
         {std::pair{big, huge}, std::pair{small, PreviewTabsState{std::nullopt, {tab("s", "y")}, 1}}})
        entries.push_back({{"projectId", p.id.string()},
                           {"updatedAt", "2026-01-01T00:00:00Z"},
                           {"previewTabs", state.toJson()}});
    test::writeFile(storage / "projects.db", json::encode(Json{{"version", 1}, {"projects", entries}}));
    auto service = makeService();
    // Loading drops only the oversized snapshot, logging one notice with the tab count and the
    // bound; the small one still hydrates.
    EXPECT_TRUE(service->hydrateSnapshot(big).state.tabs.empty());
    EXPECT_EQ(service->hydrateSnapshot(small).state.tabs.size(), 1u);
    auto notices = this->entries(LogLevel::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "previewTabs: dropped the snapshot of project " + big.id.string() + ": " +
                                      std::to_string(PreviewTabsState::maxTabs + 1) + " tabs, more than " +
                                      std::to_string(PreviewTabsState::maxTabs));
}

TEST_F(PreviewTabsTest, ConstructionSweepsTemporariesOfInterruptedSaves) {
    test::writeFile(storage / ".projects.db.tmp-Ab12Cd", "{");
    // The modification time is set an hour in the past and the access time is left as it was.
    const timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (storage / ".projects.db.tmp-Ab12Cd").c_str(), old, 0), 0);
    auto service = makeService();
    EXPECT_FALSE(fs::exists(storage / ".projects.db.tmp-Ab12Cd"));
}

TEST(PreviewTabsStateJson, ReadsStrictlyAndWritesWithoutAbsentActiveTab) {
    // toJson leaves out activeTabId when it has no value.
    EXPECT_EQ(json::encode(PreviewTabsState{}.toJson()), R"({"tabs":[],"version":1})");
    auto state =
        PreviewTabsState::fromJson(*json::parse(R"({"activeTabId":null,"tabs":[],"version":4,"extra":1})"));
    EXPECT_FALSE(state.activeTabId);
    EXPECT_EQ(state.version, 4);
    for (
        const char* text :
        {R"({"version":1})", R"({"tabs":[]})", R"({"tabs":[],"version":1.5})",
         R"({"tabs":[{"id":"x","path":"p","title":"t","isDirty":false,"viewMode":"source"}],"version":1})",
         R"({"tabs":[{"id":"x","path":"p","title":"t","isDirty":0,"viewMode":"source","lastOpenedAt":1}],"version":1})"}) {
        EXPECT_THROW(PreviewTabsState::fromJson(*json::parse(text)), DecodeError) << text;
    }
}

// The encoded size is measured, not encoded, and stopping at the bound: it must still agree with the
// encoder to the byte, whatever the snapshot holds.
TEST(PreviewTabsStateJson, TheBoundOnEncodedBytesHoldsToTheByte) {
    const std::string invalidUtf8 = "a\xff\xe2\x82 b\xf0\x9f\x98";
    const std::vector<Json> awkward = {
        std::string("ctl \x01\x1f\x7f \b\f\n\r\t \" \\ / \u00e9\u2028\U0001F600"),
        std::string(300, '\0'),
        invalidUtf8,
        // Overlong, a surrogate, past U+10FFFF, cut short: each no UTF-8 to the encoder.
        std::string("\xc0\xaf \xe0\x80\xaf"),
        std::string("x\xed\xa0\x80"),
        std::string("x\xf4\x90\x80\x80"),
        std::string("x\xe2\x82"),
        Json{{"k/\n\"ey", Json::array()}, {"", Json::object()}, {"x", {nullptr, true, false}}},
        Json::array({0.1, 1e300, -0.0, 3.0, -7, std::uint64_t{18446744073709551615u}, INT64_MIN}),
    };
    for (const auto& value : awkward) {
        // The replace handler lets the trace print values that hold bytes which are not UTF-8.
        SCOPED_TRACE(value.dump(-1, ' ', true, Json::error_handler_t::replace));
        Json snapshot{{"tabs", Json::array()}, {"version", 1}, {"value", value}, {"padding", ""}};
        const std::size_t base = json::encode(snapshot).size();
        ASSERT_LT(base, PreviewTabsState::maxEncodedBytes);
        // If base is 100, the padding is maxEncodedBytes - 100 one-byte letters, so the encoding
        // lands exactly on the bound. One more letter must put it over.
        snapshot["padding"] = std::string(PreviewTabsState::maxEncodedBytes - base, 'p');
        ASSERT_EQ(json::encode(snapshot).size(), PreviewTabsState::maxEncodedBytes);
        EXPECT_TRUE(PreviewTabsState::withinBounds(snapshot));
        snapshot["padding"] = std::string(PreviewTabsState::maxEncodedBytes - base + 1, 'p');
        EXPECT_FALSE(PreviewTabsState::withinBounds(snapshot));
    }
    // Far past the bound, in letters, in NULs (each a six-byte escape) and in bytes that are no UTF-8.
    for (const char fill : {'a', '\0', '\xff'}) {
        // 10 << 20 is 10,485,760 characters in one title.
        const Json snapshot{{"tabs", {{{"title", std::string(10 << 20, fill)}}}}, {"version", 1}};
        EXPECT_FALSE(PreviewTabsState::withinBounds(snapshot)) << int(fill);
    }
    // The NULs sit outside tabs under an unknown key and still count: 200,000 of them encode to
    // 1,200,000 bytes.
    EXPECT_FALSE(
        PreviewTabsState::withinBounds(Json{{"tabs", Json::array()}, {"t", std::string(200000, '\0')}}));
}

}  // namespace
}  // namespace pelko
