/*
 * Checks and converts text byte by byte: UTF-8 validity, numbers, trimming, joining and a form fit
 * for display. One validity test underlies dropping bad bytes, falling back to Windows-1252 and
 * escaping for display, so all three agree on what counts as UTF-8. Number parsing checks its own
 * grammar before the C library converts anything. The functions share no mutable state and can be
 * called in any order.
 */
#include "common/text.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kestrune {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when none starts there.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the range
    // tests below would fail.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte (0x80 to 0xBF), an overlong lead (0xC0, 0xC1) or anything
        // above 0xF4.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the reads below inside
    // the view.
    if (i + length > bytes.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(at(i + k))) return 0;
    }
    return length;
}

}  // namespace

// `at` must be below the size of `bytes`, since the lead byte is read without a check.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) { return valid_sequence_length(bytes, at); }

namespace {

// Only `text` is lowered, so `word` must be given in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `text` (without sign) is digits with an optional point and exponent.
bool is_decimal_literal(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // "5." and ".5" pass, but "." alone or an empty text does not.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

}  // namespace

// After a bad byte the scan moves on by one only, so valid text right behind it is kept: E2 82 41
// loses two bytes and keeps "A".
std::string drop_invalid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = valid_sequence_length(bytes, i);
        if (length == 0) {
            ++i;
            continue;
        }
        text.append(bytes.substr(i, length));
        i += length;
    }
    return text;
}

std::string utf8_or_windows1252(std::string_view bytes) {
    // Equal sizes mean nothing was dropped, so the bytes are already UTF-8. A single invalid byte
    // makes the whole text be read as Windows-1252, its valid multi-byte sequences included.
    if (drop_invalid_utf8(bytes).size() == bytes.size()) return std::string(bytes);
    // Code points of the bytes 0x80 to 0x9F; the rest of the code page equals Latin-1.
    static constexpr char32_t row_80_to_9f[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        // Byte 0x80, for example, becomes U+20AC and is written below as E2 82 AC.
        const char32_t code = value >= 0x80 && value <= 0x9F ? row_80_to_9f[value - 0x80] : value;
        if (code < 0x80) {
            text.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (code >> 6)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xE0 | (code >> 12)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return text;
}

// The result is a view into the caller's characters and must not outlive them; text of nothing but
// spaces gives an empty view.
std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Surrounding spaces, hexadecimal and trailing characters give nullopt, as does an empty text.
// Infinity and NaN are accepted in any letter case, so a caller that needs a finite number must
// check for it.
std::optional<double> parse_number(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_case(body, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }
    if (!is_decimal_literal(body)) return std::nullopt;
    // The grammar is checked above, so strtod converts all of it; out-of-range values become
    // infinity or zero, as a decimal literal that large or small means.
    const std::string literal(text);
    return std::strtod(literal.c_str(), nullptr);
}

std::string printable(std::string_view text, bool keep_line_breaks) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = valid_sequence_length(text, i);
        // Invalid bytes and ASCII control characters are escaped one byte at a time, so a tab
        // shows as \x09.
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            if (byte == '\n' && keep_line_breaks) {
                shown += '\n';
            } else {
                shown += "\\x";
                shown += hex[byte >> 4];
                shown += hex[byte & 0xF];
            }
            ++i;
            continue;
        }
        const auto second = length == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xC2 && second >= 0x80 && second <= 0x9F) {
            // C1 controls (U+0080 to U+009F): some terminals take U+009B as the start of a command.
            shown += "\\u00";
            shown += hex[second >> 4];
            shown += hex[second & 0xF];
        } else {
            shown.append(text.substr(i, length));
        }
        i += length;
    }
    return shown;
}

std::string format_fixed(double value, int decimals) {
    // The largest double has 309 digits before the point, which with sign, point and terminator
    // leaves room for 200 decimals; snprintf cuts off anything longer.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string comma_separated(const std::vector<std::string>& items) {
    std::string text;
    // The separator is added only once `text` holds something, so "a" and "b" give "a, b" and no
    // items give an empty string.
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace kestrune
