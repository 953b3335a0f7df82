/*
 * Turns an environment preset into a sky map, a sun record and the values a renderer samples and
 * lights with. The device fills the map and the record in one dispatch, and the CPU waits for it
 * because everything after that reads their contents. From the map come the sampling tables, the
 * irradiance and the zenith luminance; the sun's on or off state must be known before the global
 * illuminance is summed. Failures throw, so a caller receives either a full result or none.
 */
#include "pathtracer/SkyEnvironment.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include <glm/geometric.hpp>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "model/ColorMath.hpp"
#include "model/SkyTables.hpp"
#include "pathtracer/RendererError.hpp"
#include "shaders/Sky.hpp"
#include "shaders/Utility.hpp"

namespace qm {

namespace {

// The weights add up to 1, so a grey of value v has luminance v.
float rec709(float3 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

template <typename T>
std::shared_ptr<gpu::Buffer> uploadTable(gpu::Device& device, const std::vector<T>& table) {
    // A zero-length table still gets a buffer of one entry, so that a binding is never null.
    const std::size_t bytes = std::max<std::size_t>(table.size(), 1) * sizeof(T);
    // Shared storage lets the CPU copy straight into the buffer.
    std::shared_ptr<gpu::Buffer> buffer = device.makeBuffer(bytes, gpu::StorageMode::shared);
    if (!buffer) throw RendererError::buildFailed("could not allocate the sky sampling tables");
    if (!table.empty()) std::memcpy(buffer->contents(), table.data(), table.size() * sizeof(T));
    return buffer;
}

// Tests the signed value before narrowing, because a cast of -1 would become 4294967295. The width
// and height serve only the message.
std::uint32_t checkedSide(std::int64_t side, std::int64_t width, std::int64_t height) {
    if (side < 1 || side > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        throw RendererError::tooLarge("sky map of " + std::to_string(width) + " x " + std::to_string(height) +
                                      " pixels is not possible");
    return static_cast<std::uint32_t>(side);
}

} // namespace

// Elevation 30 with azimuth 90 and north 0 gives about (0.87, 0.5, 0). Azimuth 0 with north 90
// gives the same, since the two angles are simply added.
float3 sunDirection(float elevationDeg, float azimuthDeg, float northDeg) {
    const float e = elevationDeg * 3.1415925f / 180.0f;
    const float a = (azimuthDeg + northDeg) * 3.1415925f / 180.0f;
    return glm::normalize(float3(std::cos(e) * std::sin(a), std::sin(e), -std::cos(e) * std::cos(a)));
}

// The fourth components carry scalars: mieG travels with the sun colour and mieScale with the
// tint. Moving one means changing the kernel that reads this record.
SkyParams makeSkyParams(const EnvironmentPreset& env, float3 sunDir, std::uint32_t W, std::uint32_t H) {
    SkyParams p;
    p.sunDir = float4(sunDir, 0.0f);
    p.sunE = float4(ColorMath::kelvinToLinearSRGB(env.sunTOAKelvin) * env.sunScale * 128000.0f, env.mieG);
    p.tint = float4(env.skyTint, env.mieScale);
    p.floorRad = float4(env.skyFloor, 0.0f);
    p.dims = uint4(W, H, SKY_VIEW_STEPS, SKY_LIGHT_STEPS);
    return p;
}

// The limit of -0.01 still accepts a direction about 0.57 degrees below the horizon. A NaN in the
// luminance, in w or in the direction's height fails its comparison and counts as off.
bool sunIsOn(float4 sunOut, float3 sunDir) {
    return sunOut.w > 0.0f && rec709(float3(sunOut)) > 0.0f && sunDir.y > -0.01f;
}

// A midpoint sum over rows evenly spaced in angle from the zenith, with row 0 at the top. A
// uniform radiance of 1 comes out near pi. For an odd H the middle row is left out; its centre
// lies on the horizon, where the cosine is zero.
float3 computeSkyIrradiance(const float4* sky, std::uint32_t W, std::uint32_t H) {
    if (!sky || W == 0 || H <= 1) return float3(0.0f);
    const double dTheta = std::numbers::pi / H;
    const double dPhi = 2.0 * std::numbers::pi / W;
    double r = 0.0, g = 0.0, b = 0.0;
    for (std::uint32_t y = 0; y < H / 2; ++y) {
        const double theta = (y + 0.5) * dTheta;
        double sr = 0.0, sg = 0.0, sb = 0.0;
        const float4* row = sky + std::size_t(y) * W;
        for (std::uint32_t x = 0; x < W; ++x) {
            sr += row[x].x;
            sg += row[x].y;
            sb += row[x].z;
        }
        // The weight depends on the row alone, so the texels are summed first and weighted once.
        const double w = dPhi * dTheta * std::cos(theta) * std::sin(theta);
        r += sr * w;
        g += sg * w;
        b += sb * w;
    }
    return float3(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

// A plain mean suffices because texels of one row cover equal solid angles.
float zenithLuminance(const float4* sky, std::uint32_t W, std::uint32_t H) {
    if (!sky || W == 0 || H == 0) return 0.0f;
    double sum = 0.0;
    for (std::uint32_t x = 0; x < W; ++x) sum += rec709(float3(sky[x]));
    return static_cast<float>(sum / W);
}

SkyEnvironment SkyEnvironment::make(const Inputs& in, const EnvironmentPreset& env, float northDeg,
                                    std::int64_t skyWidth, std::int64_t skyHeight,
                                    const std::shared_ptr<gpu::Buffer>& previousSkyBuf) {
    const std::uint32_t W = checkedSide(skyWidth, skyWidth, skyHeight);
    const std::uint32_t H = checkedSide(skyHeight, skyWidth, skyHeight);
    const std::uint64_t pixels = std::uint64_t(W) * H; // below 2^64 / 2^4: both sides are under 2^32
    // Compares by division so that the byte count cannot overflow; the multiplication below is
    // then bounded by the device's limit.
    if (pixels > in.device.maxBufferLength() / sizeof(float4))
        throw RendererError::tooLarge("sky map of " + std::to_string(W) + " x " + std::to_string(H) +
                                      " pixels is too large for the device");
    const std::size_t bytes = static_cast<std::size_t>(pixels) * sizeof(float4);
    if (!in.skyPipeline) throw RendererError::buildFailed("missing kernel skyGen");
    if (!in.sunOutBuf || in.sunOutBuf->length() < sizeof(float4))
        throw RendererError::buildFailed("the sun record buffer is missing");

    SkyEnvironment out;
    out.width = W;
    out.height = H;
    // Only the byte length has to match: a 1024 x 512 map's buffer also serves 512 x 1024, as the
    // sides are stored separately.
    out.skyBuf = previousSkyBuf && previousSkyBuf->length() == bytes
                     ? previousSkyBuf
                     : in.device.makeBuffer(bytes, gpu::StorageMode::shared);
    if (!out.skyBuf) throw RendererError::buildFailed("could not allocate the sky map");

    // The sun, turned from the compass into the model's plan.
    out.sunDir = sunDirection(env.sunElevationDeg, env.sunAzimuthDeg, northDeg);
    const SkyParams params = makeSkyParams(env, out.sunDir, W, H);

    // Generate the map and the sun record, and wait for them.
    std::shared_ptr<gpu::CommandBuffer> cb = in.queue.makeCommandBuffer();
    if (!cb) throw RendererError::buildFailed("could not make a command buffer for the sky");
    cb->setLabel("sky");
    std::shared_ptr<gpu::ComputeEncoder> enc = cb->makeComputeCommandEncoder();
    if (!enc) throw RendererError::buildFailed("could not make an encoder for the sky");
    enc->setComputePipelineState(in.skyPipeline);
    enc->setBuffer(out.skyBuf, 0, SkyBinding::sky);
    enc->setBuffer(in.sunOutBuf, 0, SkyBinding::sunOut);
    enc->setBytes(&params, sizeof params, SkyBinding::params);
    enc->dispatchThreads(gpu::Size{W, H, 1}, gpu::Size{SKY_GROUP_W, SKY_GROUP_H, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    // Either sign of failure stops here, before the CPU reads a map that may be incomplete. The
    // error object can be absent, hence the fallback text.
    if (cb->status() == gpu::CommandBufferStatus::error || cb->error()) {
        const auto err = cb->error();
        throw RendererError::buildFailed("sky generation failed: " +
                                         (err ? err->description : std::string("unknown error")));
    }

    // The queue has finished the only work that writes the map and the sun record.
    float4 sunOut;
    std::memcpy(&sunOut, in.sunOutBuf->contents(), sizeof sunOut);
    out.sunIlluminance = float3(sunOut);
    out.sunOn = sunIsOn(sunOut, out.sunDir);

    const float4* sky = out.skyBuf->contentsAs<const float4>();
    const SkyTables tables = SkyTables::build(sky, W, H);
    // Stops at the first bad texel and merely records the outcome; the tables are built either
    // way.
    out.finite = std::all_of(sky, sky + std::size_t(W) * H, [](const float4& p) { return !badVec(p); });
    out.skyRowCdf = uploadTable(in.device, tables.rowCdf);
    const SkySamplerTables sampler = SkySamplerTables::make(tables, W, H);
    out.skyColumns = uploadTable(in.device, sampler.columns);
    out.skyGuide = uploadTable(in.device, sampler.guide);

    out.skyIrradiance = computeSkyIrradiance(sky, W, H);
    // sunDir.y is the cosine between the sun and the upward normal, so a sun at 30 degrees adds
    // half its illuminance. The clamp keeps a sun just below the horizon, which may still be on,
    // from subtracting light.
    out.globalIlluminance =
        out.skyIrradiance + (out.sunOn ? out.sunIlluminance * std::max(out.sunDir.y, 0.0f) : float3(0.0f));
    // The qualifier is needed because the field of the same name hides the free function inside
    // this member.
    out.zenithLuminance = qm::zenithLuminance(sky, W, H);
    return out;
}

SkySamplerTables SkySamplerTables::make(const SkyTables& tables, std::uint32_t width, std::uint32_t height) {
    SkySamplerTables s;
    const std::size_t count = std::size_t(width) * height;
    // The calls below take raw pointers without lengths, so short tables are refused here. The
    // empty result still uploads as one-entry buffers.
    if (count == 0 || tables.rowCdf.size() < height || tables.colCdf.size() < count ||
        tables.pdf.size() < count)
        return s;
    s.columns.resize(count);
    packSkyColumns(tables.colCdf.data(), tables.pdf.data(), count, s.columns.data());
    s.guide.resize(skyGuideSize(height));
    // Reads the packed columns, so it must follow packSkyColumns.
    fillSkyGuide(tables.rowCdf.data(), s.columns.data(), width, height, s.guide.data());
    return s;
}

} // namespace qm
