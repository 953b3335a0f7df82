/*
 * Makes alerts with random ids, names load reasons and lets the status model freeze its texts,
 * where the outermost `hold` starts a waiting copy and the matching last `release` publishes what
 * differs.
 */
#include "app/SessionTypes.hpp"

#include <cstdio>
#include <random>

namespace qm {

AlertInfo AlertInfo::make(std::string title, std::string message) {
    // A version 4 UUID from the system's random device.
    static std::random_device device;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (unsigned char& x : b) x = static_cast<unsigned char>(byte(device));
    // The masks keep the random low bits and fix the version nibble to 4 and the top two bits of
    // b[8] to binary 10, so 0xFF becomes 0x4F and 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return {text, std::move(title), std::move(message)};
}

std::string_view loadReasonWord(LoadReason reason) {
    switch (reason) {
    case LoadReason::startup:
        return "start-up";
    case LoadReason::open:
        return "open";
    case LoadReason::reload:
        return "reload";
    case LoadReason::autoReload:
        return "auto-reload";
    }
    return "open";
}

void StatsModel::hold() {
    // A nested hold must not copy again, or it would discard values already waiting.
    if (holds_++ == 0) waiting_ = shown_;
}

void StatsModel::release() {
    // Unmatched releases are ignored, and inner ones only lower the count.
    if (holds_ == 0 || --holds_ > 0) return;
    catchUp(Property::line1, &Texts::line1);
    catchUp(Property::line2, &Texts::line2);
    catchUp(Property::line3, &Texts::line3);
    catchUp(Property::finalProgress, &Texts::finalProgress);
    catchUp(Property::finalStatus, &Texts::finalStatus);
    catchUp(Property::finalResult, &Texts::finalResult);
}

} // namespace qm
