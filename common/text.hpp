// Small text helpers shared by the tool bridge and the tag readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Returns `bytes` with every byte sequence that isn't valid UTF-8 dropped.
std::string drop_invalid_utf8(std::string_view bytes);

// Removes ASCII white space at both ends.
std::string_view trim(std::string_view text);

// Parses the whole of `text` as a floating-point number: optional sign, then digits with an
// optional decimal point and exponent, or inf / infinity / nan in any letter case. Anything
// else, including surrounding text, gives no value.
std::optional<double> parse_number(std::string_view text);

// printf-style fixed decimals, independent of the locale.
std::string format_fixed(double value, int decimals);

}  // namespace kestrune
