#include "gpu/HostMemory.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/mman.h>

namespace qm::gpu {

namespace {
constexpr std::size_t kSmallAlignment = 64;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
} // namespace

void* allocateHostMemory(std::size_t bytes) {
    if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - kHugePage) return nullptr;
    const std::size_t alignment = bytes >= kHugePage ? kHugePage : kSmallAlignment;
    // aligned_alloc wants a multiple of the alignment.
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* block = std::aligned_alloc(alignment, rounded);
    if (!block) return nullptr;
    // Only advice: without huge pages (or where the kernel refuses) the block is used as it is. Marked
    // before it is first touched, so that the zeroing below faults in huge pages.
    if (alignment == kHugePage) (void)madvise(block, rounded, MADV_HUGEPAGE);
    std::memset(block, 0, rounded);
    return block;
}

void freeHostMemory(void* block) {
    std::free(block);
}

} // namespace qm::gpu
