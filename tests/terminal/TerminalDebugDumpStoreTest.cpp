/*
 * Checks TerminalDebugDumpStore, which writes one JSON line per recorded terminal chunk to a
 * per-session file named after the session's UUID in its folder, and the TerminalDebugDumpWriter
 * bound to one session. Lines are recorded through the writer or the store and become readable
 * once flush returns. The tests cover the fields and numbering of a line and the private modes,
 * rotation into ".1" and ".2" generations, startup removal by generation, size and age, trimming a
 * full folder by removing other sessions' oldest files, and refusing a symlinked folder, a plain
 * file in the folder's place, and a FIFO or symlink standing where a dump file goes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "platform/Json.hpp"
#include "platform/UniqueFd.hpp"
#include "support/TestSupport.hpp"
#include "terminal/TerminalDebugDumpStore.hpp"
#include "terminal/TerminalDebugDumpWriter.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
TEST(TerminalDebugDumpStoreTest, ChunksAreNumberedPerSessionInPrivateFiles) {
    test::TempDir root;
    auto store = std::make_shared<TerminalDebugDumpStore>(root / "dumps");
    Uuid id = Uuid::random();
    auto writer = TerminalDebugDumpWriter::create(store, id);
    ASSERT_TRUE(writer);
    // Raw "a\r\r" and normalized "a\r"; rawCount counts the three raw bytes.
    writer->record(bytes("a\r\r"), bytes("a\r"));
    // The 200-byte raw chunk shows the preview cut to 120 characters, and the normalized byte
    // 0xff, which is not valid UTF-8, leaves that line without a normalized preview.
    writer->record(bytes(std::string(200, 'q')), bytes("\xff"));
    store->flush();
    fs::path file = root / "dumps" / (id.string() + ".jsonl");
    auto lines = test::readJsonLines(file);
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> keys;
    for (auto& [key, value] : lines[0].items()) keys.push_back(key);
    // The keys come in this fixed order, with ts first.
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "sequence", "rawBase64", "normalizedBase64", "rawCount",
                                              "normalizedCount", "rawPreviewUTF8", "normalizedPreviewUTF8"}));
    // Numbering starts at 0 for each session.
    EXPECT_EQ(lines[0]["sequence"], 0);
    EXPECT_EQ(lines[0]["rawCount"], 3);
    EXPECT_EQ(lines[1]["sequence"], 1);
    EXPECT_EQ(lines[1]["rawPreviewUTF8"].get<std::string>().size(), 120u);
    EXPECT_FALSE(lines[1].contains("normalizedPreviewUTF8"));
    // The folder is private to its owner (0700) and the file to read and write (0600).
    EXPECT_EQ(test::fileMode(root / "dumps"), 0700u);
    EXPECT_EQ(test::fileMode(file), 0600u);
}

TEST(TerminalDebugDumpStoreTest, RotationKeepsThreeGenerations) {
    test::TempDir root;
    TerminalDebugDumpPolicy policy;
    // A 400-byte limit, so eight 60-byte chunks rotate the file several times.
    policy.maxFileSizeBytes = 400;
    auto store = std::make_shared<TerminalDebugDumpStore>(root / "dumps", policy);
    Uuid id = Uuid::random();
    // Here records go through the store with the session id, after it has prepared the folder.
    ASSERT_TRUE(store->prepareForWriting());
    for (int i = 0; i < 8; ++i) store->record(id, bytes(std::string(60, 'a' + i)), bytes("n"));
    store->flush();
    auto name = [&](const std::string& suffix) { return root / "dumps" / (id.string() + suffix); };
    EXPECT_TRUE(fs::exists(name(".jsonl")));
    EXPECT_TRUE(fs::exists(name(".1.jsonl")));
    EXPECT_TRUE(fs::exists(name(".2.jsonl")));
    // Only three generations are kept; older ones are dropped.
    EXPECT_FALSE(fs::exists(name(".3.jsonl")));
    for (auto suffix : {".jsonl", ".1.jsonl", ".2.jsonl"}) EXPECT_LE(fs::file_size(name(suffix)), 400u);
    // The newest line is in the generation-0 file.
    EXPECT_EQ(test::readJsonLines(name(".jsonl")).back()["sequence"], 7);
}

TEST(TerminalDebugDumpStoreTest, MaintenanceRemovesOldExcessAndOversizedFiles) {
    test::TempDir root;
    fs::path dumps = root / "dumps";
    Uuid id = Uuid::random();
    // A generation-3 file is removed, a fresh name that is no dump name stays, and a 50-byte ".1"
    // file over the 40-byte limit goes.
    test::writeFile(dumps / (id.string() + ".3.jsonl"), "x\n");
    test::writeFile(dumps / "notes.jsonl", "keep\n");
    test::writeFile(dumps / (id.string() + ".1.jsonl"), std::string(50, 'y'));
    TerminalDebugDumpPolicy policy;
    policy.maxFileSizeBytes = 40;
    TerminalDebugDumpStore store(dumps, policy);
    store.performStartupMaintenance();
    EXPECT_FALSE(fs::exists(dumps / (id.string() + ".3.jsonl")));
    EXPECT_FALSE(fs::exists(dumps / (id.string() + ".1.jsonl")));
    EXPECT_TRUE(fs::exists(dumps / "notes.jsonl"));

    // Eight days later everything has expired, even with dumps off.
    auto later = [] { return Date::fromMilliseconds(Date::now().milliseconds() + 8LL * 86400 * 1000); };
    // The third argument supplies the clock; the policy is the default.
    TerminalDebugDumpStore aged(dumps, {}, later);
    aged.performStartupMaintenance();
    // Age alone removes this file, even though its name is no dump name.
    EXPECT_FALSE(fs::exists(dumps / "notes.jsonl"));

    // generation reads the number before ".jsonl"; no number means 0, and a stem that is no UUID
    // gives none.
    EXPECT_EQ(TerminalDebugDumpStore::generation(id.string() + ".2.jsonl"), 2);
    EXPECT_EQ(TerminalDebugDumpStore::generation(id.string() + ".jsonl"), 0);
    EXPECT_FALSE(TerminalDebugDumpStore::generation("x.1.jsonl"));
}

TEST(TerminalDebugDumpStoreTest, FullFolderDropsOtherSessionsOldestFirst) {
    test::TempDir root;
    fs::path dumps = root / "dumps";
    TerminalDebugDumpPolicy policy;
    // A 1000-byte folder limit: two 450-byte files plus a new line exceed it.
    policy.maxDirectorySizeBytes = 1000;
    auto store = std::make_shared<TerminalDebugDumpStore>(dumps, policy);
    Uuid oldest = Uuid::random();
    Uuid newer = Uuid::random();
    test::writeFile(dumps / (oldest.string() + ".jsonl"), std::string(450, 'o'));
    test::writeFile(dumps / (newer.string() + ".jsonl"), std::string(450, 'n'));
    auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // Backdated two hours so it is the oldest by modification time.
    fs::last_write_time(dumps / (oldest.string() + ".jsonl"), past);
    Uuid writer = Uuid::random();
    ASSERT_TRUE(store->prepareForWriting());
    store->record(writer, bytes(std::string(20, 'w')), bytes("w"));
    store->flush();
    EXPECT_FALSE(fs::exists(dumps / (oldest.string() + ".jsonl")));
    EXPECT_TRUE(fs::exists(dumps / (newer.string() + ".jsonl")));
    // The writing session's own file is kept while the oldest other one is removed.
    EXPECT_TRUE(fs::exists(dumps / (writer.string() + ".jsonl")));
}

TEST(TerminalDebugDumpStoreTest, LinkedOrBlockedFolderGetsNoWriter) {
    test::TempDir root;
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    auto linked = std::make_shared<TerminalDebugDumpStore>(root / "link");
    // A symlinked folder gets no writer, and nothing reaches the real folder through the link.
    EXPECT_FALSE(TerminalDebugDumpWriter::create(linked, Uuid::random()));
    EXPECT_TRUE(fs::is_empty(root / "real"));

    test::writeFile(root / "file", "x");
    auto blocked = std::make_shared<TerminalDebugDumpStore>(root / "file");
    // A plain file where the folder should be makes preparation fail.
    EXPECT_FALSE(blocked->prepareForWriting());
}

// Fault mended: a dump file was opened by its path with a wait for a FIFO's reader, which held the
// store's queue. What is no file of ours gets nothing, and the next session's dumps go on.
TEST(TerminalDebugDumpStoreTest, WhatStandsInADumpFilesPlaceIsNeitherWaitedOnNorWritten) {
    test::TempDir root;
    auto store = std::make_shared<TerminalDebugDumpStore>(root / "dumps");
    ASSERT_TRUE(store->prepareForWriting());
    const Uuid piped = Uuid::random();
    const fs::path fifo = root / "dumps" / (piped.string() + ".jsonl");
    // A FIFO in the place of the session's dump file; opening it for writing would wait for a
    // reader.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto writer = TerminalDebugDumpWriter::create(store, piped);
    ASSERT_TRUE(writer);
    // The block must return while nothing reads the FIFO.
    EXPECT_TRUE(test::returnsWithoutAReader(fifo, [&] {
        writer->record(bytes("typed"), bytes("typed"));
        store->flush();
    })) << "the store waited for the FIFO's reader";

    const Uuid linked = Uuid::random();
    test::writeFile(root / "elsewhere", "kept\n");
    // A symlink in the place of a dump file; its target must stay as it was.
    fs::create_symlink(root / "elsewhere", root / "dumps" / (linked.string() + ".jsonl"));
    TerminalDebugDumpWriter::create(store, linked)->record(bytes("typed"), bytes("typed"));
    store->flush();
    EXPECT_EQ(test::readFile(root / "elsewhere"), "kept\n");

    const Uuid plain = Uuid::random();
    TerminalDebugDumpWriter::create(store, plain)->record(bytes("typed"), bytes("typed"));
    store->flush();
    // A new session still gets its line after both refusals.
    EXPECT_EQ(test::readJsonLines(root / "dumps" / (plain.string() + ".jsonl")).size(), 1u);
}

}  // namespace
}  // namespace pelko
