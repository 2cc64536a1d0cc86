/*
 * Turns GDK's integers for one key press into a NativeKeyEvent, with no toolkit call, only the
 * constant tables and pure helpers below. `fromGdk` first picks the key code, taking the JIS Eisu
 * and Kana codes from either the key value or the hardware code. Only for other keys does it then
 * fill in the text (`charactersFor`, which encodes through `appendUtf8`) and whether a page may
 * take the key as input (`givesNoInputOfItsOwn`). Last, it maps GDK's modifier bits onto the
 * event's flags.
 */
#include "terminal/NativeKeyEvent.hpp"

namespace pelko {

namespace {

// GDK key values (gdkkeysyms.h).
constexpr std::uint32_t keyEisuShift = 0xff2f;
constexpr std::uint32_t keyEisuToggle = 0xff30;
constexpr std::uint32_t keyHiragana = 0xff25;
constexpr std::uint32_t keyKatakana = 0xff26;
constexpr std::uint32_t keyHiraganaKatakana = 0xff27;
constexpr std::uint32_t keyKanaLock = 0xff2d;
constexpr std::uint32_t keyKanaShift = 0xff2e;
constexpr std::uint32_t keyBackSpace = 0xff08;
constexpr std::uint32_t keyTab = 0xff09;
constexpr std::uint32_t keyReturn = 0xff0d;
constexpr std::uint32_t keyEscape = 0xff1b;
constexpr std::uint32_t keyDelete = 0xffff;
constexpr std::uint32_t keyKeypadEnter = 0xff8d;
constexpr std::uint32_t unicodeKeyBase = 0x01000000;
constexpr std::uint32_t keyMultiKey = 0xff20;  // Compose
constexpr std::uint32_t keyModeSwitch = 0xff7e;
constexpr std::uint32_t keyNumLock = 0xff7f;
constexpr std::uint32_t keyScrollLock = 0xff14;
constexpr std::uint32_t keyShiftL = 0xffe1;  // Shift_L ... Hyper_R, Caps and Shift Lock among them
constexpr std::uint32_t keyHyperR = 0xffee;
constexpr std::uint32_t keyIsoLock = 0xfe01;  // ISO_Lock ... ISO_Level5_Lock: level and group keys
constexpr std::uint32_t keyIsoLevel5Lock = 0xfe13;
constexpr std::uint32_t keyDeadFirst = 0xfe50;  // dead_grave ... the last dead key
constexpr std::uint32_t keyDeadLast = 0xfe93;

// Keys that only change how others are read, or begin a sequence the key ending it is counted for.
bool givesNoInputOfItsOwn(std::uint32_t keyval) {
    // Three of these are ranges of key values: every modifier from Shift_L to Hyper_R, the ISO
    // level and group locks, and every dead key. Anything outside them and the three single values
    // counts as a key that may give input.
    return (keyval >= keyShiftL && keyval <= keyHyperR) ||
           (keyval >= keyIsoLock && keyval <= keyIsoLevel5Lock) || keyval == keyModeSwitch ||
           keyval == keyNumLock || keyval == keyScrollLock ||
           (keyval >= keyDeadFirst && keyval <= keyDeadLast) || keyval == keyMultiKey;
}

// X key codes (evdev + 8) of the JIS keyboards' LANG2 (Eisu) and LANG1 (Kana) keys, which arrive as
// Hangul_Hanja and Hangul when the layout has no Japanese key names.
constexpr std::uint32_t hardwareEisu = 131;
constexpr std::uint32_t hardwareKana = 130;

// GDK modifier bits (gdkenums.h).
constexpr std::uint32_t gdkShift = 1u << 0;
constexpr std::uint32_t gdkLock = 1u << 1;
constexpr std::uint32_t gdkControl = 1u << 2;
constexpr std::uint32_t gdkAlt = 1u << 3;
constexpr std::uint32_t gdkSuper = 1u << 26;
constexpr std::uint32_t gdkHyper = 1u << 27;
constexpr std::uint32_t gdkMeta = 1u << 28;

// Encodes a code point as one to four UTF-8 bytes. For example, 0xE9 is below 0x800, so it gives
// 0xC3 0xA9. The caller has already turned away surrogates and values above 0x10FFFF.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Chooses the code point in a fixed order: the layout's mapped character, then a Latin-1 key
// value, then a Unicode key value, then the named control keys. The first source that applies
// wins, and any other key gives no text.
std::optional<std::string> charactersFor(std::uint32_t keyval, std::uint32_t character) {
    std::uint32_t codePoint = 0;
    // A mapped control character below 0x20, or DEL, is passed over. So Return, whose mapped
    // character is 0x0d, still reaches the switch and gets its code from there.
    if (character >= 0x20 && character != 0x7f) {
        codePoint = character;  // the layout's own character (a control one keeps the terminal's below)
    } else if ((keyval >= 0x20 && keyval <= 0x7e) || (keyval >= 0xa0 && keyval <= 0xff)) {
        codePoint = keyval;  // Latin-1 key values are their code points
    } else if ((keyval & 0xff000000) == unicodeKeyBase) {
        // A key value of 0x01000000 plus a code point carries that code point in its low 24 bits.
        // For example, 0x0100041F gives 0x41F.
        codePoint = keyval & 0x00ffffff;
    } else {
        switch (keyval) {
            // BackSpace and Delete both send DEL (0x7f).
            case keyBackSpace:
                codePoint = 0x7f;
                break;
            case keyTab:
                codePoint = 0x09;
                break;
            case keyReturn:
            case keyKeypadEnter:
                codePoint = 0x0d;
                break;
            case keyEscape:
                codePoint = 0x1b;
                break;
            case keyDelete:
                codePoint = 0x7f;
                break;
            default:
                return std::nullopt;
        }
    }
    // A code point from a mapped character or a Unicode key value may be out of range. Such a key
    // gives no text rather than invalid UTF-8.
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return std::nullopt;
    std::string text;
    appendUtf8(text, codePoint);
    return text;
}

}  // namespace

// The key code is settled before anything else, because text and `mayGiveInput` are filled in only
// for keys that are not Eisu or Kana.
NativeKeyEvent NativeKeyEvent::fromGdk(std::uint32_t keyval, std::uint32_t hardwareKeycode,
                                       std::uint32_t state, bool composing, std::uint32_t character) {
    NativeKeyEvent event;
    event.composing = composing;
    switch (keyval) {
        case keyEisuShift:
        case keyEisuToggle:
            event.keyCode = eisuKeyCode;
            break;
        case keyHiragana:
        case keyKatakana:
        case keyHiraganaKatakana:
        case keyKanaLock:
        case keyKanaShift:
            event.keyCode = kanaKeyCode;
            break;
        default:
            // Here the named key values did not match, so the hardware code decides, for keyboards
            // whose layout names these keys differently.
            if (hardwareKeycode == hardwareEisu) {
                event.keyCode = eisuKeyCode;
            } else if (hardwareKeycode == hardwareKana) {
                event.keyCode = kanaKeyCode;
            } else {
                // Other keys keep their hardware code, moved clear of the two JIS codes.
                event.keyCode = static_cast<std::uint16_t>(hardwareKeycode == eisuKeyCode ||
                                                                   hardwareKeycode == kanaKeyCode
                                                               ? hardwareKeycode + 0x1000
                                                               : hardwareKeycode);
            }
            break;
    }
    // The Eisu and Kana keys keep no characters, and `mayGiveInput` stays false for them.
    if (event.keyCode != eisuKeyCode && event.keyCode != kanaKeyCode) {
        event.characters = charactersFor(keyval, character);
        event.mayGiveInput = !givesNoInputOfItsOwn(keyval);
    }
    if (state & gdkShift) event.modifierFlags |= shiftFlag;
    if (state & gdkLock) event.modifierFlags |= capsLockFlag;
    if (state & gdkControl) event.modifierFlags |= controlFlag;
    if (state & gdkAlt) event.modifierFlags |= optionFlag;
    // Super and Meta both set the command flag. Alt sets the option flag and Hyper the function
    // flag.
    if (state & (gdkSuper | gdkMeta)) event.modifierFlags |= commandFlag;
    if (state & gdkHyper) event.modifierFlags |= functionFlag;
    return event;
}

}  // namespace pelko
