// Main-thread tasks on a host with a hand-driven clock: pauses resume on the host's turns at their times,
// awaited tasks give their values and exceptions, a guard that expires ends the task at its next resumption,
// cancellation cuts a pause short, one-shot continuations, and a host that drops the task frees its frame.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/MainThreadTask.hpp"
#include "fixtures/AppHosts.hpp"

namespace qm {
namespace {

using fixtures::TestHost;

// Counts its live copies' owners: a local of a task frame that says when the frame was destroyed.
struct Alive {
    std::shared_ptr<int> count;
    explicit Alive(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
    Alive(const Alive&) = delete;
    ~Alive() { --*count; }
};

struct Log {
    TestHost* host = nullptr;
    std::vector<std::string> lines;
    void add(const std::string& what) {
        lines.push_back(what + "@" + std::to_string(host->mediaTime() - 100));
    }
};

MainThreadTask<int> walk(Log& log, int steps) {
    for (int i = 0; i < steps; ++i) {
        log.add("step");
        co_await pause(0.5);
    }
    co_return steps * 10;
}

MainThreadTask<> fails() {
    co_await pause(0.1);
    throw std::runtime_error("broken");
}

MainThreadTask<> script(Log& log) {
    log.add("begin");
    const int walked = co_await walk(log, 2);
    log.add("walked " + std::to_string(walked));
    co_await pause(0);
    log.add("next turn");
    try {
        co_await fails();
    } catch (const std::exception& e) {
        log.add(std::string("caught ") + e.what());
    }
}

TEST(MainThreadTask, PausesResumeOnTheHostsTurnsAndAwaitedTasksGiveTheirResults) {
    TestHost host;
    Log log{&host, {}};
    const MainThreadTaskHandle handle = script(log).start(host);
    EXPECT_TRUE(log.lines.empty()); // the body begins on the next turn, not inside start
    host.advance(0.25);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"begin@0.000000", "step@0.000000"}));
    host.advance(2);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"begin@0.000000", "step@0.000000", "step@0.500000",
                                                   "walked 20@1.000000", "next turn@1.000000",
                                                   "caught broken@1.100000"}));
    EXPECT_TRUE(handle.done());
    EXPECT_FALSE(handle.abandoned());
    EXPECT_EQ(host.waitingTasks(), 0u);
}

MainThreadTask<> throwsAtRoot() {
    co_await pause(0.1);
    throw std::runtime_error("root failure");
}

TEST(MainThreadTask, ARootsExceptionReachesTheHostsLoopAndTheTaskEnds) {
    TestHost host;
    const MainThreadTaskHandle handle = throwsAtRoot().start(host);
    EXPECT_THROW(host.advance(1), std::runtime_error);
    EXPECT_TRUE(handle.done());
    EXPECT_EQ(host.waitingTasks(), 0u);
}

struct Session {
    int touched = 0;
};

MainThreadTask<> useSession(Session& session, std::shared_ptr<int> alive) {
    Alive local(alive);
    while (true) {
        ++session.touched;
        co_await pause(1);
    }
}

TEST(MainThreadTask, ASessionThatGoesAwayEndsTheTaskAtItsNextResumption) {
    TestHost host;
    auto session = std::make_shared<Session>();
    auto alive = std::make_shared<int>(0);
    int abandonedCalls = 0;
    const MainThreadTaskHandle handle =
        useSession(*session, alive).start(host, session, [&] { ++abandonedCalls; });
    host.advance(2.5);
    EXPECT_EQ(session->touched, 3);
    EXPECT_EQ(*alive, 1);
    session.reset(); // the body would touch freed memory if it ran on
    host.advance(5);
    EXPECT_TRUE(handle.done());
    EXPECT_TRUE(handle.abandoned());
    EXPECT_EQ(abandonedCalls, 1);
    EXPECT_EQ(*alive, 0); // the frame and its locals are gone
    EXPECT_EQ(host.waitingTasks(), 0u);
}

MainThreadTask<> keepTurning(Log& log) {
    while (true) {
        const bool stop = co_await taskCancelled();
        if (stop) break;
        log.add("turn");
        co_await pause(0.03);
    }
    log.add("stopped");
}

MainThreadTask<> longWait(Log& log) {
    co_await pause(10);
    log.add(co_await taskCancelled() ? "woke cancelled" : "woke");
}

TEST(MainThreadTask, CancellationEndsAPauseAtOnceAndTheLoopSeesIt) {
    TestHost host;
    Log log{&host, {}};
    MainThreadTaskHandle turning = keepTurning(log).start(host);
    host.advance(0.07);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"turn@0.000000", "turn@0.030000", "turn@0.060000"}));
    turning.cancel();
    EXPECT_TRUE(turning.cancelled());
    host.advance(0.001);
    EXPECT_EQ(log.lines.back(), "stopped@0.070000"); // on the next turn, not at the pause's end
    EXPECT_TRUE(turning.done());
    turning.cancel(); // ended: ignored
    EXPECT_EQ(host.waitingTasks(), 0u);

    log.lines.clear();
    MainThreadTaskHandle waiting = longWait(log).start(host);
    host.advance(1);
    waiting.cancel();
    waiting.cancel(); // a second cancellation posts nothing more that resumes twice
    host.advance(0.01);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"woke cancelled@1.071000"}));
    host.advance(20);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(host.waitingTasks(), 0u);
}

MainThreadTask<> awaitCallback(Log& log, std::function<void(bool)>& keep, std::shared_ptr<int> alive) {
    Alive local(alive);
    const bool ok =
        co_await untilCalled<bool>([&](std::function<void(bool)> done) { keep = std::move(done); });
    log.add(ok ? "called true" : "called false");
}

TEST(MainThreadTask, AOneShotContinuationResumesOnceOnTheNextTurnOrEndsTheTaskWhenDropped) {
    TestHost host;
    Log log{&host, {}};
    auto alive = std::make_shared<int>(0);
    std::function<void(bool)> callback;
    const MainThreadTaskHandle called = awaitCallback(log, callback, alive).start(host);
    host.advance(1);
    ASSERT_TRUE(callback);
    EXPECT_TRUE(log.lines.empty());
    callback(true);
    callback(false);                // ignored
    EXPECT_TRUE(log.lines.empty()); // resumes on the host's turn, not inside the callback
    host.advance(0.5);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"called true@1.000000"}));
    EXPECT_TRUE(called.done());
    callback(true); // after the end: ignored
    EXPECT_EQ(host.waitingTasks(), 0u);

    const MainThreadTaskHandle dropped = awaitCallback(log, callback, alive).start(host);
    host.advance(0.1);
    EXPECT_EQ(*alive, 1);
    callback = nullptr; // whoever held the continuation never calls it
    EXPECT_EQ(*alive, 0);
    EXPECT_FALSE(dropped.done());
}

TEST(MainThreadTask, AHostThatDropsItsWorkFreesTheTaskFrame) {
    auto alive = std::make_shared<int>(0);
    Session session;
    MainThreadTaskHandle handle;
    {
        TestHost host;
        handle = useSession(session, alive).start(host);
        host.advance(0.5);
        EXPECT_EQ(*alive, 1);
    }
    EXPECT_EQ(*alive, 0);
    handle.cancel(); // the host is gone: nothing to post to
    EXPECT_FALSE(handle.done());
}

} // namespace
} // namespace qm
