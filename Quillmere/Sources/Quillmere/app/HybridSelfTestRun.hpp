#pragma once
// The hybrid self-test's run on the session: realtime frames while walking within the frame budget, the path
// tracer held off, two window captures (moving, and after three seconds still), the path tracer's start and
// cross-fade once idle, the return to realtime on input, and the look kept when walking away from a scene
// camera with its own white balance. The UI self-test runs it after its own checks (or alone) and passes it
// its check function; it waits with that test's `pause`. Main thread only; the judgements are those of
// HybridSelfTest.hpp.
#include <filesystem>

#include "app/AppModel.hpp"
#include "app/MainThreadTask.hpp"
#include "gpu/VectorTypes.hpp"

namespace qm::HybridSelfTest {

// The steps in order, each decision reported through `check`; "hybrid_selftest_moving.png" and
// "hybrid_selftest_idle.png" are written into `dir`. Gives 0: its failures are counted by `check`. Leaves the
// settings it changed, apart from the time of day and camera, which it restores at the end.
MainThreadTask<int> run(AppModel& session, std::filesystem::path dir, SelfTestCheck check);

// Until cancelled: turns the view as a one-point drag does (while a final render runs or no model is loaded
// that turn does nothing), then waits 30 ms. Started with the session as its guard, it holds it weakly.
MainThreadTask<> keepWalking(AppModel& session);

// The window captured into `png` (a file already there removed first): true exactly when the capture said
// it succeeded and the file exists. Waits for the capture's one completion; a session without a window
// capture gives false at once.
MainThreadTask<bool> capture(AppModel& session, std::filesystem::path png);

// The eye of the session's current camera definition; the origin when it has fewer than three values.
float3 currentEye(const AppModel& session);

} // namespace qm::HybridSelfTest
