#pragma once
// TerminalNativeInputClassifier: decides which keystrokes are plain printable text that the terminal
// may write straight to the focused session. Pure.
#include <cstdint>
#include <optional>
#include <string>

namespace pelko {

struct TerminalNativeInputClassifier {
    // The text to write, or none: for the Eisu and Kana keys, while the input source composes, with
    // control, option, command, help or function held, or unless the characters are exactly one
    // Unicode scalar that is no control character (C0, DEL, C1). The text is the scalar's UTF-8, which
    // is what the page's text input gets for the key on any layout.
    static std::optional<std::string> printableText(const std::optional<std::string>& characters,
                                                    std::uint64_t modifierFlags, std::uint16_t keyCode,
                                                    bool currentInputSourceRequiresComposition);
};

}  // namespace pelko
