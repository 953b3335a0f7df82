#pragma once
// The JSON file written beside each radiance dump, and the names of the intermediate dumps.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::DumpMetadata {

// The dump at `samples` samples: with an extension, the absolute path without it, "_spp", the count, "." and
// the extension; without one, the path followed by "_spp" and the count.
std::string stamped(const std::string& path, std::int64_t samples);

// How a denoised dump's image was made.
struct Denoised {
    std::string denoiser;           // "atrous", "metalfx" or "hybrid"
    double seconds = 0;             // GPU seconds of the denoise that produced it
    std::optional<double> mfxShare; // the hybrid denoiser's temporal share, 0...1
};

// What the command line adds to the tone metadata.
struct RunFacts {
    std::string camera;
    std::string time; // "day", "dusk" or "night"
    std::uint32_t seed = 0;
    double seconds = 0; // rendering seconds reported for this dump
    std::uint32_t sampleCount = 0;
    std::uint32_t nanSamples = 0;
    std::uint32_t droppedSamples = 0;
};

// The tone metadata with the denoiser keys (when denoised) and the run's keys. "spp_per_second" is 0 when no
// time passed, so the file stays valid JSON.
nlohmann::json make(nlohmann::json toneMetadata, const std::optional<Denoised>& denoised,
                    const RunFacts& run);

// The tone metadata of a temporal-pass dump: "denoiser" "metalfx-temporal", the stop's count and seconds.
nlohmann::json makeTemporalPass(nlohmann::json toneMetadata, std::int64_t samples, double seconds);

// Serialises `metadata` pretty-printed with sorted keys and writes it to `dumpPath` + ".json", replacing an
// older file. Throws std::filesystem::filesystem_error when the file cannot be written.
void write(const std::string& dumpPath, const nlohmann::json& metadata);

} // namespace qm::DumpMetadata
