/*
 * Names render dumps by sample count and writes the JSON that describes them. The two builders
 * take a metadata object by value, set their own keys over any of the same name, keep the rest and
 * return the result. `write` then saves such an object beside the dump, with ".json" added to its
 * full name.
 */
#include "cli/DumpMetadata.hpp"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qm::DumpMetadata {

namespace fs = std::filesystem;

std::string stamped(const std::string& path, std::int64_t samples) {
    const fs::path p(path);
    const std::string suffix = "_spp" + std::to_string(samples);
    // Without an extension the path stays as given: "out/a" with 64 samples becomes "out/a_spp64".
    // "out/a.raw" becomes an absolute path ending in "a_spp64.raw".
    if (!p.has_extension() || p.stem().empty()) return path + suffix;
    fs::path absolute = fs::absolute(p);
    const std::string extension = absolute.extension().string(); // with its dot
    absolute.replace_extension();
    return absolute.string() + suffix + extension;
}

nlohmann::json make(nlohmann::json metadata, const std::optional<Denoised>& denoised, const RunFacts& run) {
    double denoiseSeconds = 0;
    if (denoised) {
        denoiseSeconds = denoised->seconds;
        metadata["denoiser"] = denoised->denoiser;
        metadata["denoise_seconds"] = denoised->seconds;
        if (denoised->mfxShare) metadata["mfx_share"] = *denoised->mfxShare;
    }
    metadata["camera"] = run.camera;
    metadata["time"] = run.time;
    metadata["seed"] = run.seed;
    // The total includes denoising, the rate below does not: 256 samples in 8 s plus 2 s of
    // denoising give 10 s and 32 per second.
    metadata["render_seconds"] = run.seconds + denoiseSeconds;
    const double rate = run.seconds > 0 ? double(run.sampleCount) / run.seconds : 0.0;
    // JSON has no infinity, so a rate that overflows is stored as 0.
    metadata["spp_per_second"] = std::isfinite(rate) ? rate : 0.0;
    metadata["nan_samples"] = run.nanSamples;
    metadata["dropped_samples"] = run.droppedSamples;
    return metadata;
}

nlohmann::json makeTemporalPass(nlohmann::json metadata, std::int64_t samples, double seconds) {
    metadata["denoiser"] = "metalfx-temporal";
    metadata["spp"] = samples;
    metadata["render_seconds"] = seconds;
    return metadata;
}

void write(const std::string& dumpPath, const nlohmann::json& metadata) {
    // The text is built before the file is opened, so a failure here leaves an existing file
    // untouched.
    const std::string text = metadata.dump(2);
    const std::string path = dumpPath + ".json";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw fs::filesystem_error("cannot write the dump metadata", fs::path(path),
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    file.write(text.data(), std::streamsize(text.size()));
    // Flushing brings a late write error, such as a full disk, to the test below; the destructor
    // would swallow it.
    file.flush();
    if (!file) {
        throw fs::filesystem_error("cannot write the dump metadata", fs::path(path),
                                   std::error_code(EIO, std::generic_category()));
    }
}

} // namespace qm::DumpMetadata
