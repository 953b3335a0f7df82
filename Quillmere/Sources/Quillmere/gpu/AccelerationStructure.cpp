#include "gpu/AccelerationStructure.hpp"

#include "gpu/Buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace qm::gpu {

namespace {

// Embree reports errors through a callback on the thread that caused them; a build reads the message of
// its own thread right after the calls it made.
thread_local std::string tlsEmbreeMessage;

void onEmbreeError(void*, RTCError code, const char* message) {
    if (!tlsEmbreeMessage.empty()) return; // the first error of a build is the one worth reporting
    tlsEmbreeMessage = message && *message ? message : "error " + std::to_string(static_cast<int>(code));
}

const char* errorName(RTCError code) {
    switch (code) {
    case RTC_ERROR_NONE:
        return "no error";
    case RTC_ERROR_UNKNOWN:
        return "unknown error";
    case RTC_ERROR_INVALID_ARGUMENT:
        return "invalid argument";
    case RTC_ERROR_INVALID_OPERATION:
        return "invalid operation";
    case RTC_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case RTC_ERROR_UNSUPPORTED_CPU:
        return "unsupported CPU";
    case RTC_ERROR_CANCELLED:
        return "cancelled";
    }
    return "unknown error";
}

std::atomic<std::int64_t> embreeBytes{0};

bool onEmbreeMemory(void*, ssize_t bytes, bool) {
    embreeBytes.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

struct SharedDevice {
    RTCDevice device = nullptr;
    std::string failure;

    SharedDevice() {
        device = rtcNewDevice(nullptr);
        if (!device) {
            failure = std::string("Embree could not create a device (") +
                      errorName(rtcGetDeviceError(nullptr)) + ")";
            return;
        }
        rtcSetDeviceErrorFunction(device, onEmbreeError, nullptr);
        rtcSetDeviceMemoryMonitorFunction(device, onEmbreeMemory, nullptr);
    }
    // The device lives as long as the process: structures released during static destruction still need it.
};

SharedDevice& sharedDevice() {
    static SharedDevice* instance = new SharedDevice();
    return *instance;
}

[[noreturn]] void fail(const std::string& message) {
    throw AccelerationStructureError(message);
}

// Throws with Embree's message when one of the calls since the last check failed.
void checkEmbree(RTCDevice device, const char* step) {
    const RTCError code = rtcGetDeviceError(device);
    if (code == RTC_ERROR_NONE && tlsEmbreeMessage.empty()) return;
    std::string message = std::string("Embree ") + step + " failed (" + errorName(code) + ")";
    if (!tlsEmbreeMessage.empty()) message += ": " + tlsEmbreeMessage;
    tlsEmbreeMessage.clear();
    fail(message);
}

// Owns an Embree scene until it is handed over.
struct SceneHandle {
    RTCScene scene = nullptr;
    ~SceneHandle() {
        if (scene) rtcReleaseScene(scene);
    }
    RTCScene release() { return std::exchange(scene, nullptr); }
};

struct GeometryHandle {
    RTCGeometry geometry = nullptr;
    ~GeometryHandle() {
        if (geometry) rtcReleaseGeometry(geometry);
    }
};

} // namespace

RTCDevice RaytracingDevice::shared() noexcept {
    return sharedDevice().device;
}

bool RaytracingDevice::available() noexcept {
    return sharedDevice().device != nullptr;
}

std::string RaytracingDevice::failureReason() {
    return sharedDevice().failure;
}

std::uint64_t RaytracingDevice::allocatedSize() noexcept {
    const std::int64_t bytes = embreeBytes.load(std::memory_order_relaxed);
    return bytes > 0 ? std::uint64_t(bytes) : 0;
}

AccelerationStructureSizes
accelerationStructureSizes(const PrimitiveAccelerationStructureDescriptor& descriptor) {
    // About the nodes and leaves of a BVH of four-wide nodes over copied triangles.
    const std::size_t triangles = descriptor.geometry.triangleCount;
    AccelerationStructureSizes sizes;
    sizes.accelerationStructureSize = triangles > std::numeric_limits<std::size_t>::max() / 128
                                          ? std::numeric_limits<std::size_t>::max()
                                          : std::max<std::size_t>(triangles * 128, 256);
    return sizes;
}

AccelerationStructure::~AccelerationStructure() {
    clear();
}

void AccelerationStructure::clear() noexcept {
    if (scene_) rtcReleaseScene(scene_);
    scene_ = nullptr;
    triangleCount_.store(0, std::memory_order_release);
}

void AccelerationStructure::build(const TriangleGeometryView& g) {
    buildCount_.fetch_add(1, std::memory_order_acq_rel);
    // Whatever happens below, the previous contents are gone: a failed build leaves an empty structure, never
    // one whose primitive indices belong to older buffers.
    clear();

    RTCDevice device = RaytracingDevice::shared();
    if (!device) fail(RaytracingDevice::failureReason());
    if (g.triangleCount == 0) return;

    // Sizes, checked before anything is read.
    if (g.triangleCount > std::numeric_limits<std::uint32_t>::max() / 3)
        fail("too many triangles (" + std::to_string(g.triangleCount) + ")");
    const std::size_t indexCount = g.triangleCount * 3;
    if (g.vertexStride < 12) fail("vertex stride " + std::to_string(g.vertexStride) + " is below 12 bytes");
    if (!g.vertices) fail("no vertex buffer");
    const std::size_t availableVertices = g.vertexBytes < 12 ? 0 : (g.vertexBytes - 12) / g.vertexStride + 1;

    tlsEmbreeMessage.clear();
    rtcGetDeviceError(device); // drop an error left over from an earlier call on this thread

    GeometryHandle geometry{rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE)};
    checkEmbree(device, "geometry creation");
    if (!geometry.geometry) fail("Embree geometry creation failed");

    // Indices: copied, checked against the vertices present, and the largest one noted so that only the
    // vertices in use are copied.
    auto* indices = static_cast<std::uint32_t*>(
        rtcSetNewGeometryBuffer(geometry.geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                3 * sizeof(std::uint32_t), g.triangleCount));
    checkEmbree(device, "index buffer allocation");
    if (!indices) fail("Embree index buffer allocation failed");
    std::size_t vertexCount = 0;
    if (g.indices) {
        if (g.indexBytes / 12 < g.triangleCount)
            fail("the index buffer holds fewer than " + std::to_string(g.triangleCount) + " triangles");
        std::memcpy(indices, g.indices, indexCount * sizeof(std::uint32_t));
        std::uint32_t largest = 0;
        for (std::size_t i = 0; i < indexCount; ++i) largest = std::max(largest, indices[i]);
        if (largest >= availableVertices)
            fail("vertex index " + std::to_string(largest) + " is past the " +
                 std::to_string(availableVertices) + " vertices of the vertex buffer");
        vertexCount = std::size_t(largest) + 1;
    } else {
        if (indexCount > availableVertices)
            fail("the vertex buffer holds fewer than " + std::to_string(indexCount) + " vertices");
        for (std::size_t i = 0; i < indexCount; ++i) indices[i] = static_cast<std::uint32_t>(i);
        vertexCount = indexCount;
    }

    // Vertices: packed into Embree's own buffer, which carries the tail padding its vector loads need.
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry.geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), vertexCount));
    checkEmbree(device, "vertex buffer allocation");
    if (!vertices) fail("Embree vertex buffer allocation failed");
    if (g.vertexStride == 12) {
        std::memcpy(vertices, g.vertices, vertexCount * 12);
    } else {
        for (std::size_t i = 0; i < vertexCount; ++i)
            std::memcpy(vertices + 3 * i, g.vertices + i * g.vertexStride, 12);
    }

    rtcCommitGeometry(geometry.geometry);
    checkEmbree(device, "geometry commit");

    SceneHandle scene{rtcNewScene(device)};
    checkEmbree(device, "scene creation");
    if (!scene.scene) fail("Embree scene creation failed");
    rtcSetSceneFlags(scene.scene, RTC_SCENE_FLAG_ROBUST);
    rtcSetSceneBuildQuality(scene.scene, RTC_BUILD_QUALITY_HIGH);
    rtcAttachGeometryByID(scene.scene, geometry.geometry, 0);
    checkEmbree(device, "geometry attachment");
    rtcCommitScene(scene.scene);
    checkEmbree(device, "scene build");

    scene_ = scene.release();
    triangleCount_.store(g.triangleCount, std::memory_order_release);
}

void AccelerationStructure::build(const PrimitiveAccelerationStructureDescriptor& descriptor) {
    const AccelerationStructureTriangleGeometryDescriptor& d = descriptor.geometry;
    TriangleGeometryView g;
    g.triangleCount = d.triangleCount;
    g.vertexStride = d.vertexStride;
    if (d.vertexBuffer && d.vertexBufferOffset <= d.vertexBuffer->length()) {
        g.vertices = static_cast<const std::byte*>(d.vertexBuffer->contents()) + d.vertexBufferOffset;
        g.vertexBytes = d.vertexBuffer->length() - d.vertexBufferOffset;
    } else if (d.vertexBuffer && d.triangleCount > 0) {
        buildCount_.fetch_add(1, std::memory_order_acq_rel);
        clear();
        fail("the vertex buffer offset " + std::to_string(d.vertexBufferOffset) + " is past its " +
             std::to_string(d.vertexBuffer->length()) + " bytes");
    }
    if (d.indexBuffer) {
        if (d.indexBufferOffset > d.indexBuffer->length()) {
            buildCount_.fetch_add(1, std::memory_order_acq_rel);
            clear();
            fail("the index buffer offset " + std::to_string(d.indexBufferOffset) + " is past its " +
                 std::to_string(d.indexBuffer->length()) + " bytes");
        }
        // An index buffer without memory still counts as one: it holds no triangles.
        static const std::byte noBytes[1] = {};
        const auto* base = static_cast<const std::byte*>(d.indexBuffer->contents());
        g.indices = base ? base + d.indexBufferOffset : noBytes;
        g.indexBytes = d.indexBuffer->length() - d.indexBufferOffset;
    }
    build(g);
}

} // namespace qm::gpu
