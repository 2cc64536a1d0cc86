// One configured root names one folder in every subsystem: files, explorer, terminal, Git, local
// history, branch map, dashboard and preview tabs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/ProjectFileOperations.hpp"
#include "config/ConfigStore.hpp"
#include "config/PreviewTabsPersistenceService.hpp"
#include "dashboard/DashboardLanguagesProvider.hpp"
#include "explorer/ExplorerService.hpp"
#include "git/GitBranchMapProvider.hpp"
#include "git/GitCredentialBroker.hpp"
#include "git/GitLocalHistoryProvider.hpp"
#include "git/GitService.hpp"
#include "git/GitTestSupport.hpp"
#include "git/ProcessGitProcessRunner.hpp"
#include "platform/MainQueue.hpp"
#include "platform/XdgFolders.hpp"
#include "support/TestSupport.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalCoordinator.hpp"
#include "terminal/TerminalLogger.hpp"

namespace fs = std::filesystem;

namespace pelko {
namespace {

// Real git, with the folder of every run kept.
struct FolderRecordingRunner final : GitProcessRunning {
    // Locks the recorded folders, since run() and take() each hold this mutex while touching them
    // and a run may happen on another thread than the test's.
    std::mutex mutex;
    // A set, so many runs in one folder count once and take() can tell one folder from several.
    std::set<std::string> folders;

    // Records the folder before git starts, so a run that fails still counts toward the
    // subsystem's folder.
    GitProcessExecutionResult run(const std::vector<std::string>& arguments, const fs::path& directory,
                                  const std::map<std::string, std::string>& environment) override {
        {
            std::lock_guard lock(mutex);
            folders.insert(directory.string());
        }
        // Each call runs the real git through a fresh ProcessGitProcessRunner, in the folder the
        // caller gave.
        return ProcessGitProcessRunner().run(arguments, directory, environment);
    }
    // The one folder of the runs since the last call, or what went wrong.
    std::string take() {
        std::lock_guard lock(mutex);
        // Runs in /a and /a give "/a"; runs in /a and /b give "(2 folders)"; no runs give "(0
        // folders)". The last two never equal a real path, so a subsystem that ran in the wrong
        // place, or ran nothing, fails the comparison.
        std::string result =
            folders.size() == 1 ? *folders.begin() : "(" + std::to_string(folders.size()) + " folders)";
        // Clearing means the next take() covers only the runs after this one.
        folders.clear();
        return result;
    }
};

// Auth source with no token: hasToken() is false, loadToken() is empty and deleteToken() reports
// success.
struct NoToken final : GitAuthProviding {
    bool hasToken() const override { return false; }
    std::optional<OAuthTokenRecord> loadToken() const override { return std::nullopt; }
    bool deleteToken() override { return true; }
};

// Terminal delegate that keeps each created session's working directory, in order, and ignores
// status, refused input and output.
struct CreatedSessions final : TerminalCoordinatorDelegate {
    std::vector<std::string> folders;
    void terminalCoordinatorDidCreateSession(const TerminalSessionInfo& info) override {
        folders.push_back(info.workingDirectory);
    }
    void terminalCoordinatorDidUpdateStatus(const TerminalSessionStatus&, const Uuid&,
                                            std::optional<std::int32_t>) override {}
    void terminalCoordinatorDidRefuseInput(const Uuid&, const std::string&) override {}
    void terminalCoordinatorDidReceiveOutput(std::span<const std::uint8_t>, const Uuid&,
                                             std::function<void()> onDelivered) override {
        // Acknowledges each output chunk at once, since nothing here reads it.
        onDelivered();
    }
};

class ProjectRootTest : public ::testing::Test {
  protected:
    // Fixture members are built before SetUp, so the delegate is attached before any session
    // starts.
    void SetUp() override { terminal->setDelegate(sessions); }
    // Ends every session the test left, then drains the main queue before the members go away.
    void TearDown() override {
        terminal->terminateAll();
        MainQueue::shared().drain();
    }

    void configureRoot(const std::string& rootPath) {
        // Replaces all projects with one project at rootPath, makes it active and drops CLI
        // sessions, so each call starts from this root alone.
        store->update(false, [&](AppConfig& config) {
            config.projects = {ProjectMetadata{projectId, "demo", rootPath, std::nullopt, {}}};
            config.activeProjectID = projectId;
            config.cliSessions.clear();
        });
    }

    // Each subsystem's folder for the configured root.
    std::map<std::string, std::string> foldersFor(const std::string& rootPath) {
        configureRoot(rootPath);
        // The project was stored just above, so dereferencing the lookup relies on configureRoot
        // having run first.
        ProjectMetadata project = *store->project(projectId);
        std::map<std::string, std::string> found;

        // An empty result is recorded as "(none)", which never equals an expected path.
        auto root = files.projectRoot(rootPath);
        found["files"] = root ? root->string() : "(none)";

        fs::path watched;
        // The watcher factory only records the path it is handed and returns no watcher, so
        // nothing is watched for real.
        ExplorerService explorer(ExplorerService::defaultDebounceInterval, nullptr, nullptr,
                                 [&](const fs::path& path, const ExplorerExclusionRules&) {
                                     watched = path;
                                     return std::unique_ptr<ExplorerEventWatching>();
                                 });
        explorer.activateMonitoring(projectId, rootPath, {}, [](const ExplorerChangeBatch&) {});
        found["explorer"] = watched.string();

        // Cleared so that back() below is the session started here, not one from an earlier root.
        sessions->folders.clear();
        CLISessionConfig session = store->addCLISession(std::nullopt, projectId);
        session.shell = "/bin/sh";
        terminal->startSession(session);
        found["terminal"] = sessions->folders.empty() ? "(none)" : sessions->folders.back();
        // Ended at once, so sessions from earlier roots don't pile up within one test.
        terminal->terminateAll();

        // Drops runs from before this point, so the git entry covers only the refresh below.
        runner->take();
        git->refreshStatus(projectId);
        // Settled before take(), so every git run the refresh makes is recorded under "git".
        test::settleGitService(*git);
        found["git"] = runner->take();

        // Each provider is read by its own take() right after its call, so one provider's runs
        // never mix with another's.
        history.loadHistory(project, 0, 1);
        found["localHistory"] = runner->take();
        branchMap.loadBranchMap(project, 10);
        found["branchMap"] = runner->take();

        // fetchLanguages must throw ProviderError here; its entry is the folder of any git it ran
        // before failing, or "(0 folders)".
        EXPECT_THROW(dashboard.fetchLanguages(project), DashboardLanguagesProvider::ProviderError);
        found["dashboard"] = runner->take();

        // The tab's file lies only in the files' folder: no warning means the root was that folder.
        found["previewTabs"] = "(no root)";
        if (root) {
            // A random name, so a file left by an earlier root can't make the tab look found.
            const std::string marker = "marker-" + Uuid::random().string();
            test::writeFile(*root / marker, "x");
            EXPECT_FALSE(
                previewTabs.persist(PreviewTabsState{std::nullopt, {{marker, marker, marker}}}, project));
            // Hydrating reads the tab back; empty warnings mean it found the marker file in root.
            found["previewTabs"] =
                previewTabs.hydrateSnapshot(project).warnings.empty() ? root->string() : "(tab file missing)";
        }
        return found;
    }

    void expectEverywhere(const std::string& rootPath, const fs::path& expected) {
        // Each subsystem is a separate expectation that names the subsystem and the root, so one
        // wrong folder doesn't hide the others.
        for (const auto& [subsystem, folder] : foldersFor(rootPath))
            EXPECT_EQ(folder, expected.string()) << subsystem << " for root \"" << rootPath << "\"";
    }

    // Declared first: members are built in declaration order, and the store, the logger, the
    // credentials and the preview tabs all take paths under dir.
    test::TempDir dir;
    Uuid projectId = Uuid::random();
    std::shared_ptr<ConfigStore> store = std::make_shared<ConfigStore>(dir / "data");
    // One runner is shared by the Git service, local history, branch map and dashboard, so take()
    // sees the runs of each of them.
    std::shared_ptr<FolderRecordingRunner> runner = std::make_shared<FolderRecordingRunner>();
    ProjectFileOperations files;
    std::shared_ptr<CreatedSessions> sessions = std::make_shared<CreatedSessions>();
    std::shared_ptr<TerminalCoordinator> terminal = std::make_shared<TerminalCoordinator>(
        std::make_shared<PTYDriver>(), std::make_shared<TerminalLogger>(dir / "terminal.log"), nullptr);
    std::shared_ptr<GitService> git = std::make_shared<GitService>(
        store, std::make_shared<NoToken>(), std::make_shared<GitCredentialBroker>(dir / "credentials"),
        runner, nullptr, GitService::Options{});
    GitLocalHistoryProvider history{runner};
    GitBranchMapProvider branchMap{runner};
    DashboardLanguagesProvider dashboard{std::make_shared<NoToken>(), runner, GitHubEndpoints{}};
    // Same data folder as the store.
    PreviewTabsPersistenceService previewTabs{dir / "data"};
};

TEST_F(ProjectRootTest, EverySubsystemTakesTheSameFolderForOneRoot) {
    // The "~" cases create a folder under this home, not under dir.
    const fs::path home = XdgFolders::process().home;
    fs::create_directories(dir / "plain");
    fs::create_directories(home / "under-home");
    fs::create_directories(dir / "slash");
    fs::create_directories(dir / "target");
    fs::create_directory_symlink(dir / "target", dir / "link");
    fs::create_directories(dir / "nested" / "deeper");
    fs::create_directory_symlink(dir / "nested", dir / "via");

    // Each root is written differently but must resolve to the expected folder. Tilde, doubled
    // slashes, a trailing slash and a "." part are all dropped; links are followed, including a
    // link to a parent folder. Example: "<dir>/link/" must give "<dir>/target".
    const std::pair<std::string, fs::path> cases[] = {
        {(dir / "plain").string(), dir / "plain"},
        {"~/under-home", home / "under-home"},
        {"~//under-home/", home / "under-home"},
        {(dir / "slash").string() + "/", dir / "slash"},
        {(dir / "slash").string() + "//./", dir / "slash"},
        {(dir / "link").string(), dir / "target"},
        {(dir / "link").string() + "/", dir / "target"},
        {(dir / "via" / "deeper").string(), dir / "nested" / "deeper"},
    };
    for (const auto& [rootPath, expected] : cases) expectEverywhere(rootPath, expected);
}

TEST_F(ProjectRootTest, ARootThatVanishedAndCameBackIsFoundAgain) {
    // The second test: first a real folder, then the root goes missing, then it comes back.
    const fs::path root = dir / "comes-back";
    fs::create_directories(root);
    expectEverywhere(root.string(), root);

    fs::remove_all(root);
    // Results are ignored; the call only makes every subsystem meet the root while it is missing.
    foldersFor(root.string());

    // It comes back as a link to another folder: whatever was kept from before would show.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root);
    expectEverywhere(root.string(), dir / "elsewhere");
    // "~/../" followed by the root's path relative to home's parent: "~" expands to home and ".."
    // climbs to its parent, so the whole path leads back to the root. For example, home /h/u and
    // root /t/comes-back give "~/../../t/comes-back".
    expectEverywhere("~/../" + fs::relative(root, XdgFolders::process().home.parent_path()).string(),
                     dir / "elsewhere");
}

}  // namespace
}  // namespace pelko
