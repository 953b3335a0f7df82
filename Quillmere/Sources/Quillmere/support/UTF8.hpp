#pragma once
// The program's one UTF-8 codec: the JSON5 reader, lower-casing and text drawing decode through it.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Length of the UTF-8 sequence at `at` (< s.size()) and its code point; 0 when the bytes there are not
// well-formed UTF-8 (overlong forms, encoded surrogates and values above U+10FFFF included).
std::size_t decodeUTF8(std::string_view s, std::size_t at, char32_t& cp);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void appendUTF8(std::string& out, char32_t cp);

} // namespace qm
