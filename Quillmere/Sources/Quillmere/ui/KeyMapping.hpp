#pragma once
// Physical keys as the session numbers them (Apple's virtual key codes), from a Qt key event: from the
// native scan code where the platform gives one (X11 and Wayland: evdev codes + 8), else from the key.
#include <cstdint>
#include <optional>

namespace qm::KeyMapping {

// The session's code of an XKB keycode (evdev + 8); none for keys it does not know.
std::optional<std::uint16_t> fromScanCode(std::uint32_t nativeScanCode);
// The session's code of a Qt::Key value (the fallback without scan codes, e.g. the offscreen platform).
std::optional<std::uint16_t> fromQtKey(int qtKey);

} // namespace qm::KeyMapping
