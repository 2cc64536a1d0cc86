/*
 * Checks that input typed while a shell reads with echo off and canonical mode on reaches the log
 * only as a length, never as bytes. Key-by-key input at the line editor is logged as typed. The
 * tests drive real zsh and bash sessions. They poll the shell's terminal modes through /proc to
 * know when a silent read has begun, then rebuild the session's input from the JSON log. Two
 * further tests use `TerminalMasterHandle` directly: one shows that a descriptor whose settings
 * cannot be read counts as silent, the other that small messages queued behind a large paste are
 * announced one by one and arrive in order.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/Base64.hpp"
#include "terminal/TerminalSessionFixture.hpp"

namespace pelko {
namespace {

using SilentInputTest = test::TerminalSessionFixture;

// One wait limit for every poll in this file.
constexpr auto patience = std::chrono::seconds(60);

// Whether the shell's terminal, read through the shell's own standard input, is in the given modes.
bool terminalModesAre(pid_t shell, bool canonical, bool echo) {
    // Opens the shell's own standard input, the terminal it reads, so the modes seen are the ones
    // the shell's reads obey; non-blocking and no controlling-terminal claim keep the open
    // harmless.
    int fd = open(("/proc/" + std::to_string(shell) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    // A shell that has gone, or an unopenable descriptor, reads as "not in those modes", so the
    // caller's wait keeps polling until it gives up.
    if (fd < 0) return false;
    termios settings{};
    bool read = tcgetattr(fd, &settings) == 0;
    close(fd);
    return read && ((settings.c_lflag & ICANON) != 0) == canonical &&
           ((settings.c_lflag & ECHO) != 0) == echo;
}

bool waitForModes(pid_t shell, bool canonical, bool echo) {
    return test::waitFor([&] { return terminalModesAre(shell, canonical, echo); }, patience);
}

struct InputLog {
    std::string text;           // the whole file
    std::string typed;          // the input chunks the log holds, decoded, in order
    std::size_t withheldBytes;  // the lengths of the input events logged without their bytes
    std::size_t withheldEvents;
};

InputLog inputLog(TerminalLogger& logger, const Uuid& session) {
    // Flushes first so lines still buffered by the logger are in the file before it is read.
    logger.flush();
    InputLog log{test::readFile(logger.fileURL()), {}, 0, 0};
    for (const auto& line : test::readJsonLines(logger.fileURL())) {
        if (line["session"] != session.string() || line["event"] != "input") continue;
        auto chunk = base64::decode(line["chunkBase64"].get<std::string>());
        EXPECT_TRUE(chunk);
        if (chunk) log.typed.append(chunk->begin(), chunk->end());
        // A withheld event must carry an empty chunk; its length arrives as a string and is
        // summed.
        if (line.contains("metadata")) {
            EXPECT_TRUE(chunk && chunk->empty());
            log.withheldBytes += std::stoul(line["metadata"]["length"].get<std::string>());
            ++log.withheldEvents;
        }
    }
    return log;
}

void expectNowhere(const InputLog& log, const std::string& secret) {
    EXPECT_EQ(log.text.find(secret), std::string::npos);
    // Base64 of a prefix cut to a multiple of 3 bytes is the same text whatever follows, so an
    // encoded chunk starting with the secret would contain it. An 18-byte secret is checked whole,
    // a 19-byte one by its first 18.
    EXPECT_EQ(log.text.find(base64::encode(secret.substr(0, secret.size() / 3 * 3))), std::string::npos);
    EXPECT_EQ(log.typed.find(secret), std::string::npos);
}

TEST_F(SilentInputTest, ZshPasswordPromptsKeepTheirBytesOffTheLog) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    // At the line editor echo is off too, but input is read key by key: it is logged as typed.
    ASSERT_TRUE(waitForModes(shell, false, false));
    const std::string command = "read -s first; print -r -- first-${#first}\n";
    for (char key : command) type(session.id, std::string(1, key));
    // Canonical with echo off means `read -s` is now waiting, so the keys after this are silent
    // input.
    ASSERT_TRUE(waitForModes(shell, true, false));
    // The page sends a key at a time.
    const std::string first = "Quokka-Hidden-4412";
    // Sends 19 separate messages: 18 letters and the newline.
    for (char key : first + "\n") type(session.id, std::string(1, key));
    ASSERT_TRUE(
        test::waitFor([&] { return bridge->outputContains(session.id.string(), "first-18"); }, patience));

    // Turns echo off by hand instead of with `-s`, reaching the same modes by another route.
    type(session.id, "stty -echo; read second; stty echo; print -r -- second-${#second}\n");
    ASSERT_TRUE(waitForModes(shell, true, false));
    const std::string second = "Wombat-Covert-9087";
    // This secret and its newline go as one message.
    type(session.id, second + "\n");
    ASSERT_TRUE(
        test::waitFor([&] { return bridge->outputContains(session.id.string(), "second-18"); }, patience));

    auto log = inputLog(*logger, session.id);
    expectNowhere(log, first);
    expectNowhere(log, second);
    // 19 one-key messages plus one whole message make 20 events. Their bytes are 18+1 and 18+1,
    // giving 38.
    EXPECT_EQ(log.withheldEvents, first.size() + 2);
    EXPECT_EQ(log.withheldBytes, first.size() + second.size() + 2);
    // The command typed at the line editor must be logged in full, since non-canonical input is
    // not withheld.
    EXPECT_NE(log.typed.find(command), std::string::npos) << log.typed;
    EXPECT_NE(log.typed.find("stty -echo; read second"), std::string::npos) << log.typed;
}

TEST_F(SilentInputTest, BashSilentReadKeepsItsBytesOffTheLog) {
    auto session = addSession("/bin/bash");
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    type(session.id, "read -s hidden; echo hidden-${#hidden}\n");
    ASSERT_TRUE(waitForModes(shell, true, false));
    const std::string secret = "Numbat-Private-3141";
    type(session.id, secret + "\n");
    ASSERT_TRUE(
        test::waitFor([&] { return bridge->outputContains(session.id.string(), "hidden-19"); }, patience));

    auto log = inputLog(*logger, session.id);
    expectNowhere(log, secret);
    // 19 letters and the newline give 20 withheld bytes.
    EXPECT_EQ(log.withheldBytes, secret.size() + 1);
    EXPECT_NE(log.typed.find("read -s hidden"), std::string::npos) << log.typed;
}

TEST(TerminalMasterHandleTest, SettingsThatCannotBeReadCountAsSilent) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // A pipe's write end stands in for a terminal master; `tcgetattr` cannot read its settings.
    TerminalMasterHandle handle(fds[1]);
    std::atomic<int> announced{0};
    std::atomic<bool> silent{false};
    TerminalMasterHandle::Handlers handlers;
    handlers.onData = [](std::span<const std::uint8_t>) {};
    handlers.onWriting = [&](std::span<const std::uint8_t> message, bool atSilentPrompt) {
        // True only if the announcement is flagged silent and covers all 3 bytes.
        silent = atSilentPrompt && message.size() == 3;
        ++announced;
    };
    handle.startReading(std::move(handlers));
    const std::string input = "abc";
    ASSERT_TRUE(handle.queueInput(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), 3)));
    ASSERT_TRUE(test::waitFor([&] { return announced == 1; }, patience));
    EXPECT_TRUE(silent);
    handle.close();
    close(fds[0]);
}

// Small messages queued behind a paste the program has not read yet share the paste's last piece, yet
// each is written and announced on its own (so whether it is typed at a silent prompt is asked as its
// own first byte goes), and everything reaches the program in order.
TEST(TerminalMasterHandleTest, JoinedMessagesAreAnnouncedOneByOneAndArriveInOrder) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Opens the follower side so the test can read what the handle writes.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    // Raw mode passes bytes unchanged with no echo, so what is read can be compared byte for byte.
    cfmakeraw(&settings);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);

    TerminalMasterHandle handle(master);
    std::mutex mutex;
    std::vector<std::string> announced;
    TerminalMasterHandle::Handlers handlers;
    handlers.onData = [](std::span<const std::uint8_t>) {};
    handlers.onWriting = [&](std::span<const std::uint8_t> part, bool) {
        std::lock_guard lock(mutex);
        announced.emplace_back(part.begin(), part.end());
    };
    handle.startReading(std::move(handlers));
    auto queue = [&](const std::string& text) {
        return handle.queueInput(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // 200 KiB written before anything reads the follower, so the three messages queue behind it.
    const std::string paste(200 * 1024, 'a');
    ASSERT_TRUE(queue(paste));
    for (const char* message : {"m1", "m2", "m3"}) ASSERT_TRUE(queue(message));

    const std::string expected = paste + "m1m2m3";
    std::string read;
    ASSERT_TRUE(test::waitFor(
        [&] {
            // Waits at most 100 ms for data, then drains every non-blocking read available.
            pollfd ready{slave, POLLIN, 0};
            poll(&ready, 1, 100);
            char buffer[65536];
            for (ssize_t count; (count = ::read(slave, buffer, sizeof buffer)) > 0;)
                read.append(buffer, count);
            return read.size() >= expected.size();
        },
        patience));
    EXPECT_TRUE(read == expected) << "out of order";
    // The queue empties only after every byte has been written.
    ASSERT_TRUE(test::waitFor([&] { return handle.queuedInputBytes() == 0; }, patience));
    std::lock_guard lock(mutex);
    // The paste takes at least one announcement, and each message one of its own.
    ASSERT_GE(announced.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(announced.end() - 3, announced.end()),
              (std::vector<std::string>{"m1", "m2", "m3"}));
    std::string all;
    for (const auto& part : announced) all += part;
    // Joined, the announcements equal the input, so no part was announced twice or left out.
    EXPECT_TRUE(all == expected);
    handle.close();
    close(slave);
}

}  // namespace
}  // namespace pelko
