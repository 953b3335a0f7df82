#pragma once
// Input as plain records: the Qt view converts its events into these, the QA modes make them directly. Key
// codes are the session's own numbers for physical keys (the numbering of Apple's virtual key codes, which
// the scene's documentation and the key table use).
#include <cstdint>
#include <string>

namespace qm {

namespace KeyCode {
inline constexpr std::uint16_t a = 0, s = 1, d = 2, q = 12, w = 13, e = 14;
inline constexpr std::uint16_t leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126;
} // namespace KeyCode

struct KeyEvent {
    std::uint16_t keyCode = 0;
    std::string characters; // the key's text ignoring modifiers; empty for keys without one
    bool shift = false;
    bool command = false; // Ctrl on Linux
    bool isRepeat = false;
};

struct ScrollEvent {
    double deltaY = 0;    // vertical scrolling delta
    bool precise = false; // pixel deltas of a trackpad, as opposed to the steps of a wheel
};

} // namespace qm
