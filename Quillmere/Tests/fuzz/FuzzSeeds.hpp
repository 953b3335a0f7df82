#pragma once
// The seed corpora of the fuzz targets, made by code: small valid inputs that reach every part of a reader,
// and a few that reach its limits and errors. The fuzzers start from them and the normal suite replays them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::fuzz {

using Input = std::vector<std::uint8_t>;

std::vector<Input> glbSeeds();
std::vector<Input> json5Seeds();
std::vector<Input> sceneSeeds();
std::vector<Input> cameraPathSeeds();

// The seeds of a target by its name ("glb", "json5", "scene", "camera_path"); empty for an unknown name.
std::vector<Input> seedsFor(const std::string& target);

// Deterministic variations of the seeds, for the normal suite: `count` inputs made by bit flips, byte
// changes, insertions, deletions, truncations, splices and tokens that readers find hard (huge numbers,
// deep nesting, odd Unicode), from a fixed random sequence.
std::vector<Input> variations(const std::vector<Input>& seeds, std::size_t count, std::uint32_t seed);

// The same for a target by its name: for "glb", half of them vary the JSON chunk as text and keep the
// container's lengths right, so that they reach the document and not only the container.
std::vector<Input> variationsFor(const std::string& target, std::size_t count, std::uint32_t seed);

// A .glb whose first chunk is the JSON chunk, with that chunk replaced by `json` (padded with spaces) and
// the lengths made right; none when `glb` does not start that way.
std::optional<Input> withJSONChunk(const Input& glb, const Input& json);
// The payload of a .glb's first chunk when it is the JSON chunk.
std::optional<Input> jsonChunkOf(const Input& glb);

} // namespace qm::fuzz
