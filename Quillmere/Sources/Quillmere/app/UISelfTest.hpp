#pragma once
// The UI self-test ("--ui-selftest <dir>"): a scripted run of the windowed app that drives the session as the
// user interface does (settings through their setters, look, keys, held keys, saving, a final render), waits
// for the draw loop to act, then reads the renderers to decide; one "PASS "/"FAIL " line per check, two PNGs
// in the folder, the hybrid self-test after its own checks, a summary line, and exit status 0 exactly when
// nothing failed. It runs as one main-thread task holding the session weakly.
//
// The judgements are plain functions of what the run read, so they can be checked without a renderer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/SessionTypes.hpp"
#include "gpu/VectorTypes.hpp"
#include "model/WhiteBalance.hpp"
#include "support/Environment.hpp"

namespace qm {

class AppModel;

namespace UISelfTest {

// The first check's wait after the start, and the final render's time limit (wall clock).
inline constexpr double kStartSeconds = 2.5;
inline constexpr double kFinalRenderLimitSeconds = 120;
// The environment variable that asks for the hybrid self-test alone (any value, the empty one included).
inline constexpr const char* kHybridOnlyVariable = "QM_SELFTEST_HYBRID_ONLY";

// The run's final render; tests make it smaller.
struct FinalRenderSize {
    std::int64_t width = 960, height = 540, spp = 64;
};

// Starts the test on the session (main thread): the hybrid self-test is possible when realtime while moving
// is on and a realtime renderer exists; realtime while moving is then turned off through its setter, and the
// test's task starts. Returns at once; the task ends the process. `environment` is read for the hybrid-only
// switch when the task starts.
void start(AppModel& session, const std::string& outDir,
           const Environment& environment = Environment::process(), FinalRenderSize final = {});

// The room whose lamps the room toggle switches off: the one with most lamps, the first among equals; none
// for an empty list.
std::optional<std::size_t> roomToToggle(const std::vector<RoomInfo>& rooms);
// A room's key as its detail writes it: "(no room)" for the empty key.
std::string roomLabel(const std::string& key);
// Whether the exposure change kept the accumulation: S0 - 1 < samples in unsigned 32-bit arithmetic, so a
// count of 0 before it fails.
bool accumulationKept(std::uint32_t before, std::uint32_t after);
// |a - b| <= 0.0001 |reference| over all four components (a radiance row, absent read as zero).
bool radianceClose(const float4& a, const float4& b, const float4& reference);
// "preview", "final", "finalDone".
std::string modeName(RenderMode mode);
// Components of a vector as plain numbers: "(x, y, z)".
std::string vectorText(const float3& v);
std::string vectorText(const float4& v);
// One check's line: "PASS <name>: <detail>" or "FAIL <name>: <detail>".
std::string checkLine(const std::string& name, bool passed, const std::string& detail);
// "ui self-test: all checks passed" or "ui self-test: <n> check(s) FAILED".
std::string summaryLine(std::int64_t failures);

} // namespace UISelfTest
} // namespace qm
