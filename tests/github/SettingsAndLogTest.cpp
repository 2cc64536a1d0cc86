// GitHubOAuthEnvironment from an environment map and a Config.plist, and the security event log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "github/GitHubOAuthEnvironment.hpp"
#include "github/SecurityEventLogger.hpp"
#include "platform/Date.hpp"
#include "platform/Environment.hpp"
#include "platform/Json.hpp"
#include "platform/ProcessEnd.hpp"
#include "platform/SystemLogger.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/XdgFolders.hpp"
#include "support/MountGuard.hpp"
#include "support/TestInChild.hpp"
#include "support/TestSupport.hpp"

namespace pelko {
namespace {

std::string plist(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           entries + "</dict></plist>";
}

TEST(GitHubOAuthEnvironmentTest, SourcesAndScopesFollowTheirPrecedence) {
    struct Case {
        const char* name;
        Environment::Map environment;  // names after "PELKO_GITHUB_OAUTH_"
        std::string config;            // Config.plist entries; "-" for no file, "!" for a malformed one
        std::optional<GitHubOAuthEnvironment> settings;
    };
    const std::string ids =
        "<key>GitHubOAuthClientIdDev</key><string>plist-dev</string>"
        "<key>GitHubOAuthClientIdProd</key><string>plist-prod</string>";
    const std::string callback = "pelko://oauth/callback";
    const Case cases[] = {
        {"nothing", {}, "-", std::nullopt},
        {"malformed plist", {}, "!", std::nullopt},
        {"empty DEV variable disables sign-in",
         {{"CLIENT_ID_DEV", ""}, {"CLIENT_ID_PROD", "env-prod"}},
         ids,
         std::nullopt},
        {"DEV before PROD, environment before plist",
         {{"CLIENT_ID_PROD", "env-prod"}, {"CLIENT_SECRET_DEV", ""}},
         ids + "<key>GitHubOAuthClientSecretProd</key><string>plist-secret</string>",
         GitHubOAuthEnvironment{"env-prod", std::nullopt, callback, {"repo", "offline_access"}}},
        {"plist DEV, wrong-typed values count as missing",
         {},
         ids + "<key>GitHubOAuthClientSecretDev</key><integer>3</integer>"
               "<key>GitHubOAuthClientSecretProd</key><string>plist-secret</string>"
               "<key>GitHubOAuthRedirectURI</key><integer>1</integer>"
               "<key>GitHubOAuthDefaultScopes</key><array><string>read:user</string><string>gist</string></"
               "array>",
         GitHubOAuthEnvironment{
             "plist-dev", "plist-secret", callback, {"read:user", "gist", "offline_access"}}},
        {"scope text split at spaces and commas",
         {{"CLIENT_ID_DEV", "id"},
          {"REDIRECT_URI", "x-app://cb"},
          {"DEFAULT_SCOPES", "repo, read:user,,gist"}},
         "-",
         GitHubOAuthEnvironment{
             "id", std::nullopt, "x-app://cb", {"repo", "read:user", "gist", "offline_access"}}},
        {"only separators",
         {{"CLIENT_ID_DEV", "id"}, {"DEFAULT_SCOPES", " ,, "}},
         "-",
         GitHubOAuthEnvironment{"id", std::nullopt, callback, {"repo", "offline_access"}}},
    };
    for (const auto& c : cases) {
        test::TempDir bundle;
        if (c.config == "!")
            test::writeFile(bundle / "Config.plist", "<plist><dict><key>");
        else if (c.config != "-")
            test::writeFile(bundle / "Config.plist", plist(c.config));
        Environment::Map environment;
        for (const auto& [name, value] : c.environment) environment["PELKO_GITHUB_OAUTH_" + name] = value;
        EXPECT_EQ(GitHubOAuthEnvironment::load(Environment(environment), bundle.path()), c.settings)
            << c.name;
    }
}

TEST(SecurityEventLoggerTest, WritesPrivateJsonLines) {
    test::TempDir folder;
    auto file = folder / "security-events.log";
    SecurityEventLogger logger(file);
    logger.log(SecurityEventAction::oauthLogout, std::nullopt, std::nullopt, Date::now());
    logger.flush();
    EXPECT_EQ(test::fileMode(file), 0600u);
    auto lines = test::readJsonLines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0]["action"], "oauthLogout");
    auto timestamp = lines[0]["timestamp"].get<std::string>();
    EXPECT_TRUE(Date::parseIso(timestamp));
    EXPECT_EQ(timestamp.size(), 24u);  // milliseconds and "Z"

    // A line a writer killed midway left unfinished does not swallow the next.
    std::ofstream(file, std::ios::app) << R"({"timestamp":"2026)";
    logger.log(SecurityEventAction::oauthStart, std::nullopt, std::nullopt, Date::now());
    logger.flush();
    const auto text = test::readFile(file);
    const auto last = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
    EXPECT_TRUE(last && (*last)["action"] == "oauthStart") << text;
}

// The end of the process is for good, and a mount is for the whole mount namespace: these checks run
// in a child of this test program, named by `childVariable`, and the parent bounds the wait.
constexpr const char* childVariable = "PELKO_TEST_SECURITY_LOG";
// Exit code of a child that could not mount a file system of its own.
constexpr int noMount = 77;

std::optional<int> runLogCheckInChild(const std::string& testName) {
    return test::runTestInChild("SecurityEventLoggerTest." + testName,
                                test::processEnvironmentWith({{childVariable, "1"}}),
                                std::chrono::seconds(120));
}

// A tmpfs of `size` on `folder`, in a mount namespace of this child's own; the child ends with
// `noMount` where it cannot have one.
void mountTmpfs(const std::filesystem::path& folder, const char* size) {
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        std::_Exit(noMount);
}

// Takes every free page of the file system that holds `filler`, writing that file.
void fillUp(const std::filesystem::path& filler) {
    const UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string page(4096, 'f');
    while (::write(fd.get(), page.data(), page.size()) > 0) {
    }
}

// Runs the checks of `testName` on a tmpfs of their own in a child; skipped where it cannot mount one.
void runMountingCheckInChild(const std::string& testName) {
    const auto status = runLogCheckInChild(testName);
    ASSERT_TRUE(status) << "the checks did not finish";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == noMount) GTEST_SKIP() << "needs root to mount a tmpfs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the checks failed";
}

// A FIFO in the file's place gets no line, read or not; without a reader it holds neither the logger's
// queue nor the end of the process.
void aFifoInTheLogsPlace() {
    test::TempDir folder;
    const auto file = folder / "security-events.log";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    {
        const UniqueFd reader(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader.valid());
        SecurityEventLogger logger(file);
        logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
        logger.flush();
        char byte = 0;
        EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "a line went into the FIFO";
    }
    SecurityEventLogger logger(file);
    logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
    ProcessEnd::begin();
    ProcessEnd::awaitErrands();
    // The logger's queue is joined as the logger goes, as at the application's end.
}

// Fault mended: opening the FIFO waited for a reader for good, and the end joined the logger's queue,
// so the process had to be killed.
TEST(SecurityEventLoggerTest, AFifoInTheLogsPlaceNeitherGetsLinesNorHoldsTheEnd) {
    if (Environment::process().get(childVariable)) return aFifoInTheLogsPlace();
    const auto status = runLogCheckInChild("AFifoInTheLogsPlaceNeitherGetsLinesNorHoldsTheEnd");
    ASSERT_TRUE(status) << "the process did not end: the FIFO held it";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the checks failed";
}

// The caches folder is a 256 KiB tmpfs, filled up while lines are written.
void aFullCachesFolder() {
    const auto caches = XdgFolders::process().cacheHome;
    mountTmpfs(caches, "256k");
    SecurityEventLogger logger;
    logger.log(SecurityEventAction::oauthStart, "octocat",
               SecurityEventLogging::Metadata{{"initiator", "user"}}, Date::now());
    logger.flush();
    // Every free page taken: what is left is the rest of the log's own last page.
    fillUp(caches / "filler");
    constexpr int lines = 60;
    for (int i = 0; i < lines; ++i) {
        logger.log(SecurityEventAction::oauthStart, "octocat",
                   SecurityEventLogging::Metadata{{"initiator", "user"}, {"padding", std::string(150, 'x')}},
                   Date::now());
    }
    logger.flush();
    std::filesystem::remove(caches / "filler");
    logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
    logger.flush();

    const auto file = SecurityEventLogger::defaultLocation();
    const auto text = test::readFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto parsed = test::readJsonLines(file);
    ASSERT_LT(parsed.size(), std::size_t{lines} + 2) << "the disk never filled up";
    for (const auto& line : parsed) EXPECT_TRUE(line.is_object() && line.contains("action")) << line.dump();
    EXPECT_EQ(parsed.back()["action"], "oauthLogout");
}

// Fault mended: a line the full disk cut short stayed, and the next line glued onto it, so both were
// lost.
TEST(SecurityEventLoggerTest, OnAFullDiskEveryLineIsWholeOrNotThere) {
    if (Environment::process().get(childVariable)) return aFullCachesFolder();
    runMountingCheckInChild("OnAFullDiskEveryLineIsWholeOrNotThere");
}

// Every line of the account log, which must all be whole.
std::vector<std::string> actionsIn(const std::filesystem::path& file) {
    std::vector<std::string> actions;
    for (const auto& line : test::readJsonLines(file)) actions.push_back(line.value("action", ""));
    return actions;
}

// A 64 KiB tmpfs of the test's own, filled up, holds the account record.
void aRecordOnAFullFileSystem() {
    test::TempDir folder;
    const auto mounted = folder / "small";
    std::filesystem::create_directories(mounted);
    mountTmpfs(mounted, "64k");
    const auto filler = mounted / "filler";
    const auto file = mounted / "security-events.log";
    LogCapture capture;
    auto said = [&] { return capture.entries("app.pelko", "logs"); };
    SecurityEventLogger logger(file);
    fillUp(filler);
    for (int i = 0; i < 5; ++i)
        logger.log(SecurityEventAction::oauthStart, "octocat", std::nullopt, Date::now());
    logger.flush();
    EXPECT_TRUE(actionsIn(file).empty());
    ASSERT_EQ(said().size(), 1u);
    EXPECT_EQ(said()[0].message, "the log " + file.string() + " cannot be written: No space left on device");

    std::filesystem::remove(filler);
    logger.log(SecurityEventAction::oauthSuccess, "octocat", std::nullopt, Date::now());
    logger.flush();
    EXPECT_EQ(actionsIn(file), std::vector<std::string>{"oauthSuccess"});
    EXPECT_EQ(said().size(), 1u);

    // Full again after a line went in: a new run of failures, said once more. The lines are longer
    // than what is left of the record's last page.
    fillUp(filler);
    for (int i = 0; i < 3; ++i)
        logger.log(SecurityEventAction::oauthLogout, "octocat",
                   SecurityEventLogging::Metadata{{"padding", std::string(5000, 'x')}}, Date::now());
    logger.flush();
    EXPECT_EQ(actionsIn(file), std::vector<std::string>{"oauthSuccess"});
    EXPECT_EQ(said().size(), 2u);
}

// Fault mended: on a full file system the account record lost every line and nothing said so.
TEST(SecurityEventLoggerTest, AFullFileSystemIsSaidOnceForEachRunOfLostLines) {
    if (Environment::process().get(childVariable)) return aRecordOnAFullFileSystem();
    runMountingCheckInChild("AFullFileSystemIsSaidOnceForEachRunOfLostLines");
}

// The other instance of a shared log, run in a child: every line it writes falls short, its file size
// limit set just past the log's end each time, and is cut back.
constexpr const char* sharedLogVariable = "PELKO_TEST_SHARED_SECURITY_LOG";
constexpr int shortLines = 300;

void aLoggerWhoseLinesFallShort(const std::filesystem::path& file) {
    ::signal(SIGXFSZ, SIG_IGN);
    SecurityEventLogger logger(file);
    struct stat status {};
    while (::stat(file.c_str(), &status) != 0 || status.st_size == 0) std::this_thread::yield();
    for (int i = 0; i < shortLines; ++i) {
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        const rlim_t limit = static_cast<rlim_t>(status.st_size) + 60;
        const struct rlimit bound { limit, RLIM_INFINITY };
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &bound), 0);
        logger.log(SecurityEventAction::oauthFailure, "short",
                   SecurityEventLogging::Metadata{{"error", std::string(200, 's')}}, Date::now());
        logger.flush();
    }
}

// Fault mended: a writer whose line fell short cut the log back to the length it had seen, taking
// with it the lines another instance had written in between.
TEST(SecurityEventLoggerTest, ALineCutBackNeverTakesAnotherInstancesLine) {
    if (auto shared = Environment::process().get(sharedLogVariable))
        return aLoggerWhoseLinesFallShort(*shared);
    test::TempDir folder;
    const auto file = folder / "security-events.log";
    auto other = std::async(std::launch::async, [&] {
        return test::runTestInChild("SecurityEventLoggerTest.ALineCutBackNeverTakesAnotherInstancesLine",
                                    test::processEnvironmentWith({{sharedLogVariable, file.string()}}),
                                    std::chrono::seconds(300));
    });
    SecurityEventLogger logger(file);
    int written = 0;
    // Written until the other instance is done, so the two overlap from its first line to its last.
    while (other.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        logger.log(SecurityEventAction::oauthRefreshSuccess, "whole",
                   SecurityEventLogging::Metadata{{"n", std::to_string(written++)}}, Date::now());
        logger.flush();
    }
    const auto status = other.get();
    ASSERT_TRUE(status) << "the other instance did not finish";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the other instance's checks failed";

    const auto text = test::readFile(file);
    std::vector<int> seen;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto line = json::parse(std::string_view(text).substr(start, end - start));
        ASSERT_TRUE(line && line->is_object()) << "a torn line: " << text.substr(start, end - start);
        EXPECT_EQ((*line)["login"], "whole") << "a line that fell short stayed";
        seen.push_back(std::stoi((*line)["metadata"]["n"].get<std::string>()));
    }
    EXPECT_EQ(start, text.size()) << "the log does not end with a whole line";
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(written)) << "lines of this instance are missing";
    for (int i = 0; i < written; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Fault mended: a line was dropped when another holder kept the log's lock past the wait, so an
// account event went unrecorded.
TEST(SecurityEventLoggerTest, ALockHeldPastTheWaitStillLetsTheLineIn) {
    test::TempDir folder;
    const auto file = folder / "security-events.log";
    SecurityEventLogger logger(file);
    logger.log(SecurityEventAction::oauthStart, "octocat", std::nullopt, Date::now());
    logger.flush();
    {
        const UniqueFd holder(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(holder.valid());
        ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
        logger.log(SecurityEventAction::oauthTokenInvalid, "octocat", std::nullopt, Date::now());
        logger.flush();
    }
    logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
    logger.flush();
    const auto lines = test::readJsonLines(file);
    ASSERT_EQ(lines.size(), 3u) << test::readFile(file);
    EXPECT_EQ(lines[1]["action"], "oauthTokenInvalid");
    EXPECT_EQ(lines[2]["action"], "oauthLogout");
}

// Fault mended: behind another instance that holds the log's lock and never lets go (stopped, on a
// hung mount), each line waited 2 s in turn, and so did the logger's end: 6 s for three lines. Now the
// lines behind a wait that ran out are written at once, and waiting resumes once a line has taken
// the lock again.
TEST(SecurityEventLoggerTest, ALockThatIsNeverLetGoCostsOneWaitNotOneForEachLine) {
    using Clock = std::chrono::steady_clock;
    test::TempDir folder;
    const auto file = folder / "security-events.log";
    test::writeFile(file, "");
    UniqueFd holder(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    auto started = Clock::now();
    {
        SecurityEventLogger logger(file);
        for (auto action : {SecurityEventAction::oauthLogout, SecurityEventAction::oauthRefreshFailure,
                            SecurityEventAction::oauthTokenInvalid})
            logger.log(action, "octocat", std::nullopt, Date::now());
    }
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500)) << "each line waited for the lock";
    EXPECT_EQ(actionsIn(file),
              (std::vector<std::string>{"oauthLogout", "oauthRefreshFailure", "oauthTokenInvalid"}));

    SecurityEventLogger logger(file);
    logger.log(SecurityEventAction::oauthStart, "octocat", std::nullopt, Date::now());
    logger.flush();
    started = Clock::now();
    for (int i = 0; i < 5; ++i)
        logger.log(SecurityEventAction::oauthFailure, "octocat", std::nullopt, Date::now());
    logger.flush();
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500)) << "the lines waited again";

    // Let go once, taken by a line, held again: the next line waits for it as the first did.
    ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
    logger.log(SecurityEventAction::oauthSuccess, "octocat", std::nullopt, Date::now());
    logger.flush();
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    started = Clock::now();
    logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
    logger.flush();
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1500)) << "the lock was not waited for again";
    EXPECT_EQ(actionsIn(file).size(), 3u + 1u + 5u + 2u);
}

// The lock held by another process that never lets go, and the end begins: however many lines are
// queued, the end waits no longer than the errands' grace, and every line is in the log, whole.
void theEndBehindAStalledLock(const std::filesystem::path& file) {
    using Clock = std::chrono::steady_clock;
    constexpr int lines = 6;
    auto logger = std::make_unique<SecurityEventLogger>(file);
    for (int i = 0; i < lines; ++i)
        logger->log(SecurityEventAction::oauthRefreshFailure, "octocat",
                    SecurityEventLogging::Metadata{{"n", std::to_string(i)}}, Date::now());
    const auto started = Clock::now();
    ProcessEnd::begin();
    ProcessEnd::awaitErrands();
    // The logger's queue is joined as the logger goes, as at the application's end.
    logger.reset();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "the end waited past its grace";
    const auto written = test::readJsonLines(file);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i)
        EXPECT_EQ(written[static_cast<std::size_t>(i)]["metadata"]["n"], std::to_string(i));
}

constexpr const char* stalledLockVariable = "PELKO_TEST_STALLED_SECURITY_LOG";

TEST(SecurityEventLoggerTest, TheEndWaitsNoLongerThanItsGraceBehindAStalledLock) {
    if (auto shared = Environment::process().get(stalledLockVariable))
        return theEndBehindAStalledLock(*shared);
    test::TempDir folder;
    const auto file = folder / "security-events.log";
    test::writeFile(file, "");
    // Another process takes the lock and is stopped with it.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the holder did not take the lock";
    const auto ended = test::runTestInChild(
        "SecurityEventLoggerTest.TheEndWaitsNoLongerThanItsGraceBehindAStalledLock",
        test::processEnvironmentWith({{stalledLockVariable, file.string()}}), std::chrono::seconds(60));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(ended) << "the end did not come";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "the checks failed";
}

// Fault mended: where the caches folder is on a mount that shows the user's own files under another
// owner (bindfs --force-user here; sshfs without idmap, an NFS home mapped to "nobody"), the account
// record refused its own file, and nothing said so. Now the record is written there; a FIFO or a link
// in its place is still refused, and the journal says so once.
TEST(SecurityEventLoggerTest, OnAMountThatShowsAnotherOwnerTheAccountRecordIsWritten) {
    if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount with bindfs";
    test::TempDir folder;
    const auto source = folder / "source";
    const auto caches = folder / "caches";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(caches);
    test::MountGuard guard(caches);
    ASSERT_TRUE(guard.bindfs(source, "--force-user=nobody --force-group=nogroup"))
        << "bindfs could not mount";
    const auto file = caches / "security-events.log";
    SecurityEventLogger logger(file);
    logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
    logger.flush();
    struct stat shown {};
    ASSERT_EQ(::stat(file.c_str(), &shown), 0) << "the sign-out was not recorded";
    EXPECT_NE(shown.st_uid, ::geteuid()) << "the mount shows the file as the user's";
    EXPECT_EQ(actionsIn(file), std::vector<std::string>{"oauthLogout"});

    LogCapture capture;
    std::filesystem::remove(source / "security-events.log");
    ASSERT_EQ(::mkfifo((source / "security-events.log").c_str(), 0600), 0);
    {
        const UniqueFd reader(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader.valid());
        logger.log(SecurityEventAction::oauthStart, "octocat", std::nullopt, Date::now());
        logger.log(SecurityEventAction::oauthFailure, "octocat", std::nullopt, Date::now());
        logger.flush();
        char byte = 0;
        EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "a line went into the FIFO";
    }
    std::filesystem::remove(source / "security-events.log");
    test::writeFile(folder / "elsewhere", "kept\n");
    std::filesystem::create_symlink(folder / "elsewhere", source / "security-events.log");
    logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
    logger.flush();
    EXPECT_EQ(test::readFile(folder / "elsewhere"), "kept\n");
    const auto said = capture.entries("app.pelko", "logs");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].message, "the log " + file.string() + " cannot be written: it is a FIFO");
}

// Fault mended: another user who made "pelko" first in a shared caches folder (sticky, open to all)
// got the account record, with the login, in the 0666 file they left there. Now their folder gets no
// line, the journal says why once, and the user's own folder there is written.
TEST(SecurityEventLoggerTest, AnotherUsersFolderInASharedCachesFolderGetsNoLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    test::TempDir folder;
    const auto caches = folder / "cache";
    const auto theirs = caches / "pelko";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chmod(caches.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    const auto file = theirs / "security-events.log";
    test::writeFile(file, "");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    LogCapture capture;
    {
        SecurityEventLogger logger(file);
        for (int i = 0; i < 3; ++i)
            logger.log(SecurityEventAction::oauthSuccess, "octocat", std::nullopt, Date::now());
        logger.flush();
    }
    EXPECT_EQ(test::readFile(file), "");
    const auto said = capture.entries("app.pelko", "folders");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].message, "the folder " + theirs.string() + " is not used: it belongs to another user");

    std::filesystem::remove_all(theirs);
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    SecurityEventLogger logger(file);
    logger.log(SecurityEventAction::oauthSuccess, "octocat", std::nullopt, Date::now());
    logger.flush();
    EXPECT_EQ(actionsIn(file), std::vector<std::string>{"oauthSuccess"});
}

constexpr const char* appendOnlyLogVariable = "PELKO_TEST_APPEND_ONLY_SECURITY_LOG";

// Clears the append-only flag however the test ends, so the folder can go.
class AppendOnly {
  public:
    explicit AppendOnly(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        int flags = 0;
        if (!fd_.valid() || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_APPEND_FL;
        set_ = ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~AppendOnly() {
        int flags = 0;
        if (set_ && ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_APPEND_FL;
            (void)::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags);
        }
    }
    bool set() const { return set_; }

  private:
    UniqueFd fd_;
    bool set_ = false;
};

// A log the user made append-only cannot be cut back: a line a size limit cuts short stays, and the
// next line, from another instance, still starts a line of its own and is whole.
TEST(SecurityEventLoggerTest, AnAppendOnlyLogKeepsTheNextLineOnItsOwn) {
    if (auto shared = Environment::process().get(appendOnlyLogVariable)) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct stat status {};
        ASSERT_EQ(::stat(shared->c_str(), &status), 0);
        const struct rlimit bound { static_cast<rlim_t>(status.st_size) + 40, RLIM_INFINITY };
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &bound), 0);
        SecurityEventLogger logger{std::filesystem::path(*shared)};
        logger.log(SecurityEventAction::oauthFailure, "short",
                   SecurityEventLogging::Metadata{{"error", std::string(200, 's')}}, Date::now());
        logger.flush();
        return;
    }
    test::TempDir folder;
    const auto file = folder / "security-events.log";
    SecurityEventLogger logger(file);
    logger.log(SecurityEventAction::oauthStart, "octocat", std::nullopt, Date::now());
    logger.flush();
    const auto first = test::readFile(file);
    const AppendOnly appendOnly(file);
    if (!appendOnly.set()) GTEST_SKIP() << "the file system or the user cannot make a file append-only";
    const auto status = test::runTestInChild(
        "SecurityEventLoggerTest.AnAppendOnlyLogKeepsTheNextLineOnItsOwn",
        test::processEnvironmentWith({{appendOnlyLogVariable, file.string()}}), std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the short writer failed";
    const auto before = test::readFile(file);
    ASSERT_NE(before.back(), '\n') << "no line fell short, or one was cut back: " << before;
    logger.log(SecurityEventAction::oauthLogout, "octocat", std::nullopt, Date::now());
    logger.flush();
    const auto text = test::readFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lastStart = text.rfind('\n', text.size() - 2) + 1;
    const auto last = json::parse(std::string_view(text).substr(lastStart, text.size() - 1 - lastStart));
    ASSERT_TRUE(last && last->is_object()) << text;
    EXPECT_EQ((*last)["action"], "oauthLogout");
    EXPECT_EQ(text.substr(0, first.size()), first) << "the append-only log lost a line";
}

}  // namespace
}  // namespace pelko
