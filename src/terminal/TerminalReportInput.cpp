/*
 * Peels complete reports off the front of the data one after another. reportLength recognises one
 * report at the start. isReportOnly succeeds only when such reports consume every byte.
 */
#include "terminal/TerminalReportInput.hpp"

#include <cstddef>
#include <string_view>

namespace pelko {

namespace {

constexpr std::uint8_t escape = 0x1B;
constexpr std::uint8_t bell = 0x07;

// The length of the report at the start of `data`, or 0 when it does not start with one.
std::size_t reportLength(std::span<const std::uint8_t> data) {
    // Three bytes is the shortest report, as in ESC [ I.
    if (data.size() < 3 || data[0] != escape) return 0;
    const std::uint8_t kind = data[1];
    if (kind == ']' || kind == 'P' || kind == '_') {
        for (std::size_t i = 2; i < data.size(); ++i) {
            if (data[i] == bell) return i + 1;
            // An ESC inside the string must begin ST (ESC \); otherwise, or when the data ends
            // right after it, the string is no report.
            if (data[i] == escape) return i + 1 < data.size() && data[i + 1] == '\\' ? i + 2 : 0;
        }
        return 0;
    }
    if (kind != '[') return 0;
    // X10 mouse: ESC [ M and three bytes of button and place.
    if (data[2] == 'M') return data.size() >= 6 ? 6 : 0;
    std::size_t i = 2;
    // The private marker counts only as the first parameter byte; ESC [ ? 1 ; 2 c is then a report
    // whatever its final byte.
    const bool marked = data[i] >= 0x3C && data[i] <= 0x3F;  // < = > ?
    while (i < data.size() && data[i] >= 0x30 && data[i] <= 0x3F) ++i;
    const std::size_t parameters = i - 2;
    std::size_t intermediates = 0;
    while (i < data.size() && data[i] >= 0x20 && data[i] <= 0x2F) ++i, ++intermediates;
    if (i >= data.size() || data[i] < 0x40 || data[i] > 0x7E) return 0;
    const char final = static_cast<char>(data[i]);
    const bool report =
        marked || (intermediates == 0 && std::string_view("Rcntx").find(final) != std::string_view::npos) ||
        (final == 'y' && intermediates == 1 && data[i - 1] == '$') ||
        ((final == 'I' || final == 'O') && parameters == 0 && intermediates == 0);
    return report ? i + 1 : 0;
}

}  // namespace

bool TerminalReportInput::isReportOnly(std::span<const std::uint8_t> data) {
    if (data.empty()) return false;
    while (!data.empty()) {
        const std::size_t length = reportLength(data);
        // One unrecognised piece makes the whole chunk count as typed.
        if (length == 0) return false;
        data = data.subspan(length);
    }
    return true;
}

}  // namespace pelko
