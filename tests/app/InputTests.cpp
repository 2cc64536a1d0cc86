/*
 * Tests for the smaller input pieces: zoom shortcut matching and the script it sends, the native
 * file drop script, and the command centre that turns swipes into project switches and key presses
 * into terminal key events. Each test builds plain `KeyPress` values or a `FakeEventMonitoring`
 * and checks the results directly, with no page or services involved.
 */
#include <gtest/gtest.h>

#include "app/FakeEventMonitoring.hpp"
#include "app/FileDrop.hpp"
#include "app/InputCommandCenter.hpp"
#include "app/ZoomShortcut.hpp"
#include "platform/Json.hpp"

namespace pelko {
namespace {

// Sets only the keycode and the Control, Shift and Alt flags; every other field, Super included,
// keeps its default.
KeyPress key(std::uint32_t keycode, bool control, bool shift = false, bool alt = false) {
    KeyPress press;
    press.keycode = keycode;
    press.control = control;
    press.shift = shift;
    press.alt = alt;
    return press;
}

constexpr std::uint32_t equalKey = 21, semicolonKey = 47, digit1Key = 10, keypadPlusKey = 86;

TEST(ZoomShortcutTest, TheZoomKeys) {
    // Turns a match into "key code", plus " shift" when it is set, or "none", so each case
    // compares against a single string.
    auto described = [](const std::optional<ZoomShortcut>& match) {
        return match ? match->key + " " + match->code + (match->shift ? " shift" : "") : std::string("none");
    };
    // With Super added to Control the match is still plain "= Equal", while adding Alt gives no
    // match at all.
    KeyPress withSuper = key(equalKey, true);
    withSuper.super = true;
    const std::pair<KeyPress, const char*> cases[] = {
        {key(equalKey, true), "= Equal"},
        {key(equalKey, true, true), "+ Equal shift"},
        {key(semicolonKey, true), "; Semicolon"},
        {key(semicolonKey, true, true), "+ Semicolon shift"},
        {key(keypadPlusKey, true), "+ NumpadAdd"},
        {withSuper, "= Equal"},
        {key(equalKey, true, false, true), "none"},  // with Alt
        {key(equalKey, false), "none"},
        {key(digit1Key, true), "none"},
    };
    for (const auto& [press, expected] : cases)
        EXPECT_EQ(described(ZoomShortcut::match(press)), expected) << press.keycode;
}

TEST(ZoomShortcutTest, ScriptSaysMetaAndNeverCtrl) {
    const ZoomShortcut shortcut{"+", "Equal", true};
    // Matching is done on Control, yet the script sends keydown and then keyup on `window` with
    // `metaKey` true and `ctrlKey` false.
    EXPECT_EQ(
        shortcut.script(),
        "(function() {\n"
        "  const eventInit = { key: \"+\", code: \"Equal\", metaKey: true, shiftKey: true, ctrlKey: false, "
        "altKey: false, bubbles: true };\n"
        "  window.dispatchEvent(new KeyboardEvent(\"keydown\", eventInit));\n"
        "  window.dispatchEvent(new KeyboardEvent(\"keyup\", eventInit));\n"
        "})();");
}

TEST(FileDropTest, ScriptCarriesStandardisedPathsInOrder) {
    // An empty path list produces no script, whatever the timestamp.
    EXPECT_FALSE(FileDrop::script({}, 1.5));
    // The ".." segment is resolved and the trailing slash is dropped, and the paths keep the order
    // they were given in.
    auto script = FileDrop::script({"/tmp/b/../a.txt", "/tmp/dir/"}, 1700000000.25);
    ASSERT_TRUE(script);
    const std::string prefix = "(function() {\n  window.__pelkoNativeDropPayload = ";
    ASSERT_EQ(script->rfind(prefix, 0), 0u);
    // The payload is the JSON text between the prefix and the first ";\n" after it.
    auto end = script->find(";\n", prefix.size());
    auto payload = json::parse(script->substr(prefix.size(), end - prefix.size()));
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["paths"], Json::array({"/tmp/a.txt", "/tmp/dir"}));
    EXPECT_EQ((*payload)["timestamp"], 1700000000.25);
    EXPECT_NE(script->find("window.dispatchEvent(new CustomEvent('pelko:native-drop', "
                           "{ detail: window.__pelkoNativeDropPayload }));\n})();"),
              std::string::npos);
}

TEST(InputCommandCenterTest, SwipesSwitchProjectsAndMonitorsInstallOnce) {
    auto events = std::make_shared<test::FakeEventMonitoring>();
    auto center = InputCommandCenter::create(events);
    std::vector<std::string> calls;
    center->onNextProject = [&] { calls.push_back("next"); };
    center->onPreviousProject = [&] { calls.push_back("previous"); };

    center->activateGestureMonitoring();
    // A second activation leaves the monitor count at two instead of adding more monitors.
    center->activateGestureMonitoring();
    EXPECT_EQ(events->monitorCount(), 2u);

    // A negative swipe goes to the previous project and a positive one to the next; a zero swipe
    // does nothing.
    events->swipe(-1);
    events->swipe(1);
    events->swipe(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"previous", "next"}));

    // Without a terminal service every key passes on.
    EXPECT_FALSE(events->pressKey(key(38, false)));

    center->deactivateGestureMonitoring();
    EXPECT_EQ(events->monitorCount(), 0u);
    // After deactivation swipes reach no callback, though the callbacks can still be called
    // directly.
    events->swipe(1);
    EXPECT_EQ(calls.size(), 2u);
    // The menu commands still work.
    center->onNextProject();
    EXPECT_EQ(calls.back(), "next");
    center->activateGestureMonitoring();
    EXPECT_EQ(events->monitorCount(), 2u);
}

TEST(InputCommandCenterTest, KeyPressBecomesTheTerminalsKeyEvent) {
    KeyPress press;
    press.keyval = 'a';
    press.keycode = 38;
    // A press without shortcut modifiers carries its character and no shortcut modifier bits.
    auto event = InputCommandCenter::nativeKeyEvent(press);
    EXPECT_EQ(event.characters, std::optional<std::string>("a"));
    EXPECT_EQ(event.modifierFlags & NativeKeyEvent::shortcutModifierMask, 0u);
    // A legacy key value (Cyrillic_pe) has the character GDK maps it to.
    press.keyval = 0x6d0;
    // The resulting text comes from `character`, not from `keyval`.
    press.character = 0x43f;
    EXPECT_EQ(InputCommandCenter::nativeKeyEvent(press).characters, std::optional<std::string>("\xd0\xbf"));
}

}  // namespace
}  // namespace pelko
