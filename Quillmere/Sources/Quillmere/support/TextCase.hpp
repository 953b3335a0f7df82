#pragma once
#include <string>
#include <string_view>

namespace qm {

// Lower case of a UTF-8 text, one code point at a time through the C.UTF-8 locale's simple case mapping;
// bytes that do not form a valid, shortest-form sequence are kept as they are. Names from files (node roles,
// material names, option words) are compared through this.
std::string lowercased(std::string_view text);

} // namespace qm
