/*
 * Records compute dispatches into a command buffer and runs their threadgroups in parallel on the
 * CPU. The set calls change the encoder's current pipeline and bindings; a dispatch checks the
 * pipeline and sizes, then encodes a closure holding the kernel and its own copy of the table.
 * When the worker reaches that closure, runDispatch() splits the grid into threadgroups and calls
 * the kernel once per group. dispatchThreadgroups() converts its counts to threads and goes
 * through dispatchThreads().
 */
#include "gpu/ComputeEncoder.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/Library.hpp"
#include "gpu/Parallel.hpp"
#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

namespace {

// Runs every threadgroup of one dispatch over the device's arena.
void runDispatch(KernelGroupFunction kernel, const ArgumentTable& table, uint3 grid, uint3 group) {
    // Rounds up so that a partial group still counts: 100 threads in groups of 64 give (100 + 63)
    // / 64 = 2. The 64-bit sum can't wrap for counts near 2^32.
    const auto count = [](std::uint32_t n, std::uint32_t g) {
        return std::uint32_t((std::uint64_t(n) + g - 1) / g);
    };
    const uint3 groups(count(grid.x, group.x), count(grid.y, group.y), count(grid.z, group.z));
    const std::uint64_t perSlice = std::uint64_t(groups.x) * groups.y;
    const std::uint64_t total = perSlice * groups.z;
    parallelFor(total, 1, [&](std::uint64_t begin, std::uint64_t end) {
        // One context per range, because ranges may run at the same time and the loop rewrites its
        // fields.
        ThreadgroupContext ctx;
        ctx.threadgroupsPerGrid = groups;
        ctx.threadsPerThreadgroup = group;
        ctx.threadsPerGrid = grid;
        for (std::uint64_t g = begin; g != end; ++g) {
            // Unpacks the flat index with x running fastest. With 4 x 3 x 2 groups, perSlice is 12
            // and g = 17 gives gz = 1, rest = 5, gy = 1 and gx = 1.
            const std::uint32_t gz = std::uint32_t(g / perSlice);
            const std::uint64_t rest = g - std::uint64_t(gz) * perSlice;
            const std::uint32_t gy = std::uint32_t(rest / groups.x);
            const std::uint32_t gx = std::uint32_t(rest - std::uint64_t(gy) * groups.x);
            ctx.threadgroupPositionInGrid = uint3(gx, gy, gz);
            // Groups at the far edges are clipped to the grid: 100 threads in groups of 64 leave
            // 36 for the second, while threadsPerThreadgroup still says 64.
            ctx.threadsInThreadgroup =
                uint3(std::min(group.x, grid.x - gx * group.x), std::min(group.y, grid.y - gy * group.y),
                      std::min(group.z, grid.z - gz * group.z));
            kernel(table, ctx);
        }
    });
}

} // namespace

// bindings_ is built from the member, as the parameter has been moved from; commandBuffer_
// therefore has to be declared before bindings_.
ComputeEncoder::ComputeEncoder(std::shared_ptr<CommandBuffer> commandBuffer)
    : commandBuffer_(std::move(commandBuffer)), bindings_(*commandBuffer_) {}

std::shared_ptr<ComputeEncoder> ComputeEncoder::make(std::shared_ptr<CommandBuffer> commandBuffer) {
    return std::shared_ptr<ComputeEncoder>(new ComputeEncoder(std::move(commandBuffer)));
}

ComputeEncoder::~ComputeEncoder() = default;

void ComputeEncoder::checkOpen() const {
    if (ended_) throw std::logic_error("compute encoder used after endEncoding");
}

void ComputeEncoder::setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline) {
    checkOpen();
    pipeline_ = pipeline;
    // Keeps the pipeline alive for dispatches already encoded, even after another one is set.
    commandBuffer_->retain(pipeline);
}

void ComputeEncoder::setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset,
                               std::uint32_t index) {
    checkOpen();
    bindings_.setBuffer(buffer, offset, index);
}

void ComputeEncoder::setBufferOffset(std::size_t offset, std::uint32_t index) {
    checkOpen();
    bindings_.setBufferOffset(offset, index);
}

void ComputeEncoder::setBytes(const void* bytes, std::size_t length, std::uint32_t index) {
    checkOpen();
    bindings_.setBytes(bytes, length, index);
}

void ComputeEncoder::setTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index) {
    checkOpen();
    bindings_.setTexture(texture, index);
}

void ComputeEncoder::setSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index) {
    checkOpen();
    bindings_.setSamplerState(sampler, index);
}

void ComputeEncoder::setAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                              std::uint32_t index) {
    checkOpen();
    bindings_.setAccelerationStructure(structure, index);
}

void ComputeEncoder::dispatchThreads(Size threadsPerGrid, Size threadsPerThreadgroup) {
    checkOpen();
    if (!pipeline_ || !pipeline_->kernel()) throw std::logic_error("dispatch without a compute pipeline");
    const uint3 group(threadsPerThreadgroup.width, threadsPerThreadgroup.height, threadsPerThreadgroup.depth);
    if (group.x == 0 || group.y == 0 || group.z == 0)
        throw std::logic_error("dispatch with an empty threadgroup");
    if (std::uint64_t(group.x) * group.y * group.z > pipeline_->maxTotalThreadsPerThreadgroup())
        throw std::logic_error("threadgroup of " +
                               std::to_string(std::uint64_t(group.x) * group.y * group.z) +
                               " threads exceeds the pipeline's limit");
    const uint3 grid(threadsPerGrid.width, threadsPerGrid.height, threadsPerGrid.depth);
    // An empty grid records nothing, so runDispatch() can rely on nonzero group counts when it
    // divides by them.
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return;
    // The table is copied at this point, so later set calls affect only later dispatches.
    commandBuffer_->encodeWork([kernel = pipeline_->kernel(), table = bindings_.table(), grid, group] {
        runDispatch(kernel, table, grid, group);
    });
}

void ComputeEncoder::dispatchThreadgroups(Size threadgroupsPerGrid, Size threadsPerThreadgroup) {
    // Three groups of 64 become 192 threads, which runDispatch() divides back into three. The
    // products are 64-bit so that the limit test sees the true value.
    const std::uint64_t w = std::uint64_t(threadgroupsPerGrid.width) * threadsPerThreadgroup.width;
    const std::uint64_t h = std::uint64_t(threadgroupsPerGrid.height) * threadsPerThreadgroup.height;
    const std::uint64_t d = std::uint64_t(threadgroupsPerGrid.depth) * threadsPerThreadgroup.depth;
    if (w > 0xFFFFFFFFu || h > 0xFFFFFFFFu || d > 0xFFFFFFFFu)
        throw std::out_of_range("dispatch grid exceeds 2^32 threads along an axis");
    dispatchThreads(Size{std::uint32_t(w), std::uint32_t(h), std::uint32_t(d)}, threadsPerThreadgroup);
}

void ComputeEncoder::endEncoding() {
    checkOpen();
    ended_ = true;
}

} // namespace qm::gpu
