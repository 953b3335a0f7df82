#pragma once
// Which denoiser the chain runs: the edge-avoiding a-trous filter, the temporal denoiser, or the hybrid
// blend of both. Text raw values, as the command line and QM_DENOISER spell them.
#include <functional>
#include <optional>
#include <string_view>

namespace qm {

enum class DenoiserKind { atrous, metalfx, hybrid };

inline std::optional<DenoiserKind> denoiserKindFromRaw(std::string_view raw) {
    if (raw == "atrous") return DenoiserKind::atrous;
    if (raw == "metalfx") return DenoiserKind::metalfx;
    if (raw == "hybrid") return DenoiserKind::hybrid;
    return std::nullopt;
}

constexpr std::string_view rawValue(DenoiserKind kind) {
    switch (kind) {
    case DenoiserKind::atrous:
        return "atrous";
    case DenoiserKind::metalfx:
        return "metalfx";
    case DenoiserKind::hybrid:
        return "hybrid";
    }
    return "atrous";
}

} // namespace qm

template <>
struct std::hash<qm::DenoiserKind> {
    std::size_t operator()(qm::DenoiserKind k) const noexcept {
        return std::hash<std::string_view>{}(qm::rawValue(k));
    }
};
