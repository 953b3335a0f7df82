/*
 * Groups a scene's lamps into one row per room key, with lamp count and total lumens, sorted by
 * displayed name. Grouping compares the key's exact bytes but sorting uses the NFC form, so two
 * encodings of one name stay separate rows that sort as equals.
 */
#include "app/RoomList.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace qm::RoomList {

// Gives the text back unchanged when ICU reports a failure, so sorting still has a name to work
// with.
std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !normalizer) return std::string(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const icu::UnicodeString normal = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

std::string_view displayName(const std::string& key) {
    return key.empty() ? std::string_view("(no room)") : std::string_view(key);
}

// Same order as the sort in rooms(); a change to one belongs in the other.
bool comesBefore(const RoomInfo& a, const RoomInfo& b) {
    // UTF-8 byte order is code point order.
    return nfc(displayName(a.key)) < nfc(displayName(b.key));
}

// A total in lumens wins over lumens per metre, which needs both ends with three coordinates. For
// 800 per metre from (0, 0, 0) to (3, 4, 0) the length is 5, giving 4000. Anything else gives 0,
// as does a non-finite result, which would otherwise spoil the room's sum.
float lampLumens(const SceneDescription::LightDef& lamp) {
    float out = 0;
    if (lamp.lumens) {
        out = *lamp.lumens;
    } else if (lamp.lumens_per_m && lamp.end && lamp.position.size() >= 3 && lamp.end->size() >= 3) {
        const std::vector<float>& p = lamp.position;
        const std::vector<float>& e = *lamp.end;
        const float dx = e[0] - p[0], dy = e[1] - p[1], dz = e[2] - p[2];
        out = *lamp.lumens_per_m * std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return std::isfinite(out) ? out : 0.0f;
}

std::vector<RoomInfo> rooms(const SceneDescription& scene) {
    std::vector<RoomInfo> out;
    std::map<std::string, std::size_t> index;
    for (const SceneDescription::LightDef& lamp : scene.lightList()) {
        const std::string key = lamp.room.value_or("");
        // An existing key keeps its index, and a lamp without a room shares the empty key.
        auto [it, added] = index.emplace(key, out.size());
        if (added) out.push_back({key, 0, 0.0f});
        RoomInfo& room = out[it->second];
        room.count += 1;
        room.lumens += lampLumens(lamp);
    }
    // Precompute the normalised names once; the stable sort keeps the collection order of equal names.
    std::vector<std::pair<std::string, RoomInfo>> keyed;
    keyed.reserve(out.size());
    // The move happens only inside emplace_back, after the name has been read from the key.
    for (RoomInfo& r : out) keyed.emplace_back(nfc(displayName(r.key)), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.clear();
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

// With "Hall" and "Attic" disabled and only "Hall" among the rooms, "Hall" remains.
std::set<std::string> keepExisting(const std::set<std::string>& disabled,
                                   const std::vector<RoomInfo>& rooms) {
    std::set<std::string> out;
    for (const RoomInfo& r : rooms)
        if (disabled.count(r.key)) out.insert(r.key);
    return out;
}

} // namespace qm::RoomList
