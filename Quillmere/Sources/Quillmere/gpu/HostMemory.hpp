#pragma once
// The host memory behind buffers and textures: zeroed blocks, 64-byte aligned. Blocks of 2 MiB and more
// start on a 2 MiB boundary and are offered to the kernel's transparent huge pages: kernels read the large
// tables (the sky map and its sampling tables, scene arrays, texture levels) at random, and with 4 KiB pages
// nearly every such read also misses the TLB. Where huge pages are off the blocks are ordinary memory.
#include <cstddef>

namespace qm::gpu {

// `bytes` (above 0) zeroed bytes, or null when the memory cannot be had. Release with freeHostMemory.
void* allocateHostMemory(std::size_t bytes);

void freeHostMemory(void* block);

} // namespace qm::gpu
