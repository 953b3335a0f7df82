#pragma once
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The program's one help text: the summary of both faces and of the public options. It does not end with a
// line break; every place that prints it adds exactly one, so "--help" on standard output and the tail of a
// parse error on standard error are the same bytes.
namespace HelpText {

// One entry of the option list: the option with its value placeholder, and what it does.
struct Entry {
    std::string_view left;
    std::string_view description;
};

// The entries in the order the text lists them.
std::span<const Entry> entries();

// The whole text, built once.
const std::string& text();

} // namespace HelpText
} // namespace qm
