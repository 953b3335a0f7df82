// The lane library's texel reads: which float each lane gets, and which floats a read may touch.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "shaders/SimdLanes.hpp"

namespace qm {
namespace {

// Two pages, the second unreadable: a read that strays past the first page faults.
class GuardedPage {
public:
    GuardedPage() : bytes_(std::size_t(sysconf(_SC_PAGESIZE))) {
        void* m = mmap(nullptr, 2 * bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = static_cast<float*>(m);
        if (mprotect(reinterpret_cast<std::byte*>(m) + bytes_, bytes_, PROT_NONE) != 0) {
            munmap(m, 2 * bytes_);
            base_ = nullptr;
            return;
        }
        for (std::size_t i = 0; i < floats(); ++i) base_[i] = float(i);
    }
    ~GuardedPage() {
        if (base_) munmap(base_, 2 * bytes_);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    float* floatsEndingAt(std::size_t count) const { return base_ + floats() - count; }
    float* base() const { return base_; }
    std::size_t floats() const { return bytes_ / sizeof(float); }

private:
    std::size_t bytes_;
    float* base_ = nullptr;
};

// Channel c of N texels laid so that its last float ends the readable page: channelOnly may read nothing
// after it (channel itself would read the rest of the last texel). In the middle of the page both reads
// agree.
template <int N, int c>
void expectChannelReads(const GuardedPage& page) {
    using L = simd::Lanes<N>;
    const float* tight = page.floatsEndingAt(std::size_t(4 * (N - 1) + c + 1));
    const typename L::F only = L::template channelOnly<c>(tight);
    const typename L::F whole = L::template channel<c>(page.base() + 64);
    const typename L::F middle = L::template channelOnly<c>(page.base() + 64);
    for (int i = 0; i < N; ++i) {
        float got, want, full, mid;
        if constexpr (N == 1) {
            got = only, full = whole, mid = middle;
        } else {
            got = only[i], full = whole[i], mid = middle[i];
        }
        want = tight[4 * i + c];
        EXPECT_EQ(got, want) << "width " << N << ", channel " << c << ", lane " << i;
        EXPECT_EQ(full, page.base()[64 + 4 * i + c]) << "width " << N << ", channel " << c << ", lane " << i;
        EXPECT_EQ(mid, full) << "width " << N << ", channel " << c << ", lane " << i;
    }
}

template <int N>
void expectEveryChannel(const GuardedPage& page) {
    expectChannelReads<N, 0>(page);
    expectChannelReads<N, 1>(page);
    expectChannelReads<N, 2>(page);
    expectChannelReads<N, 3>(page);
}

TEST(SimdLanes, AChannelOnlyReadTouchesNoOtherChannel) {
    const GuardedPage page;
    ASSERT_NE(page.base(), nullptr);
    expectEveryChannel<16>(page);
    expectEveryChannel<8>(page);
    expectEveryChannel<4>(page);
    expectEveryChannel<1>(page);
}

} // namespace
} // namespace qm
