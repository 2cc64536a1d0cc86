#pragma once
// TerminalReportInput: tells the page's input that answers the program (a report it asked for, or a
// mouse or focus report) from input typed on the keyboard. A page sends both as `terminal/input`; only
// typed input settles what the page owes for keys left to it. Pure.
#include <cstdint>
#include <span>

namespace pelko {

struct TerminalReportInput {
    // True when `data` is nothing but complete reports: control sequences with a private marker
    // (`ESC [ ?`, `>`, `<`, `=`: device attributes, mode and mouse reports), the cursor position and
    // status reports (`ESC [ ... R`, `n`), device attributes (`c`), window reports (`t`), mode
    // reports (`$ y`), parameter reports (`x`), focus reports (`ESC [ I`, `ESC [ O`), X10 mouse
    // reports (`ESC [ M` and three bytes), and strings ended by BEL or ST (`ESC ]`, `ESC P`, `ESC _`).
    // Keys never give these, except a modified F3 that xterm sends as `ESC [ 1 ; m R`: taken for a
    // report it settles nothing, so the keys behind it go through the page until it is given up on,
    // still in order. Anything else, empty data included, counts as typed.
    static bool isReportOnly(std::span<const std::uint8_t> data);
};

}  // namespace pelko
