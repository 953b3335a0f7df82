/*
 * Wraps plain memory words in std::atomic_ref for the length of one operation, so ordinary buffers
 * can be updated by many threads without being declared atomic. The read-modify-write helpers that
 * return a number give the value held before the change. Each word must be suitably aligned, and
 * no thread may access it non-atomically while others use these functions. Being relaxed, they do
 * not publish writes made to other memory.
 */
#pragma once
// Relaxed atomics on device memory, as kernels use them (no ordering beyond the single word): 32-bit words,
// and 64-bit sums for counters that may pass 2^32.
#include <atomic>
#include <cstdint>

namespace qm::gpu {

// Wraps modulo 2^32: adding 1 to 4294967295 stores 0 and returns 4294967295.
inline std::uint32_t atomicAdd(std::uint32_t* p, std::uint32_t v) {
    return std::atomic_ref<std::uint32_t>(*p).fetch_add(v, std::memory_order_relaxed);
}
inline std::int32_t atomicAdd(std::int32_t* p, std::int32_t v) {
    return std::atomic_ref<std::int32_t>(*p).fetch_add(v, std::memory_order_relaxed);
}
// Float addition rounds, so the final sum can depend on the order in which threads arrive.
inline float atomicAdd(float* p, float v) {
    return std::atomic_ref<float>(*p).fetch_add(v, std::memory_order_relaxed);
}
inline std::uint64_t atomicAdd(std::uint64_t* p, std::uint64_t v) {
    return std::atomic_ref<std::uint64_t>(*p).fetch_add(v, std::memory_order_relaxed);
}
inline std::uint32_t atomicSub(std::uint32_t* p, std::uint32_t v) {
    return std::atomic_ref<std::uint32_t>(*p).fetch_sub(v, std::memory_order_relaxed);
}
inline std::uint32_t atomicOr(std::uint32_t* p, std::uint32_t v) {
    return std::atomic_ref<std::uint32_t>(*p).fetch_or(v, std::memory_order_relaxed);
}
inline std::uint32_t atomicAnd(std::uint32_t* p, std::uint32_t v) {
    return std::atomic_ref<std::uint32_t>(*p).fetch_and(v, std::memory_order_relaxed);
}
inline std::uint32_t atomicExchange(std::uint32_t* p, std::uint32_t v) {
    return std::atomic_ref<std::uint32_t>(*p).exchange(v, std::memory_order_relaxed);
}
inline std::uint32_t atomicLoad(std::uint32_t* p) {
    return std::atomic_ref<std::uint32_t>(*p).load(std::memory_order_relaxed);
}
inline std::uint64_t atomicLoad(std::uint64_t* p) {
    return std::atomic_ref<std::uint64_t>(*p).load(std::memory_order_relaxed);
}
inline void atomicStore(std::uint32_t* p, std::uint32_t v) {
    std::atomic_ref<std::uint32_t>(*p).store(v, std::memory_order_relaxed);
}

// A failed exchange reloads cur, so the loop retries against the newest value and stops once that
// is at least v. With 5 stored, v = 9 writes 9 and v = 3 writes nothing; both return 5.
template <class T>
T atomicMax(T* p, T v) {
    std::atomic_ref<T> a(*p);
    T cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}

// Mirrors atomicMax. For floats, a NaN on either side makes the comparison false, so nothing is
// written.
template <class T>
T atomicMin(T* p, T v) {
    std::atomic_ref<T> a(*p);
    T cur = a.load(std::memory_order_relaxed);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}

// Returns true when *p held `expected` and now holds `desired`; `expected` receives the old value.
inline bool atomicCompareExchange(std::uint32_t* p, std::uint32_t& expected, std::uint32_t desired) {
    // The strong form fails only on a real mismatch, so a single attempt needs no retry loop.
    return std::atomic_ref<std::uint32_t>(*p).compare_exchange_strong(expected, desired,
                                                                      std::memory_order_relaxed);
}

} // namespace qm::gpu
