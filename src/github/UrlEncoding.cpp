/*
 * Percent-encodes text, keeping only ASCII letters, digits and `- . _ ~` as they are, and decodes
 * such text back.
 */
#include "github/UrlEncoding.hpp"

#include <glib.h>

namespace pelko::urlencoding {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // High nibble, then low, in uppercase hex: a space (0x20) becomes %20, and "é" in
            // UTF-8 (0xC3 0xA9) becomes %C3%A9.
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

std::string decode(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it, such as a trailing "%4" or "%zz", is copied as
        // is. Lowercase hex is accepted, and '+' stays '+'.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace pelko::urlencoding
