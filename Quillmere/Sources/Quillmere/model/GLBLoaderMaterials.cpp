// Materials and embedded images of a .glb.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>

#include "gpu/Parallel.hpp"
#include "model/GLBLoader.hpp"
#include "model/JSONRead.hpp"
#include "model/TextureMath.hpp"
#include <stb/stb_image.h>
#include <zlib.h>

namespace qm::GLBLoader {
namespace {

using json = nlohmann::json;
using namespace jsonread;

// The sign is tested before the cast because a negative index would turn into a huge unsigned
// value. For an empty list no index is in range.
bool inRange(std::int64_t i, std::size_t n) {
    return i >= 0 && static_cast<std::uint64_t>(i) < n;
}

// An image's encoded bytes without copying the BIN chunk: a view into it, or the decoded data URI.
struct EncodedImage {
    std::span<const std::uint8_t> view;
    Bytes owned;
    // Kept apart from the byte count: a data URI with nothing after its comma is present with zero
    // bytes.
    bool present = false;
    // Worked out on each call instead of stored, so it stays right when the struct is moved. The
    // span is valid only while the BIN bytes or this object's `owned` live unchanged.
    std::span<const std::uint8_t> bytes() const { return owned.empty() ? view : std::span(owned); }
};

// A buffer view index that is in range settles the outcome alone: if that view is unusable the
// image is absent, and a `uri` beside it is not tried. A missing or out-of-range index falls
// through to the `uri`.
EncodedImage encodedImage(const json& image, const json& bufferViews, const Bytes& bin) {
    EncodedImage out;
    if (auto viewIndex = memberInteger(image, "bufferView");
        viewIndex && inRange(*viewIndex, bufferViews.size())) {
        const json& view = bufferViews[static_cast<std::size_t>(*viewIndex)];
        const std::int64_t offset = integerOr(view, "byteOffset", 0);
        const json* lengthValue = member(view, "byteLength");
        if (!lengthValue) return out;
        const std::int64_t length = asInteger(*lengthValue).value_or(0);
        if (offset < 0 || length < 1) return out;
        const auto uoffset = static_cast<std::uint64_t>(offset), ulength = static_cast<std::uint64_t>(length);
        // Comparing the length with what remains after the offset avoids a sum that could wrap.
        // With 120 BIN bytes, offset 100 and length 50, 50 > 20, so the image counts as absent.
        if (uoffset > bin.size() || ulength > bin.size() - uoffset) return out;
        out.view = std::span(bin.data() + uoffset, static_cast<std::size_t>(ulength));
        out.present = true;
        return out;
    }
    // Only embedded data is taken. A path to another file leaves `present` false, which
    // parseTextures reports as an external image.
    if (auto uri = memberString(image, "uri"); uri && uri->rfind("data:", 0) == 0) {
        const std::size_t comma = uri->find(',');
        if (comma == std::string::npos) return out;
        auto decoded = decodeBase64(std::string_view(*uri).substr(comma + 1));
        if (!decoded) return out;
        out.owned = std::move(*decoded);
        out.present = true;
    }
    return out;
}

// stb_image trusts a PNG's declared chunk lengths and grows its inflate buffer as far as the compressed
// data expands, so a few bytes could make it reserve gigabytes. A PNG is checked first: every chunk lies
// within the bytes, and its image data inflates to no more than a picture of its size can need.
bool pngFitsItsSize(std::span<const std::uint8_t> bytes, int width, int height) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Bytes without the PNG signature are not judged here; they pass on to the decoder.
    if (bytes.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
        return true;
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
               std::uint32_t(bytes[at + 2]) << 8 | std::uint32_t(bytes[at + 3]);
    };
    // Four 16-bit samples a pixel and a filter byte a row, twice over for the interlaced passes.
    const std::uint64_t limit = (std::uint64_t(width) * 8 + 1) * std::uint64_t(height) * 2 + 65536;
    // One inflate state serves the whole walk, because the IDAT chunks of a PNG are consecutive
    // pieces of a single zlib stream.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    // Scratch space overwritten on every pass. The output is only counted, so memory use stays at
    // 64 KiB however far the data expands.
    std::vector<Bytef> out(1 << 16);
    std::uint64_t produced = 0;
    bool fits = true, ended = false;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
    // besides the data. The loop condition ensures those 12 remain, so the subtraction below
    // cannot wrap.
    for (std::size_t at = 8; fits && at + 12 <= bytes.size();) {
        const std::uint32_t length = be32(at);
        if (length > bytes.size() - at - 12) {
            fits = false;
            break;
        }
        const std::uint8_t* type = bytes.data() + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 && !ended) {
            z.next_in = const_cast<Bytef*>(bytes.data() + at + 8);
            z.avail_in = length;
            // Testing the total after each buffer stops the work at most one buffer past the
            // limit. A 100 x 100 picture may produce 801 * 100 * 2 + 65536 = 225736 bytes.
            while (fits && !ended && z.avail_in > 0) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                const int status = inflate(&z, Z_NO_FLUSH);
                produced += out.size() - z.avail_out;
                fits = produced <= limit && (status == Z_OK || status == Z_STREAM_END);
                ended = status == Z_STREAM_END;
            }
        }
        if (std::memcmp(type, "IEND", 4) == 0) break;
        at += 12 + std::size_t(length);
    }
    // The loop leaves only by break or by its condition, so the inflate state is released on every
    // path. A return from inside the loop would leak it.
    inflateEnd(&z);
    return fits;
}

// The working record of one image through parseTextures: inspected, budgeted, decoded, then turned
// into textures. Parallel steps write only to the slot of their own index, so no lock is needed.
struct ImageSlot {
    EncodedImage encoded;
    int infoWidth = 0, infoHeight = 0;
    std::uint64_t cost = 0;            // bytes a decode may hold at once
    std::optional<std::size_t> sameAs; // an earlier image with the same bytes, decoded in its place
    std::shared_ptr<const ModelImage> picture;
    // Set only by a successful decode, or copied from the slot in `sameAs`; a width of 0 after
    // decodeSlot is the sign that decoding failed.
    std::int64_t sourceWidth = 0, sourceHeight = 0;
    std::optional<std::string> failure;
};

// The size a picture is kept at: the long side at most the largest texture side, halves rounded away from 0.
std::pair<int, int> shrunkSize(int width, int height) {
    const int longer = std::max(width, height);
    if (longer <= kMaxTextureSide) return {width, height};
    const double s = static_cast<double>(kMaxTextureSide) / longer;
    // The floor of 1 keeps a very thin picture from vanishing: 8192 x 1 scales by 0.25 to 2048 x
    // 0.25, which rounds to 0 and is raised to 1. A 5000 x 3000 picture becomes 2048 x 1229.
    return {std::max(1, static_cast<int>(std::round(s * width))),
            std::max(1, static_cast<int>(std::round(s * height)))};
}

// Fills in the picture and source size, or returns with the slot unchanged on failure. The size
// cast relies on inspect having refused anything longer than INT_MAX.
void decodeSlot(ImageSlot& slot) {
    const auto bytes = slot.encoded.bytes();
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (!pixels) return;
    // The memory budgets were worked out from the header's size, so a decode that yields another
    // size is rejected.
    if (width <= 0 || height <= 0 || width != slot.infoWidth || height != slot.infoHeight) {
        stbi_image_free(pixels);
        return;
    }
    auto image = std::make_shared<ModelImage>();
    image->width = width;
    image->height = height;
    image->pixels.assign(pixels,
                         pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    slot.sourceWidth = width;
    slot.sourceHeight = height;
    const int longer = std::max(width, height);
    if (longer <= kMaxTextureSide) {
        slot.picture = std::move(image);
        return;
    }
    // The full-size copy is freed when this function returns; only the shrunk picture stays in the
    // slot.
    const auto [w, h] = shrunkSize(width, height);
    slot.picture = TextureMath::resample(*image, w, h);
}

} // namespace

// Each group of four characters gives 24 bits, from which up to three bytes are taken, high byte
// first. Any character outside the alphabet, whitespace included, rejects the whole text; empty
// text gives an empty result, not a failure.
std::optional<Bytes> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // The two tests are independent, so "AA=A" counts one padding character although it ends in a
    // letter. The position test in the loop then rejects it: its '=' is at k = 2, and only k = 3
    // is allowed.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int d = value(c);
            if (d < 0) {
                if (!(c == '=' && last && k >= 4 - padding)) return std::nullopt;
                d = 0;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // "TQ==" has two padding characters, so one byte is kept: T is 19 and Q is 16, v is 19 <<
        // 18 | 16 << 12, and v >> 16 is 77, the letter M.
        const std::size_t keep = last ? 3 - padding : 3;
        for (std::size_t k = 0; k < keep; ++k) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
    }
    return out;
}

// Returns a copy that does not depend on the lifetime of `bin`. parseTextures uses encodedImage
// directly to avoid that copy.
std::optional<Bytes> imageData(const json& image, const json& bufferViews, const Bytes& bin) {
    EncodedImage e = encodedImage(image, bufferViews, bin);
    if (!e.present) return std::nullopt;
    const auto bytes = e.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

// Absent or mistyped values fall back to defaults, so this does not fail on an incomplete
// material. `index` serves only to name an unnamed one.
ModelMaterial parseMaterial(const json& material, std::int64_t index) {
    ModelMaterial m;
    m.name = stringOr(material, "name", "material" + std::to_string(index));
    if (const json* pbr = memberObject(material, "pbrMetallicRoughness")) {
        if (const json* f = memberArray(*pbr, "baseColorFactor"); f && f->size() == 4)
            m.baseColor = float4(numberOr((*f)[0], 1.0f), numberOr((*f)[1], 1.0f), numberOr((*f)[2], 1.0f),
                                 numberOr((*f)[3], 1.0f));
        m.metallic = floatOr(*pbr, "metallicFactor", 1.0f);
        m.roughness = floatOr(*pbr, "roughnessFactor", 1.0f);
        if (const json* t = memberObject(*pbr, "baseColorTexture")) {
            // The index is stored as read, without comparing it with the texture list. A
            // coordinate set is kept only beside an index.
            m.baseColorTexture = memberInteger(*t, "index");
            m.baseColorTexCoord = m.baseColorTexture ? integerOr(*t, "texCoord", 0) : 0;
        }
    }
    if (const json* e = memberArray(material, "emissiveFactor"); e && e->size() == 3)
        m.emissive = float3(numberOr((*e)[0], 0.0f), numberOr((*e)[1], 0.0f), numberOr((*e)[2], 0.0f));
    if (const json* extras = memberObject(material, "extras")) {
        const auto r = memberNumber(*extras, "transmission_roughness");
        // The conversion comes before the clamp, so a finite value too large for a float becomes
        // infinity and then 1.
        m.transmissionRoughness = r && std::isfinite(*r) ? std::clamp(toFloat(*r), 0.0f, 1.0f) : 0.0f;
    }
    // This block must follow the reading of `emissiveFactor`, because the strength multiplies the
    // colour already stored: a factor of 0.5 with strength 4 gives 2.
    if (const json* ext = memberObject(material, "extensions")) {
        if (const json* s = memberObject(*ext, "KHR_materials_emissive_strength"))
            m.emissive *= floatOr(*s, "emissiveStrength", 1.0f);
        if (const json* t = memberObject(*ext, "KHR_materials_transmission"))
            m.transmission = floatOr(*t, "transmissionFactor", 0.0f);
        if (const json* i = memberObject(*ext, "KHR_materials_ior")) m.ior = floatOr(*i, "ior", 1.5f);
    }
    m.alphaMode = stringOr(material, "alphaMode", "OPAQUE");
    m.alphaCutoff = floatOr(material, "alphaCutoff", 0.5f);
    m.doubleSided = boolOr(material, "doubleSided", false);
    return m;
}

std::vector<std::optional<ModelTexture>>
parseTextures(const json& root, const Bytes& bin, std::vector<std::string>& warnings, const Limits& limits) {
    const json& textures = listOrEmpty(root, "textures");
    const json& images = listOrEmpty(root, "images");
    const json& samplers = listOrEmpty(root, "samplers");
    const json& bufferViews = listOrEmpty(root, "bufferViews");
    // Without textures no image is inspected or decoded, and none can cause a warning.
    if (textures.empty()) return {};

    // Find each image's bytes and declared size first, so that oversized pictures are refused before any
    // decoding and the decodes can be scheduled within a memory budget.
    std::vector<ImageSlot> slots(images.size());
    // Runs on worker threads, so a problem is stored in the slot instead of being pushed to the
    // shared `warnings`. The header's size is tested before pngFitsItsSize, which has to inflate
    // the image data and is far dearer.
    const auto inspect = [&](std::size_t i) {
        ImageSlot& slot = slots[i];
        slot.encoded = encodedImage(images[i], bufferViews, bin);
        if (!slot.encoded.present) {
            slot.failure =
                "image " + std::to_string(i) + ": no embedded data (external image files are not supported)";
            return;
        }
        const auto bytes = slot.encoded.bytes();
        int w = 0, h = 0, channels = 0;
        const bool known =
            bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
            stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels);
        if (!known || w <= 0 || h <= 0 || w > limits.imageSide || h > limits.imageSide ||
            static_cast<std::int64_t>(w) * h > limits.imagePixels || !pngFitsItsSize(bytes, w, h)) {
            slot.failure = "image " + std::to_string(i) + ": could not decode (" +
                           stringOr(images[i], "mimeType", "unknown type") + ")";
            return;
        }
        slot.infoWidth = w;
        slot.infoHeight = h;
        // The decoded pixels, the decoder's own working copy and a shrunk copy may coexist.
        slot.cost = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 * 3;
    };
    gpu::parallelFor(images.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) inspect(static_cast<std::size_t>(i));
    });

    // The pictures kept after shrinking share one budget, taken in image order, with each image counted once
    // per texture that uses it (every use becomes a layer of the texture array), so that many small files of
    // large pictures cannot fill the memory; images past it are skipped. Images with the same bytes are
    // decoded once.
    std::vector<std::uint64_t> uses(slots.size(), 0);
    for (const json& texture : textures)
        if (const auto source = memberInteger(texture, "source"); source && inRange(*source, slots.size()))
            ++uses[static_cast<std::size_t>(*source)];
    // Views are matched by address and length, without reading their bytes; decoded data URIs each
    // have their own storage and are matched by content.
    std::map<std::pair<const std::uint8_t*, std::size_t>, std::size_t> firstInView;
    // The keys point into the slots' `owned` bytes, so lookups are valid only until decoding
    // starts to release them.
    std::unordered_map<std::string_view, std::size_t> firstOwned;
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ImageSlot& slot = slots[i];
        if (slot.failure) continue;
        const auto [w, h] = shrunkSize(slot.infoWidth, slot.infoHeight);
        // An unused image is still decoded and so counts once. A 2048 x 2048 picture takes 16 MiB
        // per use, so the default budget of 1536 MiB holds 96 such uses.
        const std::uint64_t bytes = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 *
                                    std::max<std::uint64_t>(uses[i], 1);
        // `kept` never exceeds the budget, so the subtraction cannot wrap. A refused image adds
        // nothing, and a smaller one later in the list may still fit.
        if (bytes > limits.pictureBytes - kept) {
            slot.failure =
                "image " + std::to_string(i) + ": skipped - the model's pictures would need more than " +
                (limits.pictureBytes >= (1u << 20) ? std::to_string(limits.pictureBytes >> 20) + " MiB"
                                                   : std::to_string(limits.pictureBytes) + " bytes");
            slot.encoded = EncodedImage{};
            continue;
        }
        kept += bytes;
        const auto encoded = slot.encoded.bytes();
        if (slot.encoded.owned.empty()) {
            const auto [first, added] = firstInView.try_emplace({encoded.data(), encoded.size()}, i);
            // The map holds only the first slot of each kind, so `sameAs` points to an earlier
            // slot that is decoded itself; there are no chains to follow.
            if (!added) slot.sameAs = first->second;
        } else {
            const std::string_view text(reinterpret_cast<const char*>(encoded.data()), encoded.size());
            const auto [first, added] = firstOwned.try_emplace(text, i);
            if (!added) slot.sameAs = first->second;
        }
    }

    // Decode in batches whose summed cost stays within the budget; each batch runs in parallel.
    std::size_t next = 0;
    while (next < slots.size()) {
        std::vector<std::size_t> batch;
        std::uint64_t spent = 0;
        for (; next < slots.size(); ++next) {
            if (slots[next].failure || slots[next].sameAs) continue;
            // The first image of a batch is taken whatever its cost, or one larger than the budget
            // would stall the outer loop. The break leaves `next` in place, so that image opens
            // the next batch. At 768 MiB for each 8192 x 8192 image, two fit in the default 2048
            // MiB and a third waits.
            if (!batch.empty() && spent + slots[next].cost > limits.decodeBytesInFlight) break;
            batch.push_back(next);
            spent += slots[next].cost;
        }
        gpu::parallelFor(batch.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t k = begin; k < end; ++k) {
                const std::size_t i = batch[static_cast<std::size_t>(k)];
                ImageSlot& slot = slots[i];
                decodeSlot(slot);
                if (slot.sourceWidth == 0)
                    slot.failure = "image " + std::to_string(i) + ": could not decode (" +
                                   stringOr(images[i], "mimeType", "unknown type") + ")";
                // Releases a data URI's bytes as soon as they are decoded, before later batches
                // need memory.
                slot.encoded = EncodedImage{};
            }
        });
    }
    // Runs after all batches, when each first slot has its picture or its failure. The picture is
    // shared, not copied, and a failure is repeated under this image's own number.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ImageSlot& slot = slots[i];
        if (!slot.sameAs) continue;
        const ImageSlot& first = slots[*slot.sameAs];
        slot.picture = first.picture;
        slot.sourceWidth = first.sourceWidth;
        slot.sourceHeight = first.sourceHeight;
        if (first.failure)
            slot.failure = "image " + std::to_string(i) + ": could not decode (" +
                           stringOr(images[i], "mimeType", "unknown type") + ")";
    }
    for (ImageSlot& slot : slots) slot.encoded = EncodedImage{};

    // Collected on the calling thread in image order, so the warnings do not depend on how the
    // workers were scheduled.
    for (const ImageSlot& slot : slots)
        if (slot.failure) warnings.push_back("texture " + *slot.failure);

    // One entry per texture at the same position, empty where there is no picture, because
    // materials refer to textures by index.
    std::vector<std::optional<ModelTexture>> out;
    out.reserve(textures.size());
    for (std::size_t t = 0; t < textures.size(); ++t) {
        const json& texture = textures[t];
        const auto source = memberInteger(texture, "source");
        if (source && inRange(*source, slots.size()) && slots[static_cast<std::size_t>(*source)].picture) {
            const ImageSlot& slot = slots[static_cast<std::size_t>(*source)];
            ModelTexture mt;
            mt.name = stringOr(images[static_cast<std::size_t>(*source)], "name",
                               "image" + std::to_string(*source));
            mt.image = slot.picture;
            mt.sourceWidth = slot.sourceWidth;
            mt.sourceHeight = slot.sourceHeight;
            if (auto s = memberInteger(texture, "sampler"); s && inRange(*s, samplers.size())) {
                const json& sampler = samplers[static_cast<std::size_t>(*s)];
                mt.wrapS = integerOr(sampler, "wrapS", 10497);
                mt.wrapT = integerOr(sampler, "wrapT", 10497);
            }
            out.emplace_back(std::move(mt));
        } else if (member(texture, "source")) {
            out.emplace_back(std::nullopt);
        } else {
            warnings.push_back("texture " + std::to_string(t) +
                               ": no source image (extensions such as KHR_texture_basisu are not supported)");
            out.emplace_back(std::nullopt);
        }
    }
    return out;
}

} // namespace qm::GLBLoader
