// Keys typed into the real window with real X key events, in real keyboard layouts and input methods:
// with a terminal session focused, its program gets exactly the bytes the page alone sends for the same
// keystrokes. The session's program records every byte in raw mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <iomanip>
#include <sstream>
#include <thread>

#include "e2e/IBusDaemon.hpp"
#include "e2e/PelkoWindowFixture.hpp"
#include "e2e/PrivateXServer.hpp"
#include "e2e/XKeyboard.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;

// Types into a text field as a web terminal does: committed text (typed or composed), Return, the Left
// and Home keys and F1, F6 and F12 (as xterm's escape sequences) go to the session; it answers the
// program's question for the cursor's place (ESC [ 6 n) with a report that is not logged as sent. F2
// and F3 give and take the session's native key input. The right Control key alone is answered with
// "ping n" once every key before it has been handled, the left one only says that the page has the
// keyboard: keys that give no input, so that the native side owes the page nothing for them. It
// reports each change of the text being composed.
const char* const typingScript = R"(
  let sessionId = null;
  let pings = 0;
  const field = document.createElement('textarea');
  document.body.appendChild(field);
  field.focus();
  const hex = (text) =>
    Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, '0')).join(' ');
  const send = (text) => {
    if (!text || !sessionId) return;
    post({ type: 'terminal/input', payload: { sessionId: sessionId, data: text } });
    log('sent ' + hex(text));
  };
  const flush = () => {
    const text = field.value;
    field.value = '';
    send(text);
  };
  const focus = (focused) => {
    post({ type: 'terminal/focus', payload: { sessionId: sessionId, focused: focused } });
    log(focused ? 'focused' : 'unfocused');
  };
  field.addEventListener('keydown', (e) => {
    // A page that takes `busyMs` (set before this script) for each key.
    for (const end = performance.now() + busyMs; performance.now() < end;) {}
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === 'Enter') { e.preventDefault(); send('\r'); }
    else if (e.key === 'ArrowLeft') { e.preventDefault(); send('\x1b[D'); }
    else if (e.key === 'Home') { e.preventDefault(); send('\x1b[H'); }
    else if (e.key === 'F2') { e.preventDefault(); focus(true); }
    else if (e.key === 'F3') { e.preventDefault(); focus(false); }
    else if (e.key === 'F1') { e.preventDefault(); send('\x1bOP'); }
    else if (e.key === 'F6') { e.preventDefault(); send('\x1b[17~'); }
    else if (e.key === 'F12') { e.preventDefault(); send('\x1b[24~'); }
    else if (e.key === 'Control' && e.location === 2) { log('ping ' + ++pings); }
    else if (e.key === 'Control' && e.location === 1) { log('keyboard'); }
  });
  field.addEventListener('input', (e) => { if (!e.isComposing) flush(); });
  field.addEventListener('compositionupdate', (e) => log('compositionupdate ' + e.data));
  field.addEventListener('compositionend', (e) => {
    log('compositionend ' + e.data);
    flush();
  });
  window.__pelko__ = {
    dispatch: (event) => {
      // The first configurations may come before the file is read.
      if (event.type === 'app/config' && event.payload.cliSessions.length) {
        sessionId = event.payload.cliSessions[0].id;
        log('session ' + sessionId);
      }
      if (event.type === 'terminal/output' && event.payload.sessionId === sessionId) {
        const asked = atob(event.payload.chunk).split('\x1b[6n').length - 1;
        for (let i = 0; i < asked; ++i)
          post({ type: 'terminal/input', payload: { sessionId: sessionId, data: '\x1b[1;1R' } });
      }
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
)";

// Keys pressed together, by their key names in the current layout (released in reverse).
using Chord = std::vector<std::string>;
// Chords typed one after the other with nothing between them: a dead key or Compose sequence and the
// keys that end it. The right Control key is pressed only between groups.
using Group = std::vector<Chord>;

// One group per key.
std::vector<Group> keys(std::initializer_list<const char*> names) {
    std::vector<Group> groups;
    for (const char* name : names) groups.push_back({{name}});
    return groups;
}

// All in one group, typed at once.
std::vector<Group> burst(std::initializer_list<const char*> names) {
    Group group;
    for (const char* name : names) group.push_back({name});
    return {group};
}

std::vector<Group> operator+(std::vector<Group> first, const std::vector<Group>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::string hex(const std::string& bytes) {
    std::ostringstream out;
    for (unsigned char byte : bytes)
        out << (out.tellp() > 0 ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(byte);
    return out.str();
}

std::string joined(const std::string& first, const std::string& second) {
    return first.empty() || second.empty() ? first + second : first + " " + second;
}

// What `all` holds past `before` (both in hex).
std::string after(const std::string& all, const std::string& before) {
    if (all.size() <= before.size()) return "";
    return all.substr(before.empty() ? 0 : before.size() + 1);
}

class TerminalKeyInputTest : public test::PelkoWindowTest {
  protected:
    // A display of the test's own in the keyboard layout `layout` (setxkbmap's arguments); false when
    // the test cannot go on (skipped or failed).
    bool openDisplay(const std::string& layout) {
        server = std::make_unique<test::PrivateXServer>(dir.path());
        if (server->display().empty()) {
            [] { GTEST_SKIP() << "needs Xvfb"; }();
            return false;
        }
        return setLayout(layout);
    }
    bool setLayout(const std::string& layout) {
        if (!test::commandOutput("setxkbmap -display " + server->display() + " " + layout)) {
            ADD_FAILURE() << "setxkbmap " << layout;
            return false;
        }
        // A new connection reads the layout just set.
        keyboard = std::make_unique<test::XKeyboard>(server->display());
        if (!keyboard->available()) {
            [] { GTEST_SKIP() << "needs the XTEST extension"; }();
            return false;
        }
        return true;
    }

    // The application with one session, whose program records every byte it reads in raw mode (with
    // `asksForTheCursor`, asking for the cursor's place after each carriage return it reads), and the
    // typing page (busy `busyMs` for each key); returns once the page has the keyboard.
    void startApplication(std::map<std::string, std::string> environment = {}, bool asksForTheCursor = false,
                          int busyMs = 0) {
        const auto recorder = dir / "home/record.sh";
        const std::string record = "'" + (dir / "record.bin").string() + "'";
        answersToStrip = asksForTheCursor;
        test::writeFile(
            recorder, "#!/bin/sh\nstty raw -echo\n: > '" + (dir / "recording").string() + "'\n" +
                          (asksForTheCursor ? "exec perl -e 'open(my $out, \">\", $ARGV[0]) or die; $| = 1; "
                                              "while (sysread(STDIN, my $c, 1)) { syswrite($out, $c); "
                                              "syswrite(STDOUT, \"\\e[6n\") if $c eq \"\\r\" }' " +
                                                  record + "\n"
                                            : "exec cat > " + record + "\n"));
        std::filesystem::permissions(recorder, std::filesystem::perms(0755));
        config.cliSessions = {CLISessionConfig{Uuid::random(), "record", (dir / "home").string(),
                                               recorder.string(), std::nullopt}};
        config.enabledFeatures = {AppConfig::Feature::terminalV2};
        saveConfig();
        writeTestPage(("const busyMs = " + std::to_string(busyMs) + ";\n" + typingScript).c_str());
        environment["DISPLAY"] = server->display();
        environment.insert(withoutLeakReports());
        application = start(environment);
        const std::string session = "session " + config.cliSessions[0].id.string();
        ASSERT_TRUE(test::waitFor([&] { return hasMessage(session); }, 60s)) << output();
        ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(dir / "recording"); }, 60s))
            << output();
        // The window takes the keyboard once it is shown.
        ASSERT_TRUE(pageHasTheKeyboard()) << output();
    }

    // Presses the left Control key until the page hears one more.
    bool pageHasTheKeyboard() {
        const auto heard = count("keyboard");
        return test::waitFor(
            [&] {
                keyboard->press({"Control_L"});
                return count("keyboard") > heard;
            },
            60s);
    }

    // The application ends cleanly (under the asan preset: with nothing reported).
    void TearDown() override {
        if (!application) return;
        application->signal(SIGTERM);
        const auto status = application->waitForExit(30s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
        expectReturnedCleanly(*status);
    }

    std::size_t count(const std::string& prefix) const {
        std::size_t total = 0;
        for (const auto& message : pageMessages()) total += message.rfind(prefix, 0) == 0;
        return total;
    }

    // Types each group (`gap` between keys), then the right Control key, and waits until the page has
    // answered that: every key before it has reached the page or the session by then, in the order
    // typed. With `awaitCompositions`, each chord
    // of a group of several is awaited in the page's composition events before the next is pressed:
    // IBus, which answers over D-Bus, loses keys that come faster than it answers. False (with the
    // reason in `failure`) when a key has no key code or an answer does not come.
    bool type(const std::vector<Group>& groups) {
        bool first = true;
        for (const auto& group : groups) {
            for (const auto& chord : group) {
                // The pace of the typing, not a wait for anything.
                if (!first && gap > 0ms) std::this_thread::sleep_for(gap);
                first = false;
                const auto compositions = count("composition");
                if (!keyboard->press(chord)) return fail("no key for " + chord.back());
                if (awaitCompositions && group.size() > 1 &&
                    !test::waitFor([&] { return count("composition") > compositions; }, 10s))
                    return fail("no composition after " + chord.back());
            }
            if (!keyboard->press({"Control_R"})) return fail("no key for Control_R");
            ++pings;
            if (!test::waitFor([&] { return count("ping ") >= pings; }, 30s)) {
                pings = count("ping ");  // that key was lost
                return fail("no answer after " + group.back().back());
            }
        }
        return true;
    }
    bool fail(const std::string& reason) {
        failure = reason + "\n" + test::readFile(logFile());
        return false;
    }

    void press(const Chord& chord) { ASSERT_TRUE(type({{chord}})) << failure; }
    void focus(bool focused, std::size_t times) {
        press({focused ? "F2" : "F3"});
        ASSERT_TRUE(test::waitFor([&] { return count(focused ? "focused" : "unfocused") == times; }, 10s));
    }

    // Everything the session's program has read, in hex; without the page's answers to its questions
    // for the cursor (and the start of one still coming in at the end).
    std::string recorded() const {
        std::string bytes = test::readFile(dir / "record.bin");
        if (answersToStrip) {
            const std::string answer = "\x1b[1;1R";
            for (auto at = bytes.find(answer); at != std::string::npos; at = bytes.find(answer, at))
                bytes.erase(at, answer.size());
            for (std::size_t length = answer.size() - 1; length > 0; --length) {
                if (bytes.size() >= length &&
                    bytes.compare(bytes.size() - length, length, answer, 0, length) == 0) {
                    bytes.resize(bytes.size() - length);
                    break;
                }
            }
        }
        return hex(bytes);
    }
    // Everything the page has sent to the session, in hex.
    std::string pageSent() const {
        std::string all;
        for (const auto& message : pageMessages()) {
            if (message.rfind("sent ", 0) == 0) all = joined(all, message.substr(5));
        }
        return all;
    }
    // Waits until the session has read `expected` after what it had read before, then records where
    // the next part starts; returns what it read.
    std::string sessionReads(const std::string& expected) {
        const std::string wanted = joined(recordedBefore, expected);
        test::waitFor([&] { return recorded().size() >= wanted.size(); }, 20s);
        const std::string all = recorded();
        const std::string part = after(all, recordedBefore);
        recordedBefore = all;
        return part;
    }

    // Types `groups` with no terminal focused until the page alone sends `expected` (an input method
    // that started beside the application takes a moment to reach its window), and returns what it
    // sent the last time. The session reads all of it.
    std::string pageAloneTypes(const std::vector<Group>& groups, const std::string& expected) {
        std::string sent;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (sent != expected && std::chrono::steady_clock::now() < deadline) {
            const std::string before = pageSent();
            const bool typed = type(groups);
            // IBus may hand keys it did not use back to the page after a later ping.
            test::waitFor([&] { return after(pageSent(), before).size() >= expected.size(); }, 5s);
            sent = after(pageSent(), before);
            EXPECT_EQ(sessionReads(sent), sent);
            if (!typed) sent = "(" + sent + ") " + failure;
        }
        return sent;
    }

    // With the session focused: what the session read and what of it the page sent.
    struct Focused {
        std::string read;
        std::string fromPage;
    };
    Focused focusedTypes(const std::vector<Group>& groups, const std::string& expected,
                         const std::string& expectedFromPage) {
        const std::string before = pageSent();
        EXPECT_TRUE(type(groups)) << failure;
        Focused result;
        result.read = sessionReads(expected);
        test::waitFor([&] { return after(pageSent(), before).size() >= expectedFromPage.size(); }, 5s);
        result.fromPage = after(pageSent(), before);
        return result;
    }

    // The whole check: the page alone sends `expected`; focused, the session reads the same, of which
    // the page sent `fromPage` (the rest went straight to the session). `focusings`: how often the
    // session has been focused before.
    void expectSameBytesFocused(const std::vector<Group>& groups, const std::string& expected,
                                const std::string& fromPage, std::size_t focusings = 0) {
        ASSERT_EQ(pageAloneTypes(groups, expected), expected) << "the page alone";
        ASSERT_NO_FATAL_FAILURE(focus(true, focusings + 1));
        const auto focused = focusedTypes(groups, expected, fromPage);
        EXPECT_EQ(focused.read, expected) << output();
        EXPECT_EQ(focused.fromPage, fromPage);
    }

    // The page alone sends `expected` for `burst`; focused, the session reads the same at 0, 5 and 25 ms
    // between keys. Which keys go straight depends on how soon the page answers: only the bytes and their
    // order count. Leaves the session unfocused again; `focusings` as for `expectSameBytesFocused`;
    // `rounds` at each pace.
    void expectTheOrderTypedAtEveryPace(const std::vector<Group>& burst, const std::string& expected,
                                        std::size_t focusings = 0, int rounds = 1) {
        ASSERT_EQ(pageAloneTypes(burst, expected), expected) << "the page alone";
        ASSERT_NO_FATAL_FAILURE(focus(true, focusings + 1));
        for (auto pace : {0ms, 5ms, 25ms}) {
            gap = pace;
            for (int round = 0; round < rounds; ++round)
                EXPECT_EQ(focusedTypes(burst, expected, "").read, expected) << pace.count() << " ms\n"
                                                                            << output();
        }
        gap = 0ms;
        ASSERT_NO_FATAL_FAILURE(focus(false, focusings + 1));
    }

    std::unique_ptr<test::PrivateXServer> server;
    std::unique_ptr<test::XKeyboard> keyboard;
    std::unique_ptr<test::PelkoProcess> application;
    std::size_t pings = 0;
    std::string recordedBefore;
    std::string failure;
    bool awaitCompositions = false;
    // Between the keys of a group.
    std::chrono::milliseconds gap{0};
    bool answersToStrip = false;
};

// "echo 'hi' ~/src" and Return, the quotes and the tilde each typed as the dead key, then space; then
// é and an apostrophe.
const std::vector<Group> usInternationalKeys =
    keys({"e", "c", "h", "o", "space"}) + std::vector<Group>{{{"dead_acute"}, {"space"}}} + keys({"h", "i"}) +
    std::vector<Group>{{{"dead_acute"}, {"space"}}} + keys({"space"}) +
    std::vector<Group>{{{"Shift_L", "dead_tilde"}, {"space"}}} + keys({"slash", "s", "r", "c", "Return"}) +
    std::vector<Group>{{{"dead_acute"}, {"e"}}, {{"dead_acute"}, {"space"}}} + keys({"Return"});
const std::string usInternationalBytes = "65 63 68 6f 20 27 68 69 27 20 7e 2f 73 72 63 0d c3 a9 27 0d";
const std::string usInternationalFromPage = "27 27 7e 0d c3 a9 27 0d";

TEST_F(TerminalKeyInputTest, UsInternationalDeadKeysGiveTheShellWhatThePageAloneWould) {
    if (!openDisplay("us -variant intl")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication());
    expectSameBytesFocused(usInternationalKeys, usInternationalBytes, usInternationalFromPage);
}

TEST_F(TerminalKeyInputTest, GermanAndFrenchDeadKeysGiveTheShellWhatThePageAloneWould) {
    if (!openDisplay("de")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication());
    // ^ e ´ a: "êá".
    expectSameBytesFocused(
        std::vector<Group>{{{"dead_circumflex"}, {"e"}}, {{"dead_acute"}, {"a"}}} + keys({"x", "Return"}),
        "c3 aa c3 a1 78 0d", "c3 aa c3 a1 0d");

    if (!setLayout("fr")) return;
    ASSERT_NO_FATAL_FAILURE(focus(false, 1));
    // AZERTY: ^ e, a, è. The è key stands for its character and goes straight, as the a does.
    expectSameBytesFocused(std::vector<Group>{{{"dead_circumflex"}, {"e"}}} + keys({"a", "egrave", "Return"}),
                           "c3 aa 61 c3 a8 0d", "c3 aa 0d", 1);
}

TEST_F(TerminalKeyInputTest, AComposeSequenceGivesTheShellWhatThePageAloneWould) {
    if (!openDisplay("us -option compose:ralt")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication());
    // Compose ' e, then Compose o " (shift held inside the sequence), then plain keys.
    expectSameBytesFocused(std::vector<Group>{{{"Multi_key"}, {"apostrophe"}, {"e"}},
                                              {{"Multi_key"}, {"o"}, {"Shift_L", "quotedbl"}}} +
                               keys({"a", "Return"}),
                           "c3 a9 c3 b6 61 0d", "c3 a9 c3 b6 0d");
}

// Letters typed at once after a cursor key, which the page turns into input though it has no text,
// reach the shell after that key's input.
TEST_F(TerminalKeyInputTest, LettersTypedAtOnceAfterCursorKeysReachTheShellAfterThem) {
    if (!openDisplay("us")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication());
    const std::vector<Group> burst = {{{"a"}, {"Left"}, {"x"}, {"Home"}, {"y"}, {"Return"}}};
    const std::string bytes = "61 1b 5b 44 78 1b 5b 48 79 0d";
    ASSERT_EQ(pageAloneTypes(burst, bytes), bytes) << "the page alone";
    ASSERT_NO_FATAL_FAILURE(focus(true, 1));
    // Which of the letters go straight depends on how soon the page answers: only the order counts.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(focusedTypes(burst, bytes, "").read, bytes) << output();
}

// Faults mended: keys whose text the native side did not count (letters beyond Latin-1, the euro sign)
// went to the page uncounted, so a space, digit or letter typed next went straight to the shell ahead of
// them: "привет 12 мир." read " 12 .привет", "5€ x" read "5 x€".
TEST_F(TerminalKeyInputTest, LettersOfEveryLayoutReachTheShellInTheOrderTyped) {
    if (!openDisplay("ru")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication());
    // "привет 12 мир." and Return.
    expectTheOrderTypedAtEveryPace({{{"Cyrillic_pe"},
                                     {"Cyrillic_er"},
                                     {"Cyrillic_i"},
                                     {"Cyrillic_ve"},
                                     {"Cyrillic_ie"},
                                     {"Cyrillic_te"},
                                     {"space"},
                                     {"1"},
                                     {"2"},
                                     {"space"},
                                     {"Cyrillic_em"},
                                     {"Cyrillic_i"},
                                     {"Cyrillic_er"},
                                     {"period"},
                                     {"Return"}}},
                                   "d0 bf d1 80 d0 b8 d0 b2 d0 b5 d1 82 20 31 32 20 d0 bc d0 b8 d1 80 2e 0d");

    // 5, AltGr+E (€), space, x.
    if (!setLayout("de")) return;
    expectTheOrderTypedAtEveryPace({{{"5"}, {"ISO_Level3_Shift", "e"}, {"space"}, {"x"}, {"Return"}}},
                                   "35 e2 82 ac 20 78 0d", 1);

    // AltGr with z, o, l and c: "żółć", then x.
    if (!setLayout("pl")) return;
    expectTheOrderTypedAtEveryPace({{{"ISO_Level3_Shift", "z"},
                                     {"ISO_Level3_Shift", "o"},
                                     {"ISO_Level3_Shift", "l"},
                                     {"ISO_Level3_Shift", "c"},
                                     {"x"},
                                     {"Return"}}},
                                   "c5 bc c3 b3 c5 82 c4 87 78 0d", 2);
}

// Faults mended: keypad keys with Num Lock on and function keys went to the page uncounted, so letters
// typed next overtook them: "kill 12+3 x" read "kill  x12+3", F1 a read "a" then F1's sequence.
TEST_F(TerminalKeyInputTest, KeypadAndFunctionKeysReachTheShellInTheOrderTyped) {
    if (!openDisplay("us")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication());
    press({"Num_Lock"});
    expectTheOrderTypedAtEveryPace(
        burst({"k", "i", "l", "l", "space", "KP_1", "KP_2", "KP_Add", "KP_3", "space", "x", "Return"}),
        "6b 69 6c 6c 20 31 32 2b 33 20 78 0d");
    expectTheOrderTypedAtEveryPace({{{"F1"}, {"a"}, {"F6"}, {"b"}, {"F12"}, {"c"}, {"Return"}}},
                                   "1b 4f 50 61 1b 5b 31 37 7e 62 1b 5b 32 34 7e 63 0d", 1);
}

// Fault mended: the page's answer to a program asking for the cursor's place paid for a key the page
// still owed, so a letter typed next overtook that key's input (the Return before it). The page is busy
// for each key, so the answers come while keys are owed.
TEST_F(TerminalKeyInputTest, AnswersToTheProgramPayForNoKeyTyped) {
    if (!openDisplay("us")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication({}, true, 40));
    expectTheOrderTypedAtEveryPace({{{"l"},
                                     {"s"},
                                     {"Return"},
                                     {"a"},
                                     {"b"},
                                     {"Return"},
                                     {"c"},
                                     {"d"},
                                     {"Return"},
                                     {"e"},
                                     {"Return"},
                                     {"f"},
                                     {"g"},
                                     {"Return"}}},
                                   "6c 73 0d 61 62 0d 63 64 0d 65 0d 66 67 0d", 0, 3);
}

class IBusKeyInputTest : public TerminalKeyInputTest {
  protected:
    IBusKeyInputTest() { awaitCompositions = true; }
    void SetUp() override {
        TerminalKeyInputTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!test::IBusDaemon::installed()) GTEST_SKIP() << "needs IBus (ibus, ibus-gtk4, ibus-anthy)";
    }
    // The application uses IBus as its users' desktops set it up.
    std::map<std::string, std::string> ibusEnvironment() const {
        auto environment = test::IBusDaemon::environment(dir.path(), server->display());
        environment.erase("HOME");
        environment["GTK_IM_MODULE"] = "ibus";
        return environment;
    }
    void startDaemon(const std::string& preloadEngines = "[]") {
        test::IBusDaemon::writeSettings(dir.path(), preloadEngines);
        daemon = std::make_unique<test::IBusDaemon>(dir.path(), server->display());
    }
    std::unique_ptr<test::IBusDaemon> daemon;
};

// Romaji "ka" and Return twice: the first Return commits "か", the second is a Return of its own.
const std::vector<Group> kaKeys = std::vector<Group>{{{"k"}, {"a"}, {"Return"}}} + keys({"Return"});
const std::string kaBytes = "e3 81 8b 0d";

TEST_F(IBusKeyInputTest, ALayoutEngineGivesTheShellWhatThePageAloneWould) {
    if (!openDisplay("us -variant intl")) return;
    startDaemon();
    ASSERT_TRUE(daemon->setEngine("xkb:us:intl:eng"));
    ASSERT_NO_FATAL_FAILURE(startApplication(ibusEnvironment()));
    // IBus composes the dead keys itself here.
    expectSameBytesFocused(usInternationalKeys, usInternationalBytes, usInternationalFromPage);
}

TEST_F(IBusKeyInputTest, AJapaneseEngineGetsEveryKeyThroughThePage) {
    if (!openDisplay("us")) return;
    startDaemon();
    ASSERT_TRUE(daemon->setEngine("anthy"));
    ASSERT_NO_FATAL_FAILURE(startApplication(ibusEnvironment()));
    expectSameBytesFocused(kaKeys, kaBytes, kaBytes);
}

TEST_F(IBusKeyInputTest, OnAJisKeyboardKanaSelectsTheJapaneseEngineAndEisuTheLayout) {
    if (!openDisplay("jp")) return;
    startDaemon("['xkb:jp::jpn', 'anthy']");
    ASSERT_TRUE(daemon->setEngine("anthy"));
    ASSERT_NO_FATAL_FAILURE(startApplication(ibusEnvironment()));
    // Once the page composes through IBus, the test starts from the JIS layout engine.
    ASSERT_EQ(pageAloneTypes(kaKeys, kaBytes), kaBytes);
    ASSERT_TRUE(daemon->setEngine("xkb:jp::jpn"));
    ASSERT_NO_FATAL_FAILURE(focus(true, 1));

    press({"Hiragana_Katakana"});
    EXPECT_TRUE(test::waitFor([&] { return daemon->engine() == "anthy"; }, 10s)) << daemon->engine();
    EXPECT_EQ(focusedTypes(kaKeys, kaBytes, kaBytes).read, kaBytes);

    press({"Eisu_toggle"});
    EXPECT_TRUE(test::waitFor([&] { return daemon->engine() == "xkb:jp::jpn"; }, 10s)) << daemon->engine();
    const auto typed = focusedTypes(keys({"k", "a", "Return"}), "6b 61 0d", "0d");
    EXPECT_EQ(typed.read, "6b 61 0d");
    EXPECT_EQ(typed.fromPage, "0d");
}

TEST_F(IBusKeyInputTest, AnInputMethodStartedAfterTheWindowIsUsedForTheFocusedTerminal) {
    if (!openDisplay("us")) return;
    ASSERT_NO_FATAL_FAILURE(startApplication(ibusEnvironment()));
    startDaemon();
    ASSERT_TRUE(daemon->setEngine("anthy"));
    expectSameBytesFocused(kaKeys, kaBytes, kaBytes);

    // Once it has gone again, plain keys go straight to the session. (IBus's own input method module
    // may lose the keys that come before it has noticed.)
    daemon->stop();
    ASSERT_TRUE(pageHasTheKeyboard());
    const auto typed = focusedTypes(keys({"k", "a", "Return"}), "6b 61 0d", "0d");
    EXPECT_EQ(typed.read, "6b 61 0d");
    EXPECT_EQ(typed.fromPage, "0d");
}

}  // namespace
}  // namespace pelko
