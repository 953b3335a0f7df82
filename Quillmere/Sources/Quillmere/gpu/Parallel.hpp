#pragma once
// The device's parallel loop: `body(begin, end)` over chunks of [0, count), on the oneTBB arena the caller
// runs in (device work runs inside the device's arena). Kernels and blits use it; so may other device-side
// code.
//
// ThreadSanitizer builds run the loop on plain threads instead: the system's oneTBB library is not
// instrumented, so the ordering it provides (task hand-off, the join at the end of the loop) is invisible to
// the sanitizer and every dispatch would be reported as racing with the next.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(__SANITIZE_THREAD__)
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#endif

namespace qm::gpu {

template <class Body>
void parallelFor(std::uint64_t count, std::uint64_t grain, const Body& body) {
    if (count == 0) return;
    grain = std::max<std::uint64_t>(grain, 1);
#if !defined(__SANITIZE_THREAD__)
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
#else
    const std::uint64_t chunks = (count + grain - 1) / grain;
    const unsigned threads = unsigned(std::min<std::uint64_t>(chunks, 4));
    std::atomic<std::uint64_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto worker = [&] {
        try {
            for (std::uint64_t c; (c = next.fetch_add(1)) < chunks;)
                body(c * grain, std::min(count, (c + 1) * grain));
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
            next.store(chunks);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
#endif
}

} // namespace qm::gpu
