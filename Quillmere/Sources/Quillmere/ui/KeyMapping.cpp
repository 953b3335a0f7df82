/*
 * Translates a key press into the session's key code by two independent routes. `fromScanCode`
 * looks up the physical position in a table, so the keyboard layout does not matter. `fromQtKey`
 * starts from the key's meaning, with arrays indexed by letter and digit and a switch for the
 * rest. Both give none for keys they do not list.
 */
#include "ui/KeyMapping.hpp"

#include <Qt>

#include <array>
#include <utility>

namespace qm::KeyMapping {

namespace {

// evdev code (as in linux/input-event-codes.h), session code.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 60> kEvdev = {{
    {1, 53},  {2, 18},  {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},  {8, 26},  {9, 28},
    {10, 25}, {11, 29}, {12, 27},   {13, 24},   {14, 51},   {15, 48},   {16, 12}, {17, 13}, {18, 14},
    {19, 15}, {20, 17}, {21, 16},   {22, 32},   {23, 34},   {24, 31},   {25, 35}, {26, 33}, {27, 30},
    {28, 36}, {29, 59}, {30, 0},    {31, 1},    {32, 2},    {33, 3},    {34, 5},  {35, 4},  {36, 38},
    {37, 40}, {38, 37}, {39, 41},   {40, 39},   {41, 50},   {42, 56},   {43, 42}, {44, 6},  {45, 7},
    {46, 8},  {47, 9},  {48, 11},   {49, 45},   {50, 46},   {51, 43},   {52, 47}, {53, 44}, {54, 60},
    {57, 49}, {97, 62}, {103, 126}, {105, 123}, {106, 124}, {108, 125},
}};

// Letters A-Z in order.
constexpr std::uint16_t kLetters[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                        45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
// Digits 0-9 in order.
constexpr std::uint16_t kDigits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

} // namespace

std::optional<std::uint16_t> fromScanCode(std::uint32_t nativeScanCode) {
    // Keeps the unsigned subtraction below from wrapping round to a huge number.
    if (nativeScanCode < 8) return std::nullopt;
    const std::uint32_t evdev = nativeScanCode - 8;
    // Keycode 38 is evdev 30, which maps to 0. Zero is a real key here, so absence is told by the
    // optional and not by the number.
    for (const auto& [code, session] : kEvdev)
        if (code == evdev) return session;
    return std::nullopt;
}

std::optional<std::uint16_t> fromQtKey(int qtKey) {
    // Qt numbers the letters, and likewise the digits, without gaps, so the difference is a valid
    // index: Key_C gives index 2 and code 8.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return kLetters[qtKey - Qt::Key_A];
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return kDigits[qtKey - Qt::Key_0];
    switch (qtKey) {
    case Qt::Key_Left:
        return 123;
    case Qt::Key_Right:
        return 124;
    case Qt::Key_Down:
        return 125;
    case Qt::Key_Up:
        return 126;
    case Qt::Key_Space:
        return 49;
    case Qt::Key_Escape:
        return 53;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 36;
    case Qt::Key_Tab:
        return 48;
    case Qt::Key_Backspace:
        return 51;
    // Qt has one value for both Shift keys, so this gives 56 where the scan code table also has
    // 60; Control likewise gives 59 and not 62.
    case Qt::Key_Shift:
        return 56;
    case Qt::Key_Control:
        return 59;
    case Qt::Key_BracketLeft:
        return 33;
    case Qt::Key_BracketRight:
        return 30;
    case Qt::Key_Minus:
        return 27;
    case Qt::Key_Equal:
        return 24;
    case Qt::Key_Comma:
        return 43;
    case Qt::Key_Period:
        return 47;
    case Qt::Key_Slash:
        return 44;
    case Qt::Key_Semicolon:
        return 41;
    case Qt::Key_Apostrophe:
        return 39;
    case Qt::Key_Backslash:
        return 42;
    case Qt::Key_QuoteLeft:
        return 50;
    default:
        return std::nullopt;
    }
}

} // namespace qm::KeyMapping
