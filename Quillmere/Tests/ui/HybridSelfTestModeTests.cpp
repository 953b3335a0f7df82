// The hybrid self-test end to end, alone (QM_SELFTEST_HYBRID_ONLY) in a process of its own on Qt's offscreen
// platform, on a small house whose second camera sets its own white balance: its ten checks in order, the two
// window captures, and the summary and status that agree with its lines. The verdicts that measure speed are
// not expected here (the machine is shared); those of the session's logic are.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/ProgramRun.hpp"
#include "fixtures/SessionFixtures.hpp"

namespace qm {
namespace {

TEST(HybridSelfTestMode, TenChecksTwoCapturesAndTheSummary) {
    fixtures::TempFolder folder("qm-hybrid-mode");
    fixtures::writeHouse(folder.path / "house.glb");
    fixtures::writeText(folder.path / "scene.json", R"({
        "version": 1,
        "cameras": [
            {"name": "Hall", "eye": [2.5, 1.5, 0.5], "target": [2.5, 1.4, 4.0]},
            {"name": "Desk", "eye": [1.0, 1.5, 1.0], "target": [4.0, 1.2, 4.0], "wb_kelvin": 3400}
        ]
    })");
    const std::filesystem::path out = folder.path / "out";
    const fixtures::Outcome run =
        fixtures::runProgram({"--model", (folder.path / "house.glb").string(), "--scene",
                              (folder.path / "scene.json").string(), "--ui-selftest", out.string()},
                             {"QT_QPA_PLATFORM=offscreen", "QM_SELFTEST_HYBRID_ONLY="});
    std::vector<std::string> checks;
    std::string line, last;
    std::istringstream lines(run.out);
    while (std::getline(lines, line)) {
        if (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) checks.push_back(line);
        if (!line.empty()) last = line;
    }
    const std::vector<std::string> names = {"realtime mode on",          "probes baked",
                                            "realtime while moving",     "realtime frame time",
                                            "capture while moving",      "path tracer starts",
                                            "cross-fade completes",      "capture after 3 s still",
                                            "input returns to realtime", "look kept walking from a preset"};
    ASSERT_EQ(checks.size(), names.size()) << run.out << run.err;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(checks[i].find(names[i] + ": "), 5u) << checks[i];
        failed += checks[i][0] == 'F';
    }
    // The session's own logic, whatever the machine's speed.
    for (std::size_t i : {0u, 2u, 4u, 9u}) EXPECT_EQ(checks[i].rfind("PASS ", 0), 0u) << checks[i];
    EXPECT_NE(checks[9].find("Desk: 3400 K"), std::string::npos) << checks[9];
    EXPECT_EQ(last, failed ? "ui self-test: " + std::to_string(failed) + " check(s) FAILED"
                           : "ui self-test: all checks passed");
    EXPECT_EQ(run.status, failed ? 1 : 0);
    for (const char* png : {"hybrid_selftest_moving.png", "hybrid_selftest_idle.png"})
        EXPECT_EQ(fixtures::pngSize(out / png), std::make_pair(1480u, 900u)) << png;
}

} // namespace
} // namespace qm
