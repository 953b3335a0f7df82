#pragma once
// A linear block of device memory (host memory here), zero-filled when made.
// Owner: shared; the host may touch contents() only while no queued work uses the buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/Device.hpp"
#include "gpu/Types.hpp"

namespace qm::gpu {

class Buffer final {
public:
    // Zeroed bytes past length(), so that vector loads of the last element (Embree's) stay in bounds.
    static constexpr std::size_t kTailPadding = 16;
    static constexpr std::size_t kAlignment = 64;

    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* contents() const { return data_; }
    template <class T>
    T* contentsAs() const {
        return static_cast<T*>(data_);
    }
    std::size_t length() const { return length_; }
    StorageMode storageMode() const { return storageMode_; }

    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }

    // Internal: made by Device::makeBuffer.
    static std::shared_ptr<Buffer> make(std::shared_ptr<Device::Ledger> ledger, std::size_t length,
                                        StorageMode mode);

private:
    Buffer() = default;

    void* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t reserved_ = 0;
    StorageMode storageMode_ = StorageMode::shared;
    std::shared_ptr<Device::Ledger> ledger_;
    std::string label_;
};

} // namespace qm::gpu
