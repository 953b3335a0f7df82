// Fuzz target: the JSON5 reader. Whatever it accepts, the JSON library can write, and what the library
// writes (plain JSON) the reader reads back as the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/JSON5.hpp"

using namespace qm;
using json = nlohmann::json;

namespace {

bool holdsNonFinite(const json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (v.is_structured())
        for (const json& item : v)
            if (holdsNonFinite(item)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json value;
    try {
        value = JSON5::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const JSON5Error&) {
        return 0;
    }
    // Non-finite numbers are JSON5's own; plain JSON writes them as null.
    if (holdsNonFinite(value)) return 0;
    const std::string text = value.dump();
    json again;
    try {
        again = JSON5::parse(text);
    } catch (const JSON5Error&) {
        std::abort();
    }
    if (again != value) std::abort();
    return 0;
}
