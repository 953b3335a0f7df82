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

    const std::string& line1() const { return shown_.line1; }
    const std::string& line2() const { return shown_.line2; }
    const std::string& line3() const { return shown_.line3; }
    double finalProgress() const { return shown_.finalProgress; }
    const std::string& finalStatus() const { return shown_.finalStatus; }
    const std::string& finalResult() const { return shown_.finalResult; }
    bool viewportFocused() const { return viewportFocused_; }

    void setLine1(std::string v) { set(Property::line1, &Texts::line1, std::move(v)); }
    void setLine2(std::string v) { set(Property::line2, &Texts::line2, std::move(v)); }
    void setLine3(std::string v) { set(Property::line3, &Texts::line3, std::move(v)); }
    void setFinalProgress(double v) { set(Property::finalProgress, &Texts::finalProgress, v); }
    void setFinalStatus(std::string v) { set(Property::finalStatus, &Texts::finalStatus, std::move(v)); }
    void setFinalResult(std::string v) { set(Property::finalResult, &Texts::finalResult, std::move(v)); }
    void setViewportFocused(bool v) { publish(Property::viewportFocused, viewportFocused_, v); }

    // While held, the lines and the final-render progress keep what they show and the values set meanwhile
    // wait; `release` publishes those that differ. A window capture grabs the window twice and composes the
    // two grabs: text that changed in between would show twice. Holds nest.
    void hold();
    void release();
    bool held() const { return holds_ > 0; }

    ObserverRegistry<Property>& observers() { return observers_; }

private:
    struct Texts {
        std::string line1, line2, line3;
        double finalProgress = 0;
        std::string finalStatus, finalResult;
    };

    template <class T>
    void set(Property p, T Texts::*member, T value) {
        if (holds_ > 0)
            waiting_.*member = std::move(value);
        else
            publish(p, shown_.*member, std::move(value));
    }
    template <class T>
    void catchUp(Property p, T Texts::*member) {
        if (!(waiting_.*member == shown_.*member)) publish(p, shown_.*member, std::move(waiting_.*member));
    }
    template <class T>
    void publish(Property p, T& field, T value) {
        observers_.notify(p, ChangePhase::willChange);
        field = std::move(value);
        observers_.notify(p, ChangePhase::didChange);
    }

    Texts shown_, waiting_;
    int holds_ = 0;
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
