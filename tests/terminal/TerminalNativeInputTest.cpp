#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "platform/TextInputSourceIBusBackend.hpp"
#include "terminal/NativeKeyEvent.hpp"
#include "terminal/TerminalInputModeSwitcher.hpp"
#include "terminal/TerminalNativeInputClassifier.hpp"
#include "terminal/TerminalReportInput.hpp"

namespace pelko {
namespace {

// GDK values used below.
constexpr std::uint32_t gdkShift = 1u << 0;
// GDK's modifier masks: Control is bit 2, Mod1 (Alt) bit 3, Super bit 26.
constexpr std::uint32_t gdkControl = 1u << 2;
constexpr std::uint32_t gdkAlt = 1u << 3;
constexpr std::uint32_t gdkSuper = 1u << 26;

TEST(NativeKeyEventTest, JisKeysMapFromKeyValuesAndHardwareCodes) {
    EXPECT_EQ(NativeKeyEvent::fromGdk(0xff30, 0, 0).keyCode, NativeKeyEvent::eisuKeyCode);  // Eisu_toggle
    EXPECT_EQ(NativeKeyEvent::fromGdk(0xff27, 0, 0).keyCode,
              NativeKeyEvent::kanaKeyCode);  // Hiragana_Katakana
    // Hardware code 131 gives the Eisu key code and 130 gives Kana.
    EXPECT_EQ(NativeKeyEvent::fromGdk(0xff34, 131, 0).keyCode, NativeKeyEvent::eisuKeyCode);  // LANG2
    EXPECT_EQ(NativeKeyEvent::fromGdk(0xff31, 130, 0).keyCode, NativeKeyEvent::kanaKeyCode);  // LANG1
    // Keypad Enter has X key code 104: it must not pass for Kana.
    auto enter = NativeKeyEvent::fromGdk(0xff8d, 104, 0);
    EXPECT_NE(enter.keyCode, NativeKeyEvent::kanaKeyCode);
    // Keypad Enter gives a carriage return.
    EXPECT_EQ(enter.characters, "\r");
}

TEST(NativeKeyEventTest, CharactersAndModifiers) {
    // The arguments are the key value, the hardware code and the GDK modifier state.
    auto a = NativeKeyEvent::fromGdk('A', 38, gdkShift);
    EXPECT_EQ(a.characters, "A");
    EXPECT_EQ(a.modifierFlags, NativeKeyEvent::shiftFlag);
    EXPECT_EQ(NativeKeyEvent::fromGdk('a', 38, gdkControl).modifierFlags, NativeKeyEvent::controlFlag);
    // GDK's Alt maps to optionFlag and Super to commandFlag.
    EXPECT_EQ(NativeKeyEvent::fromGdk('a', 38, gdkAlt).modifierFlags, NativeKeyEvent::optionFlag);
    EXPECT_EQ(NativeKeyEvent::fromGdk('a', 38, gdkSuper).modifierFlags, NativeKeyEvent::commandFlag);
    // An arrow key has no characters.
    EXPECT_FALSE(NativeKeyEvent::fromGdk(0xff51, 113, 0).characters);  // Left arrow
    // A key value of 0x01000000 plus a code point stands for that Unicode character, here U+00E9,
    // encoded in UTF-8.
    EXPECT_EQ(NativeKeyEvent::fromGdk(0x010000e9, 0, 0).characters, "\xc3\xa9");
}

TEST(TerminalNativeInputClassifierTest, OnePrintableCharacterOfAnyScriptIsText) {
    using C = TerminalNativeInputClassifier;
    EXPECT_EQ(C::printableText("A", NativeKeyEvent::shiftFlag, 0, false), "A");
    EXPECT_EQ(C::printableText("~", 0, 0, false), "~");
    // Shift and Caps Lock do not stop a character from counting as text.
    EXPECT_EQ(C::printableText(" ", NativeKeyEvent::capsLockFlag, 0, false), " ");
    // Cyrillic, Latin-1, the euro sign, a character beyond the first plane.
    for (const char* character : {"\xd0\xbf", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
        EXPECT_EQ(C::printableText(character, 0, 0, false), character);
    // Control, Option or Command each refuse text, as do a true fourth argument and the Eisu key
    // code.
    EXPECT_FALSE(C::printableText("a", NativeKeyEvent::controlFlag, 0, false));
    EXPECT_FALSE(C::printableText("a", NativeKeyEvent::optionFlag, 0, false));
    EXPECT_FALSE(C::printableText("a", NativeKeyEvent::commandFlag, 0, false));
    EXPECT_FALSE(C::printableText("a", 0, 0, true));
    EXPECT_FALSE(C::printableText("a", 0, NativeKeyEvent::eisuKeyCode, false));
    // Control characters (C0, DEL, C1), more than one character, and what is not UTF-8.
    for (const char* refused : {"\r", "\t", "\x1b", "\x7f", "\xc2\x85", "ab", "\xd0\xbfx", "\xc0\xaf",
                                "\xed\xa0\x80", "\xd0", "\xbf", "\xf4\x90\x80\x80", ""})
        EXPECT_FALSE(C::printableText(refused, 0, 0, false)) << refused;
    // No characters at all gives no text.
    EXPECT_FALSE(C::printableText(std::nullopt, 0, 0, false));
}

// Every key but a modifier, a lock, a dead key or Compose may give the page's input; the character is
// the one GDK maps the key value to, whatever the layout.
TEST(NativeKeyEventTest, KeysThatMayGiveInputAndTheirCharacters) {
    // The hardware code 10 is the same for every key; only the key value decides.
    for (std::uint32_t keyval :
         {0xffbeu /* F1 */, 0xffc9u /* F12 */, 0xffb1u /* KP_1 */, 0xff9cu /* KP_End */, 0xff51u /* Left */,
          0xff0du /* Return */, 0xff13u /* Pause */, 0x61u, 0x6bfu})
        EXPECT_TRUE(NativeKeyEvent::fromGdk(keyval, 10, 0).mayGiveInput) << std::hex << keyval;
    for (std::uint32_t keyval :
         {0xffe1u /* Shift_L */, 0xffe3u /* Control_L */, 0xffe5u /* Caps_Lock */, 0xffebu /* Super_L */,
          0xfe03u /* ISO_Level3_Shift */, 0xfe08u /* next group */, 0xff7fu /* Num_Lock */,
          0xfe51u /* dead_acute */, 0xff20u /* Multi_key */})
        EXPECT_FALSE(NativeKeyEvent::fromGdk(keyval, 10, 0).mayGiveInput) << std::hex << keyval;
    // The fifth argument is the Unicode value GDK maps the key value to, and it sets the
    // characters.
    EXPECT_EQ(NativeKeyEvent::fromGdk(0x6d0, 33, 0, false, 0x43f).characters, "\xd0\xbf");  // Cyrillic_pe
    EXPECT_EQ(NativeKeyEvent::fromGdk(0x20ac, 26, 0, false, 0x20ac).characters, "\xe2\x82\xac");  // EuroSign
    EXPECT_EQ(NativeKeyEvent::fromGdk(0xffb1, 87, 0, false, '1').characters, "1");                // KP_1
    // BackSpace maps to 0x08 but gives DEL.
    EXPECT_EQ(NativeKeyEvent::fromGdk(0xff08, 22, 0, false, 0x08).characters, "\x7f");  // BackSpace: DEL
    // A mapped value of 0 gives no characters.
    EXPECT_FALSE(NativeKeyEvent::fromGdk(0xffbe, 67, 0, false, 0).characters);          // F1
}

// Reports a page sends for the program settle no key; what a key gives always does (or, for a modified
// F3 read like a cursor report, costs only time).
TEST(TerminalReportInputTest, ReportsAreToldFromTypedInput) {
    auto isReport = [](std::string_view text) {
        return TerminalReportInput::isReportOnly(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // Cursor position, status and device attribute replies, window size, focus in and out, SGR and
    // X10 mouse reports, OSC colour replies, a DCS version reply, keyboard flags, and two reports
    // back to back.
    for (std::string_view report :
         {"\x1b[12;40R", "\x1b[0n", "\x1b[?62;22c", "\x1b[>1;10;0c", "\x1b[?1;2$y", "\x1b[8;40;120t",
          "\x1b[I", "\x1b[O", "\x1b[<0;12;5M", "\x1b[<0;12;5m", "\x1b[M !!", "\x1b]11;rgb:0000/0000/0000\x07",
          "\x1b]10;rgb:ffff/ffff/ffff\x1b\\", "\x1bP>|xterm\x1b\\", "\x1b[?1u", "\x1b[1;1R\x1b[2;1R"})
        EXPECT_TRUE(isReport(report)) << report.substr(1);
    // Typed keys, cut-off sequences, a report with a byte before or after it, a short X10 mouse
    // report, a bracketed paste and the empty string are none of them reports.
    for (std::string_view typed : {"a",
                                   "\r",
                                   "\x1b",
                                   "\x1bOP",
                                   "\x1b[17~",
                                   "\x1b[24~",
                                   "\x1b[A",
                                   "\x1b[1;5D",
                                   "\x1b[Z",
                                   "\x1b"
                                   "b",
                                   "\x1b[",
                                   "\x1b]",
                                   "\x1bP",
                                   "\x1b[97;5u",
                                   "\x1b[12;40Rx",
                                   "x\x1b[12;40R",
                                   "\x1b[M!",
                                   "\x1b]11;rgb",
                                   "\x1b[200~paste\x1b[201~",
                                   "\xd0\xbf",
                                   ""})
        EXPECT_FALSE(isReport(typed)) << typed;
}

class FakeInputSources final : public TextInputSourceServices {
  public:
    // Starts as an empty list, not nullopt.
    std::optional<std::vector<TextInputSource>> list = std::vector<TextInputSource>{};
    std::optional<TextInputSource> current;
    std::optional<TextInputSource> currentAscii;
    std::optional<TextInputSource> japanese;
    // Records every identifier passed to select, which always reports success.
    std::vector<std::string> selected;

    std::optional<std::vector<TextInputSource>> enabledKeyboardInputSources() override { return list; }
    std::optional<TextInputSource> currentKeyboardInputSource() override { return current; }
    std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() override { return currentAscii; }
    // Ignores the language and returns whatever the test put in japanese.
    std::optional<TextInputSource> inputSourceForLanguage(const std::string&) override { return japanese; }
    bool select(const TextInputSource& source) override {
        selected.push_back(source.identifier);
        return true;
    }
};

// Each field left as nullopt stays unknown in the source.
TextInputSource source(std::string id, std::optional<bool> selectable, std::optional<bool> ascii,
                       std::optional<std::string> mode = std::nullopt,
                       std::optional<bool> enabled = std::nullopt) {
    TextInputSource result;
    result.identifier = std::move(id);
    result.selectCapable = selectable;
    result.asciiCapable = ascii;
    result.inputModeID = std::move(mode);
    result.enabled = enabled;
    return result;
}

TEST(TerminalInputModeSwitcherTest, AsciiPrefersTheCurrentAsciiSourceThenTheFirstSelectableOne) {
    auto services = std::make_shared<FakeInputSources>();
    TerminalInputModeSwitcher switcher(services);
    services->currentAscii = source("xkb:us", false, true);
    services->list =
        std::vector{source("xkb:ru", true, false), source("xkb:off", true, true, std::nullopt, false),
                    source("xkb:jp", true, true)};
    // The current ASCII source cannot be selected, so the first selectable, enabled, ASCII-capable
    // listed source wins: "xkb:ru" is not ASCII and "xkb:off" is disabled.
    EXPECT_EQ(switcher.inputSource(TerminalNativeInputMode::ascii)->identifier, "xkb:jp");
    services->currentAscii = source("xkb:us", true, true);
    // Once the current ASCII source is selectable it is preferred.
    EXPECT_EQ(switcher.inputSource(TerminalNativeInputMode::ascii)->identifier, "xkb:us");
    services->currentAscii.reset();
    services->list = std::vector<TextInputSource>{};
    // With no current ASCII source and an empty list there is none.
    EXPECT_FALSE(switcher.inputSource(TerminalNativeInputMode::ascii));
}

TEST(TerminalInputModeSwitcherTest, JapaneseFallsBackToTheJapaneseInputMode) {
    auto services = std::make_shared<FakeInputSources>();
    TerminalInputModeSwitcher switcher(services);
    services->japanese = source("anthy", false, false);
    services->list =
        std::vector{source("other", true, false, "ibus.inputmethod.pinyin"),
                    source("mozc-jp", true, false, TextInputSourceServices::japaneseInputModeID)};
    // The source for Japanese cannot be selected, so the listed source with the Japanese input
    // mode ID is taken.
    EXPECT_EQ(switcher.inputSource(TerminalNativeInputMode::japanese)->identifier, "mozc-jp");
}

TEST(TerminalInputModeSwitcherTest, CompositionRule) {
    using S = TerminalInputModeSwitcher;
    // The arguments are ASCII capability, source type and input mode ID. A true ASCII capability
    // means no composition even with a mode ID. A false capability, an unknown capability with the
    // keyboard input mode type, or any mode ID means composition, while the keyboard layout type
    // alone does not.
    EXPECT_FALSE(S::requiresComposition(true, TextInputSourceServices::keyboardInputModeType, "x"));
    EXPECT_TRUE(S::requiresComposition(false, std::nullopt, std::nullopt));
    EXPECT_TRUE(
        S::requiresComposition(std::nullopt, TextInputSourceServices::keyboardInputModeType, std::nullopt));
    EXPECT_TRUE(S::requiresComposition(std::nullopt, std::nullopt, "mode"));
    EXPECT_FALSE(
        S::requiresComposition(std::nullopt, TextInputSourceServices::keyboardLayoutType, std::nullopt));

    auto services = std::make_shared<FakeInputSources>();
    TerminalInputModeSwitcher switcher(services);
    // With no current source, no composition is required.
    EXPECT_FALSE(switcher.currentInputSourceRequiresComposition());
    services->current = source("mozc-jp", true, false);
    // A current source that is not ASCII-capable requires composition.
    EXPECT_TRUE(switcher.currentInputSourceRequiresComposition());
}

TEST(TextInputSourceIBusBackendTest, EnginesDescribeTheirLayoutOrInputMode) {
    // The arguments are the engine name, its language and its layout.
    auto us = TextInputSourceIBusBackend::describe("xkb:us::eng", "en", "us");
    EXPECT_EQ(us.asciiCapable, true);
    EXPECT_EQ(us.sourceType, std::string(TextInputSourceServices::keyboardLayoutType));
    EXPECT_FALSE(us.inputModeID);
    // A Russian layout is not ASCII-capable.
    EXPECT_EQ(TextInputSourceIBusBackend::describe("xkb:ru::rus", "ru", "ru").asciiCapable, false);
    auto mozc = TextInputSourceIBusBackend::describe("mozc-jp", "ja", "default");
    EXPECT_EQ(mozc.asciiCapable, false);
    EXPECT_EQ(mozc.inputModeID, std::string(TextInputSourceServices::japaneseInputModeID));
    EXPECT_TRUE(
        TerminalInputModeSwitcher::requiresComposition(mozc.asciiCapable, mozc.sourceType, mozc.inputModeID));
    // The pinyin engine gets its own input mode ID.
    EXPECT_EQ(TextInputSourceIBusBackend::describe("pinyin", "zh", "default").inputModeID,
              "ibus.inputmethod.pinyin");
}

}  // namespace
}  // namespace pelko
