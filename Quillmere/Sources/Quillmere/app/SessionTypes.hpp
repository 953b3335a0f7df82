#pragma once
// The small value types of the session that the window and the QA modes share with it, and the status model.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ObserverRegistry.hpp"

namespace qm {

// One room of the lamp list: the lamps' "room" value ("" for lamps without one), how many lamps it has and
// their summed output in lumens. Its identity in lists is `key`.
struct RoomInfo {
    std::string key;
    std::int64_t count = 0;
    float lumens = 0;

    const std::string& id() const { return key; }
    friend bool operator==(const RoomInfo&, const RoomInfo&) = default;
};

// An alert to present once; `id` is a fresh random UUID per alert.
struct AlertInfo {
    std::string id;
    std::string title;
    std::string message;

    static AlertInfo make(std::string title, std::string message);
};

// What the viewport shows: the interactive preview, a final render accumulating, the finished final render.
enum class RenderMode { preview, final, finalDone };

// Why a model load runs.
enum class LoadReason { startup, open, reload, autoReload };
// "start-up", "open", "reload", "auto-reload".
std::string_view loadReasonWord(LoadReason reason);

// The running final render.
struct FinalJob {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t spp = 0;
    std::int64_t generation = 0;
    double start = 0; // wall-clock seconds
    std::optional<std::string> output;
    std::int64_t completed = 0;
};

// The status lines and final-render progress, observed apart from the session. Main thread only.
class StatsModel final {
public:
    enum class Property { line1, line2, line3, finalProgress, finalStatus, finalResult, viewportFocused };

    const std::string& line1() const { return line1_; }
    const std::string& line2() const { return line2_; }
    const std::string& line3() const { return line3_; }
    double finalProgress() const { return finalProgress_; }
    const std::string& finalStatus() const { return finalStatus_; }
    const std::string& finalResult() const { return finalResult_; }
    bool viewportFocused() const { return viewportFocused_; }

    void setLine1(std::string v) { publish(Property::line1, line1_, std::move(v)); }
    void setLine2(std::string v) { publish(Property::line2, line2_, std::move(v)); }
    void setLine3(std::string v) { publish(Property::line3, line3_, std::move(v)); }
    void setFinalProgress(double v) { publish(Property::finalProgress, finalProgress_, v); }
    void setFinalStatus(std::string v) { publish(Property::finalStatus, finalStatus_, std::move(v)); }
    void setFinalResult(std::string v) { publish(Property::finalResult, finalResult_, std::move(v)); }
    void setViewportFocused(bool v) { publish(Property::viewportFocused, viewportFocused_, v); }

    ObserverRegistry<Property>& observers() { return observers_; }

private:
    template <class T>
    void publish(Property p, T& field, T value) {
        observers_.notify(p, ChangePhase::willChange);
        field = std::move(value);
        observers_.notify(p, ChangePhase::didChange);
    }

    std::string line1_, line2_, line3_;
    double finalProgress_ = 0;
    std::string finalStatus_, finalResult_;
    bool viewportFocused_ = false;
    ObserverRegistry<Property> observers_;
};

// A final-render size offered by the sidebar.
struct FinalSize {
    std::int64_t width;
    std::int64_t height;
    std::string_view label;
};

namespace SessionChoices {
// Preview sample targets; 0 is "no limit".
inline constexpr std::array<std::int64_t, 5> targetSppChoices = {64, 256, 1024, 4096, 0};
inline constexpr std::array<std::int64_t, 8> finalSppChoices = {64, 128, 256, 512, 1024, 2048, 4096, 8192};
inline constexpr std::array<FinalSize, 6> finalSizes = {{
    {1280, 720, "1280 \u00d7 720 (HD)"},
    {1920, 1080, "1920 \u00d7 1080 (Full HD)"},
    {2560, 1440, "2560 \u00d7 1440 (QHD)"},
    {3840, 2160, "3840 \u00d7 2160 (4K)"},
    {2048, 2048, "2048 \u00d7 2048 (square)"},
    {1080, 1350, "1080 \u00d7 1350 (portrait 4:5)"},
}};
} // namespace SessionChoices

} // namespace qm

template <>
struct std::hash<qm::RoomInfo> {
    std::size_t operator()(const qm::RoomInfo& r) const noexcept {
        // Zero of either sign hashes as zero, so equal values hash alike.
        const float lumens = r.lumens == 0.0f ? 0.0f : r.lumens;
        std::size_t h = std::hash<std::string>{}(r.key);
        h = h * 1000003u ^ std::hash<std::int64_t>{}(r.count);
        h = h * 1000003u ^ std::hash<float>{}(lumens);
        return h;
    }
};
