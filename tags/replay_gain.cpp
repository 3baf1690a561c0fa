/*
 * Rewrites the text of loudness tags so that they still fit the audio after a gain. The field name
 * picks the path: R128 values are handled as whole steps, while ReplayGain values are split into
 * spacing, number and unit, recalculated, and joined again around the new number. Text that fails
 * a parsing or range test on the way is handed back as it came. The functions share no state.
 */
#include "tags/replay_gain.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/text.hpp"

namespace kestrune {

namespace {

// Only `text` is raised to upper case, so `upper` must be given in capitals.
bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // toupper is undefined for negative values other than EOF, and a non-ASCII byte in a plain
        // char can be negative, hence the cast.
        if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
    }
    return true;
}

bool is_gain_field(std::string_view name) {
    return equals_ignoring_case(name, "REPLAYGAIN_TRACK_GAIN") || equals_ignoring_case(name, "REPLAYGAIN_ALBUM_GAIN");
}

bool is_peak_field(std::string_view name) {
    return equals_ignoring_case(name, "REPLAYGAIN_TRACK_PEAK") || equals_ignoring_case(name, "REPLAYGAIN_ALBUM_PEAK");
}

// Opus-style gains: Q7.8 fixed point, a signed 16-bit count of 1/256 dB.
bool is_r128_gain_field(std::string_view name) {
    return equals_ignoring_case(name, "R128_TRACK_GAIN") || equals_ignoring_case(name, "R128_ALBUM_GAIN");
}

// A value split into white space, number and what follows it (the unit with its spacing).
struct NumberText {
    std::string_view leading;
    std::string_view number;
    std::string_view unit;
};

// The parts are views into `value` and must not outlive it. " -7.5 dB" splits into " ", "-7.5" and
// " dB". "1e-5" splits into "1" and "e-5", which is no unit, so there is no result.
std::optional<NumberText> split_number(std::string_view value, bool unit_allowed) {
    NumberText parts;
    const std::size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    parts.leading = value.substr(0, start);
    const std::size_t end = value.find_first_not_of("+-.0123456789", start);
    parts.number = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    parts.unit = end == std::string_view::npos ? std::string_view() : value.substr(end);
    const std::string_view unit = trim(parts.unit);
    if (!unit.empty() && !(unit_allowed && equals_ignoring_case(unit, "DB"))) return std::nullopt;
    return parts;
}

int decimals_of(std::string_view number) {
    const std::size_t point = number.find('.');
    return point == std::string_view::npos ? 0 : static_cast<int>(number.size() - point - 1);
}

// `value` rounded up to `decimals` places; a value that already has no more places (up to the
// noise of the arithmetic that made it) is not pushed up.
double rounded_up(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double scaled = value * scale;
    // Past a few hundred decimals the scale overflows; a double has no such digits to round.
    if (!std::isfinite(scaled)) return value;
    const double nearest = std::round(scaled);
    // The tolerance grows with the value. For 0.9876541 at 6 decimals, scaled is 987654.1, which
    // is 0.1 from the nearest integer against a tolerance of about 0.001, so it goes up to
    // 0.987655.
    if (std::fabs(scaled - nearest) <= 1e-9 * std::max(1.0, std::fabs(scaled))) return nearest / scale;
    return std::ceil(scaled) / scale;
}

// `number` must not be empty, as its first character is read. The minus of a zero is dropped
// before the plus is added, so "+6.00" lowered by 6 dB becomes "+0.00".
std::string format_like(double value, std::string_view number, int decimals) {
    std::string text = format_fixed(value, decimals);
    if (text.find_first_not_of("-0.") == std::string::npos && text.front() == '-') text.erase(0, 1);  // no "-0.00"
    if (number.front() == '+' && text.front() != '-') text.insert(0, "+");
    return text;
}

constexpr int gain_decimals = 2;
constexpr int peak_decimals = 6;

std::string r128_after_gain(std::string_view value, double gain_db) {
    const std::string_view number = trim(value);
    // Whole numbers only: a point, an exponent or a unit leaves the value as it was.
    if (number.empty() || number.find_first_not_of("+-0123456789") != std::string_view::npos) return std::string(value);
    const std::optional<double> steps = parse_number(number);
    if (!steps || *steps < -32768.0 || *steps > 32767.0) return std::string(value);
    // With a gain of 3 dB, "-512" becomes -512 - 768 = -1280. A result outside 16 bits stops at
    // the nearest end instead of wrapping.
    const double adjusted = std::clamp(std::round(*steps - gain_db * 256.0), -32768.0, 32767.0);
    return format_like(adjusted, number, 0);
}

}  // namespace

bool is_replay_gain_field(std::string_view name) {
    return is_gain_field(name) || is_peak_field(name) || is_r128_gain_field(name);
}

bool is_stale_itunes_field(std::string_view name) {
    return equals_ignoring_case(name, "ITUNNORM") || equals_ignoring_case(name, "ITUNSMPB");
}

std::string replay_gain_after_gain(std::string_view name, std::string_view value, double gain_db) {
    if (is_r128_gain_field(name)) return r128_after_gain(value, gain_db);
    const bool gain = is_gain_field(name);
    if (!gain && !is_peak_field(name)) return std::string(value);
    // The unit is allowed for gains only, so a peak followed by "dB" comes back unchanged.
    const std::optional<NumberText> parts = split_number(value, gain);
    if (!parts) return std::string(value);
    const std::optional<double> number = parse_number(parts->number);
    if (!number || !std::isfinite(*number)) return std::string(value);
    const int decimals = std::max(decimals_of(parts->number), gain ? gain_decimals : peak_decimals);
    // A gain is in decibels and is subtracted from: "-7.5 dB" after +3 dB becomes "-10.50 dB". A
    // peak is linear: 0.5 after +6 dB is 0.99763115..., then rounded up to "0.997632".
    double adjusted = gain ? *number - gain_db : *number * std::pow(10.0, gain_db / 20.0);
    if (!std::isfinite(adjusted)) return std::string(value);
    if (!gain) adjusted = rounded_up(adjusted, decimals);
    return std::string(parts->leading) + format_like(adjusted, parts->number, decimals) + std::string(parts->unit);
}

}  // namespace kestrune
