#pragma once
// Main-thread tasks: C++20 coroutines for scripted work that spreads over many turns of the main thread (the
// QA modes' runs). A task runs on the main thread only. Each pause posts the task's resumption to the host's
// main-thread queue (`AppHost::schedule`), so the draw loop, completion handlers and the user interface run
// while it waits, and the code between two pauses runs without interruption.
//
//     MainThreadTask<int> walk(AppModel& session) {
//         session.heldKeys.insert(KeyCode::w);
//         co_await pause(0.6);            // seconds; pause(0) waits for the next turn
//         session.heldKeys.erase(KeyCode::w);
//         co_return 1;
//     }
//     MainThreadTask<> run(AppModel& session) { const int n = co_await walk(session); ... }
//     const MainThreadTaskHandle handle = run(*session).start(host, session);
//
// A started task (the root) is owned by its pending resumption: the closure it posted to the host, or the
// callback handed out by `untilCalled`. When the host drops that closure without running it (a cancelled
// task, a host that shuts down), the frame is destroyed and its locals with it; nothing more of its body
// runs. A root started with a guard holds the guard weakly: at every resumption the guard is locked for the
// slice that runs, and when it has expired the task ends there instead of running on (its frame is destroyed
// and `onAbandoned` runs). A task started on a session may therefore use the session by reference.
//
// An awaited task (`co_await child()`) runs as part of its parent: the same host, guard and cancellation; it
// starts when awaited and gives its value, or rethrows its exception, to the parent. A root's exception
// propagates out of the closure that resumed it, into the host's event loop.
//
// Two faults of GCC 12 to keep clear of: an await inside a loop's condition (`while (!co_await
// taskCancelled())`) runs into an illegal instruction, and a lambda with captures that have destructors,
// made inside an await expression (`co_await untilCalled<bool>([name] ...)`), is destroyed twice. Await
// into a local first, and build such an awaiter as a named variable.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/AppHost.hpp"

namespace qm {

namespace taskdetail {

// The frame of a root task; destroying the owner destroys the frame (and every awaited task inside it).
struct FrameOwner {
    std::coroutine_handle<> frame;
    FrameOwner() = default;
    FrameOwner(const FrameOwner&) = delete;
    FrameOwner& operator=(const FrameOwner&) = delete;
    ~FrameOwner() { destroy(); }
    void destroy() {
        if (frame) std::exchange(frame, {}).destroy();
    }
};

struct PromiseBase;

// What a root task and all the tasks it awaits share.
struct TaskRoot {
    AppHost* host = nullptr;
    bool guarded = false;
    std::weak_ptr<const void> guard;
    std::function<void()> onAbandoned;
    std::weak_ptr<FrameOwner> owner; // strong only in the pending resumption and while a slice runs
    std::coroutine_handle<> leaf;    // the innermost frame, resumed next
    PromiseBase* promise = nullptr;  // the root frame's promise
    bool cancelled = false;
    bool done = false;
    bool abandoned = false;
    std::optional<AppHost::TaskID> sleep; // the posted resumption of a pause in progress
    std::uint64_t wake = 0;               // only the resumption posted with the current value runs
};

// Runs the root's next slice, when `token` is still the current resumption.
void resumeRoot(const std::shared_ptr<FrameOwner>& owner, const std::shared_ptr<TaskRoot>& root,
                std::uint64_t token);
// Posts the root's resumption after `seconds` (the caller is the running slice).
void postResumption(const std::shared_ptr<TaskRoot>& root, double seconds, bool isSleep);

struct PromiseBase {
    std::shared_ptr<TaskRoot> root;
    std::coroutine_handle<> continuation; // the awaiting task; none for a root
    std::exception_ptr failure;

    std::suspend_always initial_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) noexcept {
            PromiseBase& p = finished.promise();
            if (p.continuation) {
                p.root->leaf = p.continuation;
                return p.continuation;
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct Promise;

// Runs an awaited task as part of the awaiting one.
template <class T>
struct ChildAwaiter {
    std::coroutine_handle<Promise<T>> child;
    bool await_ready() noexcept { return false; }
    template <class ParentPromise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<ParentPromise> parent) noexcept {
        child.promise().root = parent.promise().root;
        child.promise().continuation = parent;
        child.promise().root->leaf = child;
        return child;
    }
    T await_resume() { return child.promise().result(); }
};

} // namespace taskdetail

// A started root task as its starter and others see it: whether it ended, and its cancellation.
class MainThreadTaskHandle final {
public:
    MainThreadTaskHandle() = default;
    explicit MainThreadTaskHandle(std::shared_ptr<taskdetail::TaskRoot> root) : root_(std::move(root)) {}

    // The body ran to its end (or ended with an exception).
    bool done() const { return root_ && root_->done; }
    // The task ended at a resumption because its guard had expired.
    bool abandoned() const { return root_ && root_->abandoned; }
    // Asks the task to stop: `co_await taskCancelled()` reads true from now on, and a pause in progress ends
    // at once (its resumption is posted for the next turn). Waiting on `untilCalled` is not cut short.
    // Ignored when the task has ended.
    void cancel();
    bool cancelled() const { return root_ && root_->cancelled; }

private:
    std::shared_ptr<taskdetail::TaskRoot> root_;
};

// The coroutine type of a main-thread task giving a T (void: nothing). Lazily started: the body begins when
// the task is started as a root or awaited by another task. Move-only.
template <class T = void>
class [[nodiscard]] MainThreadTask final {
public:
    using promise_type = taskdetail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit MainThreadTask(Handle frame) : frame_(frame) {}
    MainThreadTask(MainThreadTask&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    MainThreadTask& operator=(MainThreadTask&& other) noexcept {
        if (this != &other) {
            if (frame_) frame_.destroy();
            frame_ = std::exchange(other.frame_, {});
        }
        return *this;
    }
    MainThreadTask(const MainThreadTask&) = delete;
    MainThreadTask& operator=(const MainThreadTask&) = delete;
    ~MainThreadTask() {
        if (frame_) frame_.destroy();
    }

    // Starts the task as a root on `host` (main thread only): its body begins on the host's next turn. The
    // value of a MainThreadTask<T> started as a root is dropped.
    MainThreadTaskHandle start(AppHost& host) && { return std::move(*this).startRoot(host, false, {}, {}); }
    // The same, holding `guard` (usually the session) weakly: the task ends at the first resumption at which
    // the guard has expired and then calls `onAbandoned` (on the host's turn, the host still alive).
    MainThreadTaskHandle start(AppHost& host, std::weak_ptr<const void> guard,
                               std::function<void()> onAbandoned = {}) && {
        return std::move(*this).startRoot(host, true, std::move(guard), std::move(onAbandoned));
    }

    // Awaiting a task from another task runs it as part of that task and gives its value.
    taskdetail::ChildAwaiter<T> operator co_await() && noexcept { return {frame_}; }

private:
    MainThreadTaskHandle startRoot(AppHost& host, bool guarded, std::weak_ptr<const void> guard,
                                   std::function<void()> onAbandoned) && {
        auto root = std::make_shared<taskdetail::TaskRoot>();
        root->host = &host;
        root->guarded = guarded;
        root->guard = std::move(guard);
        root->onAbandoned = std::move(onAbandoned);
        auto owner = std::make_shared<taskdetail::FrameOwner>();
        owner->frame = std::exchange(frame_, {});
        promise_type& promise = Handle::from_address(owner->frame.address()).promise();
        promise.root = root;
        root->promise = &promise;
        root->owner = owner;
        root->leaf = owner->frame;
        taskdetail::postResumption(root, 0, true); // the posted closure takes over the owner
        return MainThreadTaskHandle(root);
    }

    Handle frame_;
};

namespace taskdetail {

template <class T>
struct Promise final : PromiseBase {
    std::optional<T> value;
    MainThreadTask<T> get_return_object() {
        return MainThreadTask<T>(std::coroutine_handle<Promise>::from_promise(*this));
    }
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T result() {
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
};

template <>
struct Promise<void> final : PromiseBase {
    MainThreadTask<void> get_return_object() {
        return MainThreadTask<void>(std::coroutine_handle<Promise>::from_promise(*this));
    }
    void return_void() {}
    void result() {
        if (failure) std::rethrow_exception(failure);
    }
};

} // namespace taskdetail

// Awaitable: suspends the task for `seconds` (0 or less: until the host's next turn), posting its resumption
// to the host. A cancellation ends it early; either way the task goes on after it.
struct pause {
    double seconds = 0;
    explicit pause(double s) : seconds(s) {}
    bool await_ready() noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> task) {
        const auto& root = task.promise().root;
        root->leaf = task;
        taskdetail::postResumption(root, root->cancelled ? 0.0 : seconds, true);
    }
    void await_resume() noexcept {}
};

// Awaitable, without suspending: whether the task was cancelled. Read it into a variable first
// (`const bool stop = co_await taskCancelled();`): g++ 12 miscompiles a co_await in a loop's condition.
struct taskCancelled {
    bool value = false;
    bool await_ready() noexcept { return false; }
    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> task) noexcept {
        value = task.promise().root->cancelled;
        return false;
    }
    bool await_resume() noexcept { return value; }
};

// Awaitable: a one-shot continuation. `begin` is called at once with a callback; the task goes on, on the
// host's turn after the callback is first called, with the value it was given (later calls are ignored).
// When the callback is dropped without being called, the task ends with it (see the ownership above).
// The callback is called on the main thread.
template <class T>
struct untilCalled {
    std::function<void(std::function<void(T)>)> begin;
    std::shared_ptr<std::optional<T>> slot = std::make_shared<std::optional<T>>();

    explicit untilCalled(std::function<void(std::function<void(T)>)> b) : begin(std::move(b)) {}
    bool await_ready() noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> task) {
        const std::shared_ptr<taskdetail::TaskRoot> root = task.promise().root;
        root->leaf = task;
        std::shared_ptr<taskdetail::FrameOwner> owner = root->owner.lock();
        const std::uint64_t token = root->wake;
        begin([owner, root, token, slot = slot](T value) {
            if (slot->has_value() || root->wake != token || !owner->frame) return;
            slot->emplace(std::move(value));
            taskdetail::postResumption(root, 0, false);
        });
    }
    T await_resume() { return std::move(**slot); }
};

} // namespace qm
