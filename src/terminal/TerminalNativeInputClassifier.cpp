/*
 * Narrows a keystroke to text the terminal may write itself. Each early return of none leaves the
 * key to the page. Only a single non-control scalar passes through, unchanged.
 */
#include "terminal/TerminalNativeInputClassifier.hpp"

#include <glib.h>

#include "terminal/NativeKeyEvent.hpp"

namespace pelko {

std::optional<std::string> TerminalNativeInputClassifier::printableText(
    const std::optional<std::string>& characters, std::uint64_t modifierFlags, std::uint16_t keyCode,
    bool currentInputSourceRequiresComposition) {
    if (keyCode == NativeKeyEvent::eisuKeyCode || keyCode == NativeKeyEvent::kanaKeyCode) return std::nullopt;
    if (currentInputSourceRequiresComposition) return std::nullopt;
    if (modifierFlags & NativeKeyEvent::shortcutModifierMask) return std::nullopt;
    if (!characters || characters->empty()) return std::nullopt;
    // Exactly one character of well-formed UTF-8: GLib refuses overlong forms, surrogates and NUL.
    const char* text = characters->data();
    // Stepping past the first character must land exactly at the end, so two scalars such as a
    // letter and a combining mark are refused.
    if (!g_utf8_validate_len(text, characters->size(), nullptr) ||
        g_utf8_next_char(text) != text + characters->size())
        return std::nullopt;
    const gunichar scalar = g_utf8_get_char(text);
    // Refuses C0 controls below space, DEL and the C1 range 0x80 to 0x9F; space itself and U+00A0
    // pass.
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return std::nullopt;
    return characters;
}

}  // namespace pelko
