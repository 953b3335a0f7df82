/*
 * Allocates a buffer's host memory, rounded up past the tail padding, and keeps the ledger's
 * allocated total in step with the lengths of live buffers.
 */
#include "gpu/Buffer.hpp"

#include <limits>

#include "gpu/HostMemory.hpp"

namespace qm::gpu {

std::shared_ptr<Buffer> Buffer::make(std::shared_ptr<Device::Ledger> ledger, std::size_t length,
                                     StorageMode mode) {
    if (length > std::numeric_limits<std::size_t>::max() - kTailPadding - kAlignment) return nullptr;
    // A length of 100 reserves (100 + 16 + 63) / 64 * 64 = 128 bytes; the ledger still counts 100.
    const std::size_t reserved = (length + kTailPadding + kAlignment - 1) / kAlignment * kAlignment;
    void* data = allocateHostMemory(reserved);
    if (!data) return nullptr;
    std::shared_ptr<Buffer> buffer(new Buffer());
    buffer->data_ = data;
    buffer->length_ = length;
    buffer->reserved_ = reserved;
    buffer->storageMode_ = mode;
    buffer->ledger_ = std::move(ledger);
    buffer->ledger_->allocated.fetch_add(length);
    return buffer;
}

Buffer::~Buffer() {
    if (ledger_) ledger_->allocated.fetch_sub(length_);
    freeHostMemory(data_);
}

} // namespace qm::gpu
