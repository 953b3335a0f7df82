/*
 * Synthesizes the pixels on the CPU, copies them into device buffers and describes them in a
 * DenoiseFrame, so that a benchmark can hand queue, pipelines and frame straight to the denoise
 * chain. Colour and guides are stored as sums over the samples, not as means, with the sample
 * count beside the colour. The random sequence starts from the given seed, so repeated runs of one
 * build filter the same image. All of this happens in the constructor, which belongs outside any
 * timed loop.
 */
#pragma once
// The denoiser benchmarks' frame: 1280 x 720 noisy sample sums of a few rooms (three walls at different
// depths and two floors, textured and unevenly lit) with their guides, on a device with the program's
// denoiser pipelines.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/DenoiseChain.hpp"
#include "shaders/Program.hpp"

namespace qm::bench {

inline constexpr std::int64_t kFrameWidth = 1280, kFrameHeight = 720;

// The initializers run in declaration order and each later one uses the device, with the pipelines
// also needing the library, so the members must keep this order.
struct DenoiseBenchFrame {
    std::shared_ptr<gpu::Device> device = gpu::Device::createSystemDefault();
    std::shared_ptr<gpu::CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<gpu::Library> library = device->makeLibrary(GPUProgram::table(), gpu::CompileOptions{});
    DenoiserPipelines pipelines = DenoiserPipelines::make(*device, *library);
    DenoiseFrame frame;

    // `spp` samples per pixel from the random sequence `seed`; `temporalGuides` adds the guides the
    // temporal denoiser reads (the albedos and roughness).
    DenoiseBenchFrame(std::uint32_t spp, std::uint32_t seed, bool temporalGuides) {
        const std::int64_t W = kFrameWidth, H = kFrameHeight;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const std::size_t n = std::size_t(W * H);
        std::vector<float4> accum(n), guideA(n), guideB(n), guideX(temporalGuides ? 3 * n : 0);
        for (std::int64_t y = 0; y < H; ++y)
            for (std::int64_t x = 0; x < W; ++x) {
                const std::size_t i = std::size_t(y * W + x);
                // Blocks of 40 pixels form diagonal stripes: at y = 0, x = 120 gives 3 % 3 = 0 and
                // the tinted albedo, while x = 40 gives 1 and grey.
                const float3 albedo = ((x / 40 + y / 40) % 3 == 0) ? float3(0.7f, 0.5f, 0.3f) : float3(0.4f);
                // Integer division puts the depth steps at columns 426 and 853.
                const float depth = x < W / 3 ? 2.0f : (x < 2 * W / 3 ? 4.0f : 7.0f);
                const float3 normal = y < H / 2 ? float3(0, 0, 1) : float3(0, 1, 0);
                float3 sum(0.0f);
                float sq = 0.0f;
                for (std::uint32_t s = 0; s < spp; ++s) {
                    // The product of two uniform draws favours small values, so the light factor
                    // runs from 0.5 to 2 with a mean near 0.875. The last factor brightens the
                    // image from left to right, up to nearly double.
                    const float3 L = albedo * (0.5f + 1.5f * u(rng) * u(rng)) * (1.0f + float(x) / float(W));
                    sum += L;
                    const float l = 0.2126f * L.x + 0.7152f * L.y + 0.0722f * L.z;
                    sq += l * l;
                }
                // The guides do not vary between samples, so their sums are the value times spp:
                // depth 4 at 16 samples is stored as 64. The w of guideB holds the summed squared
                // luminance, from which a variance can be derived together with the colour sum.
                accum[i] = float4(sum, float(spp));
                guideA[i] = float4(albedo * float(spp), depth * float(spp));
                guideB[i] = float4(normal * float(spp), sq);
                if (temporalGuides) guideX[3 * i] = float4(albedo * float(spp), 0.5f * float(spp));
            }
        const auto upload = [&](const std::vector<float4>& v) {
            auto b = device->makeBuffer(v.size() * sizeof(float4));
            std::memcpy(b->contents(), v.data(), v.size() * sizeof(float4));
            return b;
        };
        frame.device = device;
        frame.accum = upload(accum);
        frame.guideA = upload(guideA);
        frame.guideB = upload(guideB);
        // Without temporal guides a 64-byte buffer stands in, so guideX still holds a buffer but
        // costs no memory per pixel.
        frame.guideX = temporalGuides ? upload(guideX) : device->makeBuffer(64, gpu::StorageMode::private_);
        frame.width = W;
        frame.height = H;
        frame.capacityPixels = W * H;
        frame.sampleCount = spp;
        frame.accumulationGeneration = 1;
        frame.whiteLuminance = 1.0f;
    }
};

} // namespace qm::bench
