#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Base64.hpp"
#include "terminal/TerminalSessionFixture.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

using ZshSessionTest = test::TerminalSessionFixture;

std::optional<pid_t> childOf(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    pid_t child = 0;
    if (children >> child) return child;
    return std::nullopt;
}

// Waits until the shell's child has become `program` and leads the terminal's foreground group, so that
// an interrupt reaches it rather than the shell (which ignores it); 0 if that never happens.
pid_t waitForForeground(pid_t shell, const std::string& program) {
    pid_t sleeper = 0;
    test::waitFor([&] {
        auto child = childOf(shell);
        if (!child) return false;
        std::ifstream stat("/proc/" + std::to_string(*child) + "/stat");
        std::string pid, name, state;
        long parent = 0, group = 0, session = 0, tty = 0, foreground = 0;
        if (!(stat >> pid >> name >> state >> parent >> group >> session >> tty >> foreground)) return false;
        if (name != "(" + program + ")" || group <= 0 || group != foreground) return false;
        sleeper = *child;
        return true;
    });
    return sleeper;
}

pid_t waitForForegroundSleep(pid_t shell) {
    return waitForForeground(shell, "sleep");
}

TEST_F(ZshSessionTest, LoginShellStartsInItsFolderWithTheTerminalEnvironment) {
    test::TempDir folder;
    auto session = addSession("/bin/zsh", folder.path().string());
    ASSERT_GT(waitForCreated(session.id), 0);
    auto created = bridge->events("created").front().created;
    EXPECT_EQ(created->workingDirectory, folder.path().string());
    EXPECT_EQ(created->cols, 120);
    EXPECT_EQ(created->rows, 40);

    type(session.id,
         "print -r -- \"E=$PELKO_TERMINAL|$TERM|$COLORTERM|$ZDOTDIR|$PELKO_ZDOTDIR_RESTORED|"
         "${PATH%%:*}|$(pwd -P)|${options[login]}|\"\n");
    const auto& env = Environment::process();
    std::string expected = "E=1|" + env.get("TERM").value_or("xterm-256color") + "|" +
                           env.get("COLORTERM").value_or("truecolor") + "||1|" +
                           installer->shimDirectory().string() + "|" + fs::canonical(folder.path()).string() +
                           "|on|";
    EXPECT_TRUE(waitForOutput(session.id, expected)) << bridge->output(session.id.string());
    // On the reader thread, every output chunk is followed by an activity event (the main thread's
    // events may fall in between, and the newest chunk's activity may still be on its way).
    auto events = bridge->events();
    std::erase_if(events, [](auto& e) { return e.type != "output" && e.type != "activity"; });
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        if (events[i].type == "output") {
            EXPECT_EQ(events[i + 1].type, "activity");
        }
    }
}

TEST_F(ZshSessionTest, TypedInputEchoesAndResizeReachesTheShell) {
    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    type(session.id, "echo hi-$((6*7))\n");
    EXPECT_TRUE(waitForOutput(session.id, "hi-42"));
    EXPECT_TRUE(waitForOutput(session.id, "echo hi-$((6*7))"));

    service->resizeSession(session.id, 100, 33);
    type(session.id, "stty size\n");
    EXPECT_TRUE(waitForOutput(session.id, "33 100"));
    auto resizes = bridge->events("resize");
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0].cols, 100);
    EXPECT_EQ(resizes[0].rows, 33);
}

TEST_F(ZshSessionTest, InterruptStopsTheRunningCommand) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    type(session.id, "sleep 30\n");
    pid_t sleeper = waitForForegroundSleep(shell);
    ASSERT_GT(sleeper, 0);
    service->sendSignal(session.id, "sigint");
    ASSERT_TRUE(test::waitFor([&] { return kill(sleeper, 0) != 0 || !childOf(shell); }));
    type(session.id, "echo back-$((2+3))\n");
    EXPECT_TRUE(waitForOutput(session.id, "back-5"));
}

TEST_F(ZshSessionTest, OtherSignalNamesDoNothing) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    type(session.id, "sleep 30\n");
    pid_t sleeper = waitForForegroundSleep(shell);
    ASSERT_GT(sleeper, 0);
    service->sendSignal(session.id, "SIGKILL");
    service->sendSignal(session.id, "INT");
    MainQueue::shared().drain();
    EXPECT_EQ(childOf(shell), sleeper);
    type(session.id, "\x03");  // the terminal's own interrupt key
    type(session.id, "echo still-$((1+1))\n");
    EXPECT_TRUE(waitForOutput(session.id, "still-2"));
    EXPECT_EQ(bridge->events("exit").size(), 0u);
}

TEST_F(ZshSessionTest, CodexRunIsWrappedInMarkers) {
    // The user's .zshrc: none, and one that puts the real codex's folder first and sets the hook
    // lists outright, as hand-written prompts and some frameworks do.
    const fs::path zshrc = home / ".zshrc";
    ASSERT_FALSE(fs::exists(zshrc));
    struct Removal {
        fs::path file;
        ~Removal() { fs::remove(file); }
    } removal{zshrc};
    for (const std::string& layout :
         {std::string(),
          "path=(" + fakeBin.string() + " $path)\nprecmd_functions=()\npreexec_functions=()\n"}) {
        SCOPED_TRACE(layout);
        fs::remove(zshrc);
        if (!layout.empty()) test::writeFile(zshrc, layout);
        auto session = addSession();
        ASSERT_GT(waitForCreated(session.id), 0);
        type(session.id, "codex --version\n");
        const std::string end = "\x1b]633;pelko-codex:end;status=0\x07";
        EXPECT_TRUE(waitForOutput(session.id, "fake-codex-ran --version"));
        ASSERT_TRUE(waitForOutput(session.id, end)) << bridge->output(session.id.string());
        std::string output = bridge->output(session.id.string());
        auto start = output.find("\x1b]633;pelko-codex:start\x07");
        auto ran = output.find("fake-codex-ran --version");
        ASSERT_NE(start, std::string::npos);
        ASSERT_NE(ran, std::string::npos);
        EXPECT_LT(start, ran);
        EXPECT_LT(ran, output.find(end));
        service->closeSession(session.id);
        bridge->clear();
    }
}

TEST_F(ZshSessionTest, ExitCodesAreReported) {
    auto three = addSession();
    auto killed = addSession();
    ASSERT_GT(waitForCreated(three.id), 0);
    ASSERT_GT(waitForCreated(killed.id), 0);
    type(three.id, "exit 3\n");
    type(killed.id, "kill -9 $$\n");
    ASSERT_TRUE(test::waitFor([&] { return bridge->events("exit").size() == 2; }));
    for (auto& event : bridge->events("exit")) {
        EXPECT_EQ(*event.code, event.sessionId == three.id.string() ? 3 : -9);
    }
    for (auto& event : bridge->events("status")) {
        if (event.text == "terminated") {
            EXPECT_EQ(*event.code, event.sessionId == three.id.string() ? 3 : -9);
        } else {
            EXPECT_FALSE(event.code);
        }
    }
    auto snapshot = bridge->lastSnapshot();
    ASSERT_TRUE(snapshot);
    for (auto& entry : snapshot->sessions) EXPECT_EQ(entry.status, "terminated");

    // Any configuration change starts the exited sessions again.
    bridge->clear();
    store->update(false, [](AppConfig&) {});
    EXPECT_GT(waitForCreated(three.id), 0);
    EXPECT_GT(waitForCreated(killed.id), 0);
}

TEST_F(ZshSessionTest, FastExitDeliversAllOfItsOutputBeforeTheExit) {
    fs::path script = root / "fast.sh";
    writeExecutable(script, "#!/bin/sh\nhead -c 20480 /dev/zero | tr '\\0' x\n");
    auto session = addSession(script.string());
    ASSERT_TRUE(test::waitFor([&] { return !bridge->events("exit").empty(); }));
    std::string output = bridge->output(session.id.string());
    EXPECT_EQ(std::count(output.begin(), output.end(), 'x'), 20480);
    // Nothing arrives after the exit.
    auto events = bridge->events();
    auto exitAt = std::find_if(events.begin(), events.end(), [](auto& e) { return e.type == "exit"; });
    EXPECT_TRUE(std::none_of(exitAt, events.end(), [](auto& e) { return e.type == "output"; }));
}

TEST_F(ZshSessionTest, AnExitedShellTakesNoMoreInputResizesOrSignals) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    type(session.id, "exit\n");
    // The exit watch reaps the shell on its own thread; the main queue is not turned meanwhile, so the
    // session's end has not been handled yet and its pid is free for another process to take.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(kill(shell, 0) != 0 && errno == ESRCH) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kill(shell, 0), -1);
    service->resizeSession(session.id, 90, 30);
    type(session.id, "echo too-late\n");
    service->sendSignal(session.id, "SIGINT");
    ASSERT_TRUE(test::waitFor([&] { return !bridge->events("exit").empty(); }));
    EXPECT_FALSE(bridge->hasStatus(session.id.string(), "failed"));
    EXPECT_TRUE(bridge->events("error").empty());
    logger->flush();
    std::string log = test::readFile(logger->fileURL());
    auto count = [&log](const std::string& text) {
        std::size_t found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count("\"event\":\"input\""), 1u);
    EXPECT_EQ(count("\"event\":\"resize\""), 0u);
    EXPECT_EQ(count("\"event\":\"signal\""), 0u);
}

TEST_F(ZshSessionTest, OutputHeldByTheNormalizerIsDeliveredBeforeTheExit) {
    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    // An escape sequence that nothing ends: only the session's end can release it.
    type(session.id, "printf 'xxxxxxxxxx\\033]0;title-without-terminator'; exit\n");
    ASSERT_TRUE(test::waitFor([&] { return !bridge->events("exit").empty(); }));
    std::string output;
    for (auto& event : bridge->events()) {
        if (event.type == "exit") break;
        if (event.type == "output") output += event.text;
    }
    EXPECT_NE(output.find("xxxxxxxxxx\x1b]0;title-without-terminator"), std::string::npos) << output;
}

TEST_F(ZshSessionTest, EndedSessionsAreReapedNotLeftAsZombies) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    service->closeSession(session.id);
    EXPECT_TRUE(test::waitFor([&] { return kill(shell, 0) != 0 && errno == ESRCH; }));
    // Closing a live session with the feature on reports no "closed" status.
    EXPECT_FALSE(bridge->hasStatus(session.id.string(), "closed"));
    // Input after the end is ignored.
    type(session.id, "echo gone\n");
    MainQueue::shared().drain();
}

TEST_F(ZshSessionTest, FailedStartDuringReconciliationShowsFailed) {
    auto session = addSession("/nonexistent/zsh");
    ASSERT_TRUE(test::waitFor([&] { return bridge->hasStatus(session.id.string(), "failed"); }));
    MainQueue::shared().drain();
    auto errors = bridge->events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "spawnFailed(code: 2)");
    auto snapshot = bridge->lastSnapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->sessions.size(), 1u);
    EXPECT_EQ(snapshot->sessions[0].status, "failed");
}

TEST_F(ZshSessionTest, NativeKeysGoToTheFocusedSession) {
    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    auto key = NativeKeyEvent::fromGdk('Q', 24, 1u << 0);
    EXPECT_FALSE(service->handleNativeKeyDown(key));  // nothing focused yet
    service->setInputFocus(session.id, true);
    service->setInputFocus(Uuid::random(), false);
    EXPECT_TRUE(service->handleNativeKeyDown(key));
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xff0d, 36, 0)));  // Return
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xff30, 0, 0)));   // Eisu, no source
    EXPECT_TRUE(waitForOutput(session.id, "Q"));
    // Removing the focused session from the configuration clears the focus.
    store->update(false, [](AppConfig& config) { config.cliSessions.clear(); });
    ASSERT_TRUE(test::waitFor([&] { return !service->activeInputSessionID(); }));
}

// Fault mended: a key typed right after one the page turns into input (the key ending a dead-key
// sequence, Return) went straight to the shell, before the page's input for the earlier key: "'h"
// became "h'". Keys typed while the page owes input go through the page too, in order; once it has sent
// what it owes, they go straight again. A key that gives no input (a modifier, a dead key alone) owes
// nothing, nor does a key coming back unused. (A key the page never answers is given up on after a second: a
// machine so loaded that a second passes between two calls here skips those checks.)
TEST_F(ZshSessionTest, KeysTypedBehindOnesThePageAnswersGoThroughThePageInOrder) {
    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    service->setInputFocus(session.id, true);
    const auto letter = [&](char c) { return NativeKeyEvent::fromGdk(static_cast<unsigned char>(c), 38, 0); };
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xffe1, 50, 0)));        // Shift
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xfe51, 48, 0, true)));  // dead acute
    auto back = NativeKeyEvent::fromGdk(0xff1b, 9, 0, true);  // an Escape the page left, back again
    back.returning = true;
    EXPECT_FALSE(service->handleNativeKeyDown(back));
    EXPECT_TRUE(service->handleNativeKeyDown(letter('a'))) << "nothing was owed";

    for (const auto& [owing, answers] : std::vector<std::pair<NativeKeyEvent, std::string>>{
             {NativeKeyEvent::fromGdk(' ', 65, 0, true), "'"},
             {NativeKeyEvent::fromGdk(0xff0d, 36, 0), "\r"}}) {
        const auto left = std::chrono::steady_clock::now();
        EXPECT_FALSE(service->handleNativeKeyDown(owing));
        const bool h = service->handleNativeKeyDown(letter('h'));
        const bool i = service->handleNativeKeyDown(letter('i'));
        if (std::chrono::steady_clock::now() - left >= std::chrono::seconds(1)) GTEST_SKIP() << "too slow";
        EXPECT_FALSE(h);
        EXPECT_FALSE(i);
        type(session.id, answers);  // the page's input, in order
        type(session.id, "h");
        EXPECT_FALSE(service->handleNativeKeyDown(letter('j'))) << "the page still owes the i";
        type(session.id, "i");
        type(session.id, "j");
        EXPECT_TRUE(service->handleNativeKeyDown(letter('k')));
    }
    // The shell echoes "a'hijk", then, as the quote is still open, "hijk" on its continuation line.
    EXPECT_TRUE(test::waitFor([&] {
        const auto output = bridge->output(session.id.string());
        const auto first = output.find("a'hijk");
        return first != std::string::npos && output.find("hijk", first + 6) != std::string::npos;
    })) << bridge->output(session.id.string());
}

// Fault mended: two kinds of key left to the page owed nothing, so a letter typed right after went
// straight to the shell, before the page's input: a cursor key, which the page turns into an escape
// sequence though it has no text, and the key ending a dead-key sequence typed while the page still owed
// the input of earlier keys ("h" then "é" then "x" read "hxé").
TEST_F(ZshSessionTest, CursorKeysAndCompositionsBehindOwedKeysAreOwedByThePage) {
    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    service->setInputFocus(session.id, true);
    const auto letter = [&](char c) { return NativeKeyEvent::fromGdk(static_cast<unsigned char>(c), 38, 0); };
    auto deadAcute = NativeKeyEvent::fromGdk(0xfe51, 48, 0, true);
    auto endingE = NativeKeyEvent::fromGdk('e', 26, 0, true);
    endingE.continuing = true;

    const auto left = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xff51, 113, 0)));  // Left
    const bool afterLeft = service->handleNativeKeyDown(letter('x'));
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xff0d, 36, 0)));  // Return
    const bool h = service->handleNativeKeyDown(letter('h'));
    EXPECT_FALSE(service->handleNativeKeyDown(deadAcute));
    EXPECT_FALSE(service->handleNativeKeyDown(endingE));
    if (std::chrono::steady_clock::now() - left >= std::chrono::seconds(1)) GTEST_SKIP() << "too slow";
    EXPECT_FALSE(afterLeft) << "the page owes the Left";
    EXPECT_FALSE(h);
    for (const char* answer : {"\x1b[D", "x", "\r", "h"}) type(session.id, answer);
    const bool afterE = service->handleNativeKeyDown(letter('y'));
    if (std::chrono::steady_clock::now() - left >= std::chrono::seconds(1)) GTEST_SKIP() << "too slow";
    EXPECT_FALSE(afterE) << "the page still owes the é";
    type(session.id, "\xc3\xa9");
    type(session.id, "y");
    EXPECT_TRUE(service->handleNativeKeyDown(letter('z')));
    EXPECT_TRUE(test::waitFor([&] {
        return bridge->output(session.id.string()).find("yz") != std::string::npos;
    })) << bridge->output(session.id.string());
}

// Faults mended: only Latin-1 and cursor keys were counted as owed, so a letter typed after a Cyrillic
// letter, the euro sign, a keypad digit or a function key left to the page overtook its input; and any
// input of the page paid for a key, also a report the program asked for. Every key that stands for a
// character is written here as its UTF-8; every other key but a modifier owes the page, and only typed
// input pays for it.
TEST_F(ZshSessionTest, CharactersOfAnyLayoutGoStraightAndEveryOtherKeyOwesThePageTypedInput) {
    auto session = addSession();
    ASSERT_GT(waitForCreated(session.id), 0);
    service->setInputFocus(session.id, true);
    const auto letter = [&](char c) { return NativeKeyEvent::fromGdk(static_cast<unsigned char>(c), 38, 0); };
    EXPECT_TRUE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0x6d0, 33, 0, false, 0x43f)));  // п
    EXPECT_TRUE(
        service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0x20ac, 26, 0x80, false, 0x20ac)));  // AltGr €
    EXPECT_TRUE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xffb1, 87, 0x10, false, '1')));  // KP_1
    EXPECT_TRUE(
        service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xffab, 86, 0x10, false, '+')));  // KP_Add
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xffe3, 37, 0)));  // Control alone
    EXPECT_TRUE(service->handleNativeKeyDown(letter('a'))) << "nothing was owed";

    const auto left = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xffbe, 67, 0)));  // F1
    const bool afterF1 = service->handleNativeKeyDown(letter('b'));
    EXPECT_FALSE(service->handleNativeKeyDown(NativeKeyEvent::fromGdk(0xff0d, 36, 0)));  // Return
    const bool afterReturn = service->handleNativeKeyDown(letter('c'));
    if (std::chrono::steady_clock::now() - left >= std::chrono::seconds(1)) GTEST_SKIP() << "too slow";
    EXPECT_FALSE(afterF1) << "the page owes the F1";
    EXPECT_FALSE(afterReturn);
    for (const char* answer : {"\x1bOP", "b"}) type(session.id, answer);
    // Reports of the cursor's place and the terminal's kind come in between: they pay for nothing.
    type(session.id, "\x1b[3;1R");
    type(session.id, "\x1b[?62;22c");
    const bool afterReports = service->handleNativeKeyDown(letter('d'));
    if (std::chrono::steady_clock::now() - left >= std::chrono::seconds(1)) GTEST_SKIP() << "too slow";
    EXPECT_FALSE(afterReports) << "the page still owes the Return and the c";
    for (const char* answer : {"\r", "c", "d"}) type(session.id, answer);
    EXPECT_TRUE(service->handleNativeKeyDown(letter('e')));
}

// Sends `text` as a page sends a paste: in messages of at most `messageBytes`.
void sendInPieces(const std::function<void(const std::string&)>& type, const std::string& text,
                  std::size_t messageBytes) {
    for (std::size_t offset = 0; offset < text.size(); offset += messageBytes)
        type(text.substr(offset, messageBytes));
}

TEST_F(ZshSessionTest, AProgramThatNeverReadsKeepsItsInputUntilAnInterruptDropsIt) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    type(session.id, "sleep 30\n");
    ASSERT_GT(waitForForegroundSleep(shell), 0);
    // 1.2 MB of commands typed ahead while sleep reads nothing; each would leave its mark if it ran.
    fs::path mark = root / "typed-ahead-ran";
    std::string commands;
    while (commands.size() < 1200 * 1000)
        commands += "touch " + mark.string() + " # " + std::string(900, 'q') + "\n";
    sendInPieces([&](const std::string& piece) { type(session.id, piece); }, commands, 64 * 1024);
    // A message past the queue's bound is refused whole; the session goes on.
    type(session.id, std::string(TerminalMasterHandle::inputQueueLimit, 'Z'));
    MainQueue::shared().drain();
    EXPECT_FALSE(bridge->hasStatus(session.id.string(), "failed"));
    auto errors = bridge->events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.rfind("input_refused: ", 0), 0u) << errors[0].text;
    EXPECT_EQ(bridge->lastSnapshot()->sessions[0].status, "ready");

    // The interrupt does not wait behind the queue, and drops it with what the terminal held, as the
    // terminal's own interrupt key does: the next command runs at once, and nothing typed ahead ran
    // before it (the shell reads in order).
    service->sendSignal(session.id, "SIGINT");
    type(session.id, "print -r -- back-$((2+3))\n");
    EXPECT_TRUE(waitForOutput(session.id, "back-5"));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(bridge->output(session.id.string()).find("ZZZZ"), std::string::npos);
    EXPECT_EQ(bridge->events("error").size(), 1u);
    EXPECT_FALSE(bridge->hasStatus(session.id.string(), "failed"));
}

TEST_F(ZshSessionTest, AnInterruptedPasteIntoCatRunsNothingOfItsRest) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    fs::path file = root / "pasted.txt";
    fs::path mark = root / "paste-ran";
    type(session.id, "cat > " + file.string() + "\n");
    ASSERT_GT(waitForForeground(shell, "cat"), 0);
    // A pasted script meant as data: every line would leave the mark if the shell ran it.
    std::string script;
    while (script.size() < (std::size_t{1} << 20)) script += "touch " + mark.string() + "\n";
    type(session.id, script);
    service->sendSignal(session.id, "SIGINT");
    ASSERT_TRUE(test::waitFor([&] { return !childOf(shell); }));
    type(session.id, "print -r -- after-$((40+2))\n");
    EXPECT_TRUE(waitForOutput(session.id, "after-42"));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_LE(fs::file_size(file), script.size());
}

TEST_F(ZshSessionTest, AProgramThatKeepsItsInputAtAnInterruptKeepsIt) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    type(session.id, "stty noflsh; sleep 30\n");
    ASSERT_GT(waitForForegroundSleep(shell), 0);
    type(session.id, "print -r -- kept-$((3+4))\n");
    service->sendSignal(session.id, "SIGINT");
    EXPECT_TRUE(waitForOutput(session.id, "kept-7"));
}

TEST_F(ZshSessionTest, ASignalNameIsReadInAsciiWhateverTheLocale) {
    std::string missing;
    for (const char* locale : {"C.UTF-8", "tr_TR.UTF-8", "az_AZ.UTF-8"}) {
        SCOPED_TRACE(locale);
        std::string previous = setlocale(LC_ALL, nullptr);
        if (!setlocale(LC_ALL, locale)) {
            missing += std::string(" ") + locale;
            continue;
        }
        auto session = addSession();
        pid_t shell = waitForCreated(session.id);
        ASSERT_GT(shell, 0);
        for (const char* name : {"sigint", "Sigint", "SIGINT"}) {
            SCOPED_TRACE(name);
            type(session.id, "sleep 30\n");
            pid_t sleeper = waitForForegroundSleep(shell);
            ASSERT_GT(sleeper, 0);
            service->sendSignal(session.id, name);
            EXPECT_TRUE(test::waitFor([&] { return kill(sleeper, 0) != 0 || childOf(shell) != sleeper; }));
        }
        setlocale(LC_ALL, previous.c_str());
        service->closeSession(session.id);
        bridge->clear();
    }
    if (!missing.empty())
        GTEST_SKIP() << "locales not generated on this machine (scripts/setup makes them):" << missing;
}

class ZshSessionsInputBoundTest : public test::TerminalSessionFixture {
  protected:
    void SetUp() override {
        inputBoundAllSessions = std::size_t{1} << 20;
        TerminalSessionFixture::SetUp();
    }
};

TEST_F(ZshSessionsInputBoundTest, InputQueuedForAllSessionsTogetherHasABound) {
    auto first = addSession();
    auto second = addSession();
    pid_t firstShell = waitForCreated(first.id);
    pid_t secondShell = waitForCreated(second.id);
    ASSERT_GT(firstShell, 0);
    ASSERT_GT(secondShell, 0);
    for (const auto& [id, shell] : {std::pair{first.id, firstShell}, std::pair{second.id, secondShell}}) {
        type(id, "sleep 30\n");
        ASSERT_GT(waitForForegroundSleep(shell), 0);
    }
    // Each message is within its session's own bound; together they are past the bound of all. In
    // lines: a terminal takes and discards without end a line that never ends, so one queue could
    // drain before the other message comes.
    std::string ahead;
    while (ahead.size() < 700 * 1024) ahead += std::string(1023, 'a') + "\n";
    type(first.id, ahead);
    type(second.id, ahead);
    MainQueue::shared().drain();
    auto errors = bridge->events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].sessionId, second.id.string());
    EXPECT_EQ(errors[0].text.rfind("input_refused: ", 0), 0u) << errors[0].text;
    EXPECT_NE(errors[0].text.find("all sessions"), std::string::npos) << errors[0].text;

    // Refused whole and the session goes on: once the first session's input is dropped, it fits.
    service->sendSignal(first.id, "SIGINT");
    type(second.id, ahead);
    MainQueue::shared().drain();
    EXPECT_EQ(bridge->events("error").size(), 1u);
    service->sendSignal(second.id, "SIGINT");
    for (const auto& id : {first.id, second.id}) {
        type(id, "print -r -- on-$((6*7))\n");
        EXPECT_TRUE(waitForOutput(id, "on-42"));
        EXPECT_FALSE(bridge->hasStatus(id.string(), "failed"));
    }
}
// A field of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::size_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Makes VmHWM the present resident size; false where the kernel cannot.
bool resetPeakResidentSize() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool reset = write(fd, "5", 1) == 1;
    close(fd);
    return reset;
}

// Whether `process` has `file` open.
bool holdsOpen(pid_t process, const fs::path& file) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(process) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        if (fs::read_symlink(it->path(), error) == file) return true;
    }
    return false;
}

TEST_F(ZshSessionTest, EightProgramsThatStopReadingHoldNoMoreThanTheBoundOfAllSessions) {
    // At the default bounds: each message is as large as a session's own bound; four of them fill the
    // bound of all sessions.
    const std::size_t messageBytes = TerminalMasterHandle::inputQueueLimit;
    const std::size_t bound = TerminalCoordinator::defaultInputLimitAllSessions;
    const std::size_t taken = messageBytes - (std::size_t{1} << 20);  // each program leaves 1 MiB unread
    ASSERT_EQ(inputBoundAllSessions, bound);
    const auto patience = std::chrono::seconds(300);

    // The programs begin to read only once the gate closes, so the bound decides which messages are
    // taken, however fast the machine is. Each counts the bytes it took that are not "y".
    const fs::path gate = root / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    struct Gate {
        int fd;
        void lift() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        ~Gate() { lift(); }
    } gateWriter{open(gate.c_str(), O_RDWR | O_CLOEXEC)};  // a writer: the readers' opens do not wait
    ASSERT_GE(gateWriter.fd, 0);
    struct Program {
        CLISessionConfig session;
        fs::path count;
    };
    std::vector<Program> programs;
    for (int i = 0; i < 8; ++i) {
        programs.push_back({addSession(), root / ("count-" + std::to_string(i))});
        auto& program = programs.back();
        pid_t shell = waitForCreated(program.session.id);
        ASSERT_GT(shell, 0);
        type(program.session.id, "stty raw -echo; cat " + gate.string() + " >/dev/null; head -c " +
                                     std::to_string(taken) + " | tr -d y | wc -c > " +
                                     program.count.string() + "; sleep 600\n");
        pid_t cat = waitForForeground(shell, "cat");
        ASSERT_GT(cat, 0);
        ASSERT_TRUE(test::waitFor([&] { return holdsOpen(cat, gate); }));
    }
    auto counted = [&](const Program& program) {
        return test::waitFor([&] { return fs::exists(program.count) && fs::file_size(program.count) > 0; },
                             patience);
    };
    auto refusals = [&] {
        std::set<std::string> refused;
        for (const auto& error : bridge->events("error")) {
            EXPECT_EQ(error.text.rfind("input_refused: ", 0), 0u) << error.text;
            refused.insert(error.sessionId);
        }
        return refused;
    };

    const std::string first(messageBytes, 'x');
    const std::string again(messageBytes, 'y');
    // Growth from here is what the sessions hold (the peak is read, where the kernel can reset it).
    const std::size_t baseline = statusBytes("VmRSS");
    bool peakReset = resetPeakResidentSize();
    std::size_t highest = baseline;
    auto checkHeld = [&] {
        EXPECT_LE(coordinator->queuedInputBytes(), bound);
        highest = std::max(highest, statusBytes("VmRSS"));
    };

    for (const auto& program : programs) {
        type(program.session.id, first);
        checkHeld();
    }
    MainQueue::shared().drain();
    // Nothing reads yet: four fill the bound, the others are refused whole.
    auto refused = refusals();
    EXPECT_EQ(refused.size(), 4u);
    for (std::size_t i = 0; i < programs.size(); ++i)
        EXPECT_EQ(refused.count(programs[i].session.id.string()), i < 4 ? 0u : 1u) << i;

    gateWriter.lift();
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(counted(programs[i])) << i;
        checkHeld();
    }
    // What the first four left unread is all they hold now, so each of the others fits in turn.
    for (std::size_t i = 4; i < programs.size(); ++i) {
        type(programs[i].session.id, again);
        checkHeld();
        ASSERT_TRUE(counted(programs[i])) << i;
        checkHeld();
    }
    EXPECT_EQ(refusals().size(), 4u);
    // A piece is freed on the I/O thread just after its last byte is written, which a reader can see first.
    EXPECT_TRUE(test::waitFor([&] { return coordinator->queuedInputBytes() <= programs.size() << 20; }))
        << coordinator->queuedInputBytes();
    for (std::size_t i = 0; i < programs.size(); ++i) {
        // The first message reached the first four; nothing of it the others, which read only the second.
        EXPECT_EQ(std::stoull(test::readFile(programs[i].count)), i < 4 ? taken : 0u) << i;
        EXPECT_FALSE(bridge->hasStatus(programs[i].session.id.string(), "failed"));
    }

    if (peakReset) highest = std::max(highest, statusBytes("VmHWM"));
        // Eight messages were taken, 512 MiB; what was held at once stays within the bound. The margin is
        // for the log's queue and the allocator's own. A sanitizer's allocator keeps freed memory a while.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(highest - baseline, bound + (std::size_t{64} << 20))
        << "grew by " << ((highest - baseline) >> 20) << " MiB";
#endif
}

// Types `letters` letters into a program that has stopped reading, each through `send`, and returns what
// the queue counts then and how far the process grew; then lets the program read and checks that every
// byte reaches it in order.
class ZshHeldInputTest : public ZshSessionTest {
  protected:
    struct HeldInput {
        std::size_t counted = 0;
        std::size_t grown = 0;
    };
    HeldInput holdLettersForAStoppedProgram(std::size_t letters,
                                            const std::function<void(const Uuid&, char)>& send);
};

ZshHeldInputTest::HeldInput ZshHeldInputTest::holdLettersForAStoppedProgram(
    std::size_t letters, const std::function<void(const Uuid&, char)>& send) {
    HeldInput held;
    const fs::path gate = root / "gate";
    const fs::path out = root / "read.txt";
    EXPECT_EQ(mkfifo(gate.c_str(), 0600), 0);
    int gateWriter = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(gateWriter, 0);
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    pid_t cat = shell > 0
                    ? (type(session.id, "stty raw -echo; cat " + gate.string() + " >/dev/null; head -c " +
                                            std::to_string(letters) + " > " + out.string() + "; sleep 600\n"),
                       waitForForeground(shell, "cat"))
                    : -1;
    if (gateWriter < 0 || cat <= 0 || !test::waitFor([&] { return holdsOpen(cat, gate); })) {
        ADD_FAILURE() << "no program waits at the gate";
        if (gateWriter >= 0) close(gateWriter);
        return held;
    }

    std::string expected(letters, ' ');
    for (std::size_t i = 0; i < letters; ++i) expected[i] = static_cast<char>('a' + i % 26);
    const std::size_t baseline = statusBytes("VmRSS");
    for (char byte : expected) send(session.id, byte);
    held.counted = coordinator->queuedInputBytes();
    held.grown = statusBytes("VmRSS") - std::min(baseline, statusBytes("VmRSS"));
    EXPECT_LE(held.counted, TerminalMasterHandle::inputQueueLimit);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(held.grown, held.counted + (std::size_t{16} << 20))
        << "grew by " << (held.grown >> 20) << " MiB, counted " << (held.counted >> 20) << " MiB";
#endif
    EXPECT_TRUE(bridge->events("error").empty());

    close(gateWriter);
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(out) && fs::file_size(out) == letters; },
                              std::chrono::seconds(120)));
    EXPECT_TRUE(test::readFile(out) == expected) << "the bytes arrived out of order";
    EXPECT_TRUE(test::waitFor([&] { return coordinator->queuedInputBytes() == 0; }))
        << coordinator->queuedInputBytes();
    return held;
}

// Fault mended: a one-byte message was held in a piece of its own, some 64 bytes of memory counted as
// one, so a program that stopped reading let the page fill about 64 times the bound. Small messages now
// share pieces and the queue counts what it keeps: memory grows by what is counted, and every byte
// reaches the program in order once it reads.
TEST_F(ZshHeldInputTest, MillionsOfOneByteMessagesHoldWhatTheyAreCountedAt) {
    constexpr std::size_t messages = 1'500'000;
    const auto held = holdLettersForAStoppedProgram(
        messages, [&](const Uuid& id, char byte) { type(id, std::string(1, byte)); });
    // A byte and the two of its place, with room to grow; the margin is the allocator's and the log's.
    EXPECT_GE(held.counted, messages - (std::size_t{64} << 10)) << "what the terminal took is no longer held";
}

// Fault mended: an empty message keeps a piece of its own, and the one-byte message after it could not
// join that piece, so a page sending "" and a letter by turns held some 80 bytes for each message while
// the queue counted half a byte. A piece is now counted at least at its record and least blocks.
TEST_F(ZshHeldInputTest, EmptyMessagesBetweenOthersHoldWhatTheyAreCountedAt) {
    holdLettersForAStoppedProgram(240'000, [&](const Uuid& id, char byte) {
        type(id, "");
        type(id, std::string(1, byte));
    });
}

// `bytes` (or a little more) of lines of printable text, the same for every run.
std::string printableLines(std::size_t bytes) {
    std::string text;
    std::uint32_t seed = 7;
    while (text.size() < bytes) {
        seed = seed * 1103515245 + 12345;
        std::size_t length = 20 + seed % 100;
        for (std::size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245 + 12345;
            text.push_back(static_cast<char>('!' + (seed >> 16) % 94));
        }
        text.push_back('\n');
    }
    return text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(ZshSessionTest, AMegabytePasteReachesVimWhole) {
    const std::string text = printableLines(1024 * 1024);
    // As a terminal page pastes: Enter is a carriage return, the whole inside the bracketed-paste marks.
    std::string paste = text.substr(0, text.size() - 1);
    std::replace(paste.begin(), paste.end(), '\n', '\r');
    paste = "\x1b[200~" + paste + "\x1b[201~";
    for (std::size_t messageBytes : {paste.size(), std::size_t{64} * 1024}) {
        SCOPED_TRACE(messageBytes);
        fs::path file = root / ("pasted-" + std::to_string(messageBytes) + ".txt");
        auto session = addSession();
        pid_t shell = waitForCreated(session.id);
        ASSERT_GT(shell, 0);
        type(session.id, "vim -u NONE -i NONE -N -n " + file.string() + "\n");
        // vim has taken the terminal and asked for bracketed paste (zsh's prompt asks for it too, but
        // never for the alternate screen).
        ASSERT_TRUE(test::waitFor([&] {
            std::string output = bridge->output(session.id.string());
            auto screen = output.find("\x1b[?1049h");
            return screen != std::string::npos && output.find("\x1b[?2004h", screen) != std::string::npos;
        })) << bridge->output(session.id.string());
        sendInPieces([&](const std::string& piece) { type(session.id, piece); }, paste, messageBytes);
        type(session.id, "\x1b:wq\r");
        ASSERT_TRUE(
            test::waitFor([&] { return fs::exists(file) && !childOf(shell); }, std::chrono::seconds(120)));
        auto expected = linesOf(text);
        auto saved = linesOf(test::readFile(file));
        ASSERT_EQ(saved.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(saved[i], expected[i]) << "line " << i + 1;
        EXPECT_TRUE(bridge->events("error").empty());
        EXPECT_FALSE(bridge->hasStatus(session.id.string(), "failed"));

        // The log holds the paste in lines no longer than a read of output, so it keeps its cap.
        logger->flush();
        std::size_t logged = 0;
        for (const auto& log : {fs::path(logger->fileURL().string() + ".1"), logger->fileURL()}) {
            if (!fs::exists(log)) continue;
            for (const auto& line : test::readJsonLines(log)) {
                if (line["session"] != session.id.string() || line["event"] != "input") continue;
                auto chunk = base64::decode(line["chunkBase64"].get<std::string>());
                ASSERT_TRUE(chunk);
                EXPECT_LE(chunk->size(), std::size_t{64} * 1024);
                logged += chunk->size();
            }
        }
        EXPECT_GT(logged, paste.size());
    }
}

// Bytes of `session`'s input in the log and its backup.
std::size_t loggedInput(TerminalLogger& logger, const Uuid& session) {
    logger.flush();
    std::size_t logged = 0;
    for (const auto& log : {fs::path(logger.fileURL().string() + ".1"), logger.fileURL()}) {
        if (!fs::exists(log)) continue;
        for (const auto& line : test::readJsonLines(log)) {
            if (line["session"] != session.string() || line["event"] != "input") continue;
            auto chunk = base64::decode(line["chunkBase64"].get<std::string>());
            if (chunk) logged += chunk->size();
        }
    }
    return logged;
}

TEST_F(ZshSessionTest, AMessageIsLoggedOnlyAsFarAsItReachedTheProgram) {
    auto session = addSession();
    pid_t shell = waitForCreated(session.id);
    ASSERT_GT(shell, 0);
    fs::path file = root / "head.txt";
    // The program takes 1 MiB, then reads nothing while the rest of the message waits in the queue.
    type(session.id, "stty raw -echo; head -c 1048576 > " + file.string() + "; sleep 60\n");
    ASSERT_TRUE(test::waitFor([&] {
        auto child = childOf(shell);
        std::string name;
        if (child) std::ifstream("/proc/" + std::to_string(*child) + "/comm") >> name;
        return name == "head";
    }));
    type(session.id, std::string(48u << 20, 'a'));
    ASSERT_GT(waitForForegroundSleep(shell), 0);
    ASSERT_EQ(fs::file_size(file), 1048576u);
    // Closing waits for no more than the piece being written; what never reached the program is not
    // in the log.
    coordinator->terminateSession(session.id);
    std::size_t logged = loggedInput(*logger, session.id);
    EXPECT_GE(logged, std::size_t{1048576});
    EXPECT_LT(logged, std::size_t{4} << 20);
}
}  // namespace
}  // namespace pelko
