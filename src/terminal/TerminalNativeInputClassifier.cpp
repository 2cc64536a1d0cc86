#include "terminal/TerminalNativeInputClassifier.hpp"

#include "terminal/NativeKeyEvent.hpp"

namespace pelko {

namespace {

// The one scalar `text` holds in well-formed UTF-8 (shortest form, no surrogate), or none.
std::optional<std::uint32_t> singleScalar(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || text.size() != length) return std::nullopt;
    std::uint32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return std::nullopt;
    return scalar;
}

}  // namespace

std::optional<std::string> TerminalNativeInputClassifier::printableText(
    const std::optional<std::string>& characters, std::uint64_t modifierFlags, std::uint16_t keyCode,
    bool currentInputSourceRequiresComposition) {
    if (keyCode == NativeKeyEvent::eisuKeyCode || keyCode == NativeKeyEvent::kanaKeyCode) return std::nullopt;
    if (currentInputSourceRequiresComposition) return std::nullopt;
    if (modifierFlags & NativeKeyEvent::shortcutModifierMask) return std::nullopt;
    if (!characters) return std::nullopt;
    auto scalar = singleScalar(*characters);
    if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F)) return std::nullopt;
    return characters;
}

}  // namespace pelko
