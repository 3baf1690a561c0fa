// Small text helpers shared by the tool bridge and the tag readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The length of the well-formed UTF-8 sequence that starts at bytes[at] (1 to 4), or 0 when
// none starts there (a stray byte, a cut-off sequence, an overlong form, a surrogate).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// Returns `bytes` with every byte sequence that isn't valid UTF-8 dropped.
std::string drop_invalid_utf8(std::string_view bytes);

// `bytes` as they are when they are valid UTF-8; otherwise every byte read as a Windows-1252
// character (the code page Windows software writes text tags in), converted to UTF-8. The five
// bytes that code page leaves undefined become the control characters of the same number.
std::string utf8_or_windows1252(std::string_view bytes);

// Removes ASCII white space at both ends.
std::string_view trim(std::string_view text);

// Parses the whole of `text` as a floating-point number: optional sign, then digits with an
// optional decimal point and exponent, or inf / infinity / nan in any letter case. Anything
// else, including surrounding text, gives no value.
std::optional<double> parse_number(std::string_view text);

// Outside text (a path, a tool's message) made safe for the console: control characters (C0,
// DEL and C1) and bytes that are not UTF-8 become escapes such as "\x1b" and "\u009b", so no
// file name can move the cursor or recolour the terminal. Line breaks are escaped too unless
// `keep_line_breaks` is set (for messages that span lines).
std::string printable(std::string_view text, bool keep_line_breaks = false);

// The items separated by ", " ("a, b, c").
std::string comma_separated(const std::vector<std::string>& items);

// printf-style fixed decimals, independent of the locale.
std::string format_fixed(double value, int decimals);

}  // namespace kestrune
