/*
 * Encodes bytes as Base64 and decodes it back: both encoders share `encodeWith`, the standard one
 * padding with "=" and the URL one leaving padding out. `decode` accepts only the standard, padded
 * form, since it reads digits through `standardValue`. It refuses input whose length is not a
 * multiple of four, any character outside that alphabet, and nonzero leftover bits.
 */
#include "platform/Base64.hpp"

namespace pelko::base64 {

namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    // Each whole group of three bytes gives four characters, and a tail of one or two bytes gives
    // four when padded, else rest + 1. For example, 5 bytes are one whole group with rest 2, so 8
    // characters padded or 7 without padding.
    std::string text(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    // Through plain pointers: terminal logs encode every byte typed and shown, also in debug builds.
    const std::uint8_t* in = bytes.data();
    char* out = text.data();
    for (std::size_t n = 0; n < whole; ++n, in += 3) {
        const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        *out++ = alphabet[group >> 18 & 63];
        *out++ = alphabet[group >> 12 & 63];
        *out++ = alphabet[group >> 6 & 63];
        *out++ = alphabet[group & 63];
    }
    if (rest > 0) {
        // The tail sits at the top of a 24-bit group with the missing bytes as zero, so one byte
        // yields two digits and two bytes yield three.
        const std::uint32_t group = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
        *out++ = alphabet[group >> 18 & 63];
        *out++ = alphabet[group >> 12 & 63];
        if (rest == 2) *out++ = alphabet[group >> 6 & 63];
        if (pad) {
            *out++ = '=';
            if (rest == 1) *out++ = '=';
        }
    }
    return text;
}

int standardValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encodeWith(bytes, standardAlphabet, true);
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encodeUrl(std::span<const std::uint8_t> bytes) {
    return encodeWith(bytes, urlAlphabet, false);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Only the last two characters count as padding; an "=" anywhere else reaches `standardValue`
    // and fails. Empty text decodes to no bytes.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // For example, "QQ==" has padding 2, so its last group has two digits and gives one byte.
        std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            if (k < digits) {
                value = standardValue(text[i + k]);
                if (value < 0) return std::nullopt;
            }
            // A padded position shifts in six zero bits, keeping the group aligned at 24 bits.
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (digits >= 3) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (digits == 4) bytes.push_back(static_cast<std::uint8_t>(group));
        // Bits below the last whole byte must be zero, or two texts would decode alike.
        if ((digits == 2 && (group & 0xFFFF) != 0) || (digits == 3 && (group & 0xFF) != 0))
            return std::nullopt;
    }
    return bytes;
}

}  // namespace pelko::base64
