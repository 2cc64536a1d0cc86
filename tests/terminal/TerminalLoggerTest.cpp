/*
 * Checks TerminalLogger, which writes one JSON line per TerminalLogEvent to a log file, readable
 * once flush returns. The tests cover which fields a line carries, rotation into one ".1" backup
 * and recreation of a deleted file, the default location under the app cache folder with private
 * modes, whole lines from concurrent writers, and refusing a FIFO or symlink standing in the log's
 * place.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/Date.hpp"
#include "platform/Json.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/XdgFolders.hpp"
#include "support/TestSupport.hpp"
#include "terminal/TerminalLogger.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

TEST(TerminalLoggerTest, LinesCarryOnlyTheFieldsGiven) {
    test::TempDir folder;
    TerminalLogger logger(folder / "pelko-terminal.log");
    Uuid id = Uuid::random();
    // An output event carrying bytes, with no message and no metadata.
    logger.record({id, TerminalLogEvent::Event::output, std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'},
                   std::nullopt, std::nullopt});
    logger.record({id, TerminalLogEvent::Event::ready});
    logger.record({id, TerminalLogEvent::Event::spawn, std::nullopt, "spawn",
                   std::map<std::string, std::string>{{"cwd", "/a/b"}}});
    logger.flush();
    auto lines = test::readJsonLines(folder / "pelko-terminal.log");
    ASSERT_EQ(lines.size(), 3u);
    // The five bytes are stored base64-encoded.
    EXPECT_EQ(lines[0]["chunkBase64"], "aGVsbG8=");
    EXPECT_EQ(lines[0]["session"], id.string());
    EXPECT_EQ(lines[0]["event"], "output");
    EXPECT_FALSE(lines[0].contains("message"));
    std::vector<std::string> keys;
    for (auto& [key, value] : lines[1].items()) keys.push_back(key);
    // Absent optional fields add no keys, leaving ts, session and event in that order.
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "session", "event"}));
    EXPECT_TRUE(Date::parseIso(lines[1]["ts"].get<std::string>()));
    EXPECT_EQ(lines[2]["metadata"]["cwd"], "/a/b");
    // The raw file escapes slashes as "\/", though the parsed value is "/a/b".
    EXPECT_NE(test::readFile(folder / "pelko-terminal.log").find(R"(\/a\/b)"), std::string::npos);
}

TEST(TerminalLoggerTest, RotatesPastTheLimitKeepingOneBackup) {
    test::TempDir folder;
    fs::path file = folder / "t.log";
    // A 100-byte limit for the file.
    TerminalLogger logger(file, 100);
    Uuid id = Uuid::random();
    for (int i = 0; i < 2; ++i) logger.record({id, TerminalLogEvent::Event::ready});
    logger.flush();
    // Two lines pass the limit without rotating; the file is rotated only when the next line
    // comes.
    EXPECT_GT(fs::file_size(file), 100u);
    EXPECT_FALSE(fs::exists(folder / "t.log.1"));
    logger.record({id, TerminalLogEvent::Event::exit});
    logger.flush();
    ASSERT_TRUE(fs::exists(folder / "t.log.1"));
    // The third line starts a new file and the two earlier lines are in the backup.
    EXPECT_EQ(test::readJsonLines(file).size(), 1u);
    EXPECT_EQ(test::readJsonLines(folder / "t.log.1").size(), 2u);

    // Deleted while running: the next line creates it anew.
    fs::remove(file);
    logger.record({id, TerminalLogEvent::Event::ready});
    logger.flush();
    EXPECT_EQ(test::readJsonLines(file).size(), 1u);
}

TEST(TerminalLoggerTest, TypedInputIsPrivate) {
    // The folder is removed first, so the logger has to create it.
    fs::path folder = XdgFolders::process().appCache();
    fs::remove_all(folder);
    TerminalLogger logger;
    EXPECT_EQ(logger.fileURL(), folder / "pelko-terminal.log");
    logger.record({Uuid::random(), TerminalLogEvent::Event::input, std::vector<std::uint8_t>{'p', 'w'}});
    logger.flush();
    // Folder and file end up private even though the default folder was just made by the logger.
    EXPECT_EQ(test::fileMode(folder), 0700u);
    EXPECT_EQ(test::fileMode(logger.fileURL()), 0600u);
}

TEST(TerminalLoggerTest, LinesFromManyThreadsStayWhole) {
    test::TempDir folder;
    TerminalLogger logger(folder / "t.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger] {
            Uuid id = Uuid::random();
            // Four threads of 50 lines each make 200 lines, all of which must parse as whole JSON.
            for (int i = 0; i < 50; ++i) {
                logger.record({id, TerminalLogEvent::Event::output, std::vector<std::uint8_t>(300, 'z')});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    logger.flush();
    EXPECT_EQ(test::readJsonLines(folder / "t.log").size(), 200u);
}

// Fault mended: the log was opened by its path with a wait for a FIFO's reader, which held the
// logger's queue and, through its backlog, the sessions' output. What is no file of ours gets nothing.
TEST(TerminalLoggerTest, WhatStandsInTheLogsPlaceIsNeitherWaitedOnNorWritten) {
    test::TempDir folder;
    const auto file = folder / "pelko-terminal.log";
    TerminalLogger logger(file);
    const Uuid id = Uuid::random();
    // The FIFO is made after the logger exists, in the log's place.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(test::returnsWithoutAReader(file, [&] {
        logger.record({id, TerminalLogEvent::Event::ready});
        logger.flush();
    })) << "the logger waited for the FIFO's reader";
    fs::remove(file);

    test::writeFile(folder / "elsewhere", "kept\n");
    // A symlink in the log's place; its target must stay as it was.
    fs::create_symlink(folder / "elsewhere", file);
    logger.record({id, TerminalLogEvent::Event::ready});
    logger.flush();
    EXPECT_EQ(test::readFile(folder / "elsewhere"), "kept\n");
    fs::remove(file);

    // With the path free again, the next line makes a new file of one line.
    logger.record({id, TerminalLogEvent::Event::ready});
    logger.flush();
    EXPECT_EQ(test::readJsonLines(file).size(), 1u) << "the logger did not go on";
}

}  // namespace
}  // namespace pelko
