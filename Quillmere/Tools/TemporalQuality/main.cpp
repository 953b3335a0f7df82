// temporal-quality: measures the temporal denoiser against the a-trous filter alone on the demo house.
//
//   temporal-quality [--size WxH] [--ref-spp N] [--out DIR] [--only static|move|lamp] [--spp N]
//
// For 1, 2 and 4 samples per frame it renders short sequences, each frame with its own seed, and denoises
// every frame with both denoisers (the same samples for both; the temporal denoiser keeps its history):
//  - a static camera (the living room by day), 32 frames: relative mean squared error against the reference
//    after 8 frames of history (and its mean over the next frames), and the mean absolute frame-to-frame
//    change of the denoised frames over frames 10-16 and 17-32;
//  - a short camera move (the same room, sliding and turning a little every frame): the relative error at the
//    ninth frame against a reference rendered at that frame's camera;
//  - a lamp switched off (the kitchen at night, the pendant over the table): the frames the lit region needs
//    to come within 10% of the change of the new reference.
// References are path traced with --ref-spp samples (1024) and kept in DIR, so that a second run reuses
// them. DIR also receives side-by-side.png: the same 4-spp frame denoised by the a-trous filter (left) and
// by the temporal denoiser after 8 frames (middle), and the reference (right).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/PNGWriter.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/Renderer.hpp"
#include "shaders/Utility.hpp"

using namespace qm;
namespace fs = std::filesystem;

namespace {

struct Options {
    std::int64_t width = 320, height = 180;
    std::uint32_t refSpp = 1024;
    fs::path out = "temporal-quality";
    std::string only; // one of static, move, lamp
    std::vector<std::uint32_t> spps{1, 2, 4};
    fs::path house = fs::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";
};

using Image = std::vector<float3>;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void runAndWait(Renderer& r, const std::function<void(gpu::CommandBuffer&)>& encode) {
    const auto cb = r.queue->makeCommandBuffer();
    check(cb != nullptr, "no command buffer");
    encode(*cb);
    cb->commit();
    cb->waitUntilCompleted();
    check(cb->status() == gpu::CommandBufferStatus::completed, "a command buffer failed");
}

// The house with its scene, a camera of the scene and the time of day of the camera.
std::shared_ptr<Renderer> houseRenderer(const Options& o, const std::string& cameraName, TimeOfDay time) {
    LoadedModel model = GLBLoader::load(o.house.string());
    const auto quiet = [](const std::string&) {};
    const ResolvedScene resolved =
        SceneDescription::resolveSource(std::nullopt, o.house.string(), model, quiet);
    std::optional<SceneDescription::CameraDef> camera;
    if (resolved.scene.cameras)
        for (const auto& c : *resolved.scene.cameras)
            if (c.name == cameraName) camera = c;
    check(camera.has_value(), "no camera " + cameraName);
    auto r = Renderer::create(gpu::Device::createSystemDefault());
    r->log = quiet;
    r->camera = *camera;
    r->settings.cameraExposureEV = camera->lookExposureEV(time);
    r->load(std::move(model), resolved.scene);
    r->setEnvironment(EnvironmentPreset::preset(time));
    r->resize(o.width, o.height);
    r->temporal.denoiser = DenoiserKind::metalfx;
    r->temporal.mfxHistory = true;
    return r;
}

// Radiance in units of white (1 = the white point after exposure), so that errors are comparable.
Image meanOf(Renderer& r, const std::shared_ptr<gpu::Buffer>& buffer) {
    const float white = r.whiteLuminance();
    const float4* p = buffer->contentsAs<const float4>();
    Image img(std::size_t(r.width * r.height));
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = p[i].w > 0.0f ? float3(p[i]) / (p[i].w * white) : float3(0.0f);
    return img;
}

// `spp` fresh samples with the seed of frame `seed`, the temporal history kept.
void renderFrame(Renderer& r, std::uint32_t spp, std::uint32_t seed) {
    r.settings.seed = seed;
    r.resetAccumulation(true);
    for (std::uint32_t done = 0; done < spp;) {
        const std::uint32_t n = std::min<std::uint32_t>(spp - done, 16);
        runAndWait(r, [&](gpu::CommandBuffer& cb) { r.encodeSamples(cb, n); });
        done += n;
    }
}

Image denoised(Renderer& r, DenoiserKind kind) {
    r.temporal.denoiser = kind;
    r.denoiseNow();
    check(!r.temporal.mfxFailure, r.temporal.mfxFailure.value_or(""));
    Image img = meanOf(r, r.atrous.dnOut);
    r.temporal.denoiser = DenoiserKind::metalfx;
    return img;
}

// A reference, read from DIR when an earlier run made it.
Image reference(Renderer& r, const Options& o, const std::string& name, std::uint32_t spp,
                std::uint32_t seed = 1000003u) {
    const fs::path file = o.out / (name + "_" + std::to_string(o.width) + "x" + std::to_string(o.height) +
                                   "_" + std::to_string(spp) + ".f32");
    Image img(std::size_t(r.width * r.height));
    if (std::ifstream in(file, std::ios::binary); in) {
        in.read(reinterpret_cast<char*>(img.data()), std::streamsize(img.size() * sizeof(float3)));
        if (in) return img;
    }
    std::printf("  rendering the %s reference at %u spp...\n", name.c_str(), spp);
    std::fflush(stdout);
    renderFrame(r, spp, seed);
    img = meanOf(r, r.accum);
    fs::create_directories(o.out);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size() * sizeof(float3)));
    return img;
}

// Mean over pixels and channels of (x - r)^2 / (r^2 + 0.01), in units of white.
double relativeMSE(const Image& x, const Image& ref) {
    double sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(x[i][c]) - double(ref[i][c]);
            sum += d * d / (double(ref[i][c]) * double(ref[i][c]) + 0.01);
        }
    return sum / double(3 * x.size());
}

// Mean absolute change of luminance between two frames, in units of white.
double meanChange(const Image& a, const Image& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(double(luminance(a[i]) - luminance(b[i])));
    return sum / double(a.size());
}

void moveCamera(Renderer& r, float slide, float turnDeg) {
    r.motionPrevious = r.cameraBasis();
    const float3 eye(r.camera.eye[0], r.camera.eye[1], r.camera.eye[2]);
    const float3 target(r.camera.target[0], r.camera.target[1], r.camera.target[2]);
    float3 fwd = target - eye;
    const float3 right = glm::normalize(glm::cross(fwd, float3(0.0f, 1.0f, 0.0f)));
    const float a = turnDeg * 3.14159265f / 180.0f;
    fwd = float3(std::cos(a) * fwd.x - std::sin(a) * fwd.z, fwd.y, std::sin(a) * fwd.x + std::cos(a) * fwd.z);
    const float3 e = eye + right * slide;
    r.camera.eye = {e.x, e.y, e.z};
    r.camera.target = {e.x + fwd.x, e.y + fwd.y, e.z + fwd.z};
}

std::vector<std::uint8_t> sideBySide(const std::vector<std::vector<std::uint8_t>>& panels, std::int64_t w,
                                     std::int64_t h) {
    const std::int64_t gap = 4,
                       total = w * std::int64_t(panels.size()) + gap * std::int64_t(panels.size() - 1);
    std::vector<std::uint8_t> out(std::size_t(total * h * 4), 255);
    for (std::size_t k = 0; k < panels.size(); ++k)
        for (std::int64_t y = 0; y < h; ++y)
            std::copy_n(panels[k].data() + y * w * 4, w * 4,
                        out.data() + (y * total + std::int64_t(k) * (w + gap)) * 4);
    return out;
}

constexpr std::uint32_t kFrames = 32;     // frames of each static sequence
constexpr std::uint32_t kMeasured = 9;    // the frame with 8 frames of history behind it
constexpr std::uint32_t kLampFrames = 12; // lit frames before the lamp goes off
constexpr std::uint32_t kAfterFrames = 8;

void staticCamera(const Options& o) {
    std::printf("static camera (Living room, day)\n");
    auto r = houseRenderer(o, "Living room", TimeOfDay::day);
    const Image ref = reference(*r, o, "living", o.refSpp);
    // A second, independent reference measures the first one's own noise, which adds the same amount to
    // every denoiser's error: relMSE(ref, ref2) / 2.
    const double refNoise = relativeMSE(reference(*r, o, "living_b", o.refSpp, 2000003u), ref) / 2.0;
    std::printf("  the reference's own noise adds %.4f to every relMSE below (shown raw and without it)\n",
                refNoise);
    std::vector<std::uint8_t> refPicture;
    {
        r->temporal.denoiser = DenoiserKind::atrous;
        renderFrame(*r, std::min<std::uint32_t>(o.refSpp, 256), 1000003u);
        r->temporal.denoiser = DenoiserKind::metalfx;
        // The picture of the reference is tone-mapped from its own render (the cached radiance has no tone
        // metadata); at 256 spp or more it looks like the 1024-spp one.
        refPicture = r->readRGBA8();
    }
    for (const std::uint32_t spp : o.spps) {
        r->resetAccumulation(false);
        std::vector<Image> atrous, temporal;
        for (std::uint32_t k = 1; k <= kFrames; ++k) {
            renderFrame(*r, spp, k);
            atrous.push_back(denoised(*r, DenoiserKind::atrous));
            std::vector<std::uint8_t> atrousPicture;
            if (spp == 4 && k == kMeasured) atrousPicture = r->readRGBA8(false, true);
            temporal.push_back(denoised(*r, DenoiserKind::metalfx));
            if (spp == 4 && k == kMeasured) {
                const std::vector<std::uint8_t> temporalPicture = r->readRGBA8(false, true);
                PNGWriter::write(sideBySide({atrousPicture, temporalPicture, refPicture}, o.width, o.height),
                                 3 * o.width + 8, o.height, o.out / "side-by-side.png");
            }
        }
        const double eA = relativeMSE(atrous[kMeasured - 1], ref),
                     eT = relativeMSE(temporal[kMeasured - 1], ref);
        double mA = 0.0, mT = 0.0;
        for (std::uint32_t k = kMeasured; k <= 2 * kMeasured - 2; ++k) {
            mA += relativeMSE(atrous[k - 1], ref) / double(kMeasured - 1);
            mT += relativeMSE(temporal[k - 1], ref) / double(kMeasured - 1);
        }
        std::printf(
            "  %u spp/frame: relMSE frame %u  a-trous %.4f  temporal %.4f  (%.2fx lower; without the "
            "reference's noise %.2fx); mean of frames %u-%u  a-trous %.4f  temporal %.4f  (%.2fx; %.2fx)\n",
            spp, kMeasured, eA, eT, eA / eT, (eA - refNoise) / (eT - refNoise), kMeasured, 2 * kMeasured - 2,
            mA, mT, mA / mT, (mA - refNoise) / (mT - refNoise));
        // Stability over two windows: frames 10-16 (9 to 15 frames of history) and 17-32.
        const std::pair<std::uint32_t, std::uint32_t> windows[] = {{kMeasured + 1, 2 * kMeasured - 2},
                                                                   {2 * kMeasured - 1, kFrames}};
        for (const auto& [first, last] : windows) {
            double cA = 0.0, cT = 0.0;
            for (std::uint32_t k = first; k <= last; ++k) {
                cA += meanChange(atrous[k - 1], atrous[k - 2]) / double(last - first + 1);
                cT += meanChange(temporal[k - 1], temporal[k - 2]) / double(last - first + 1);
            }
            std::printf(
                "      frame-to-frame change, frames %u-%u: a-trous %.4f  temporal %.4f  (%.2fx lower)\n",
                first, last, cA, cT, cA / cT);
        }
        std::fflush(stdout);
    }
}

void cameraMove(const Options& o) {
    std::printf("camera move (Living room, day: 3 cm to the right and 0.4 degrees of turn per frame)\n");
    auto r = houseRenderer(o, "Living room", TimeOfDay::day);
    const SceneDescription::CameraDef start = r->camera;
    // The reference at the measured frame's camera.
    for (std::uint32_t k = 2; k <= kMeasured; ++k) moveCamera(*r, 0.03f, 0.4f);
    r->motionPrevious.reset();
    const Image ref = reference(*r, o, "living_moved", o.refSpp);
    const double refNoise = relativeMSE(reference(*r, o, "living_moved_b", o.refSpp, 2000003u), ref) / 2.0;
    std::printf("  the reference's own noise adds %.4f to every relMSE below\n", refNoise);
    for (const std::uint32_t spp : o.spps) {
        r->camera = start;
        r->motionPrevious.reset();
        r->resetAccumulation(false);
        Image a, t;
        for (std::uint32_t k = 1; k <= kMeasured; ++k) {
            if (k > 1) moveCamera(*r, 0.03f, 0.4f);
            renderFrame(*r, spp, k);
            a = denoised(*r, DenoiserKind::atrous);
            t = denoised(*r, DenoiserKind::metalfx);
        }
        const double eA = relativeMSE(a, ref), eT = relativeMSE(t, ref);
        std::printf("  %u spp/frame: relMSE frame %u  a-trous %.4f  temporal %.4f  (%.2fx lower; without the "
                    "reference's noise %.2fx)\n",
                    spp, kMeasured, eA, eT, eA / eT, (eA - refNoise) / (eT - refNoise));
        std::fflush(stdout);
    }
}

void lampOff(const Options& o) {
    const std::string lamp = "kitchen_pendant_11";
    std::printf("lamp off (Kitchen at night, %s)\n", lamp.c_str());
    auto r = houseRenderer(o, "Kitchen at night", TimeOfDay::night);
    const auto setLamp = [&](bool on) {
        for (auto& l : *r->scene->lights)
            if (l.id == lamp) l.enabled = on;
        r->buildGeometry();
    };
    const Image on = reference(*r, o, "kitchen_on", std::min<std::uint32_t>(o.refSpp, 256));
    setLamp(false);
    const Image off = reference(*r, o, "kitchen_off", o.refSpp);
    // The lit region: where the lamp gives more than half of the light.
    std::vector<std::size_t> region;
    for (std::size_t i = 0; i < on.size(); ++i)
        if (luminance(on[i]) - luminance(off[i]) > 0.5f * luminance(on[i])) region.push_back(i);
    const auto regionMean = [&](const Image& img) {
        double s = 0.0;
        for (const std::size_t i : region) s += luminance(img[i]);
        return s / double(region.size());
    };
    const double mOn = regionMean(on), mOff = regionMean(off);
    std::printf("  lit region %zu pixels, mean %.4f lit, %.4f off (units of white)\n", region.size(), mOn,
                mOff);
    for (const std::uint32_t spp : o.spps) {
        setLamp(true);
        r->resetAccumulation(false);
        for (std::uint32_t k = 1; k <= kLampFrames; ++k) {
            renderFrame(*r, spp, k);
            denoised(*r, DenoiserKind::metalfx);
        }
        setLamp(false);
        std::string restA, restT;
        int reachedA = 0, reachedT = 0;
        for (std::uint32_t k = 1; k <= kAfterFrames; ++k) {
            renderFrame(*r, spp, kLampFrames + k);
            const double fa = std::fabs(regionMean(denoised(*r, DenoiserKind::atrous)) - mOff) / (mOn - mOff);
            const double ft =
                std::fabs(regionMean(denoised(*r, DenoiserKind::metalfx)) - mOff) / (mOn - mOff);
            if (!reachedA && fa <= 0.1) reachedA = int(k);
            if (!reachedT && ft <= 0.1) reachedT = int(k);
            char text[32];
            std::snprintf(text, sizeof text, " %.3f", fa);
            restA += text;
            std::snprintf(text, sizeof text, " %.3f", ft);
            restT += text;
        }
        std::printf(
            "  %u spp/frame: within 10%% after %d frame(s) (a-trous %d); remaining share of the change, "
            "temporal:%s, a-trous:%s\n",
            spp, reachedT, reachedA, restT.c_str(), restA.c_str());
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--size") {
            if (std::sscanf(value.c_str(), "%ldx%ld", &o.width, &o.height) != 2 || o.width < 8 ||
                o.height < 8 || o.width > 4096 || o.height > 4096) {
                std::fprintf(stderr, "--size must be WxH\n");
                return 2;
            }
        } else if (key == "--ref-spp") {
            o.refSpp = std::uint32_t(std::clamp(std::atol(value.c_str()), 1L, 65536L));
        } else if (key == "--spp") {
            o.spps = {std::uint32_t(std::clamp(std::atol(value.c_str()), 1L, 64L))};
        } else if (key == "--only") {
            o.only = value;
        } else if (key == "--out") {
            o.out = value;
        } else {
            std::fprintf(stderr, "usage: temporal-quality [--size WxH] [--ref-spp N] [--out DIR] [--only "
                                 "static|move|lamp] [--spp N]\n");
            return 2;
        }
    }
    try {
        std::printf("temporal denoiser vs the a-trous filter, %ldx%ld, references %u spp\n", long(o.width),
                    long(o.height), o.refSpp);
        if (o.only.empty() || o.only == "static") staticCamera(o);
        if (o.only.empty() || o.only == "move") cameraMove(o);
        if (o.only.empty() || o.only == "lamp") lampOff(o);
        std::printf("wrote %s\n", (o.out / "side-by-side.png").string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "temporal-quality: %s\n", e.what());
        return 1;
    }
    return 0;
}
