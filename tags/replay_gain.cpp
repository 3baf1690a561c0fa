#include "tags/replay_gain.hpp"

#include <cctype>
#include <cmath>

#include "common/text.hpp"

namespace kestrune {

namespace {

bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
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

// A value split into white space, number and what follows it (the unit with its spacing).
struct NumberText {
    std::string_view leading;
    std::string_view number;
    std::string_view unit;
};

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

std::string format_like(double value, std::string_view number) {
    std::string text = format_fixed(value, decimals_of(number));
    if (text.find_first_not_of("-0.") == std::string::npos && text.front() == '-') text.erase(0, 1);  // no "-0.00"
    if (number.front() == '+' && text.front() != '-') text.insert(0, "+");
    return text;
}

}  // namespace

bool is_replay_gain_field(std::string_view name) { return is_gain_field(name) || is_peak_field(name); }

std::string replay_gain_after_gain(std::string_view name, std::string_view value, double gain_db) {
    const bool gain = is_gain_field(name);
    if (!gain && !is_peak_field(name)) return std::string(value);
    const std::optional<NumberText> parts = split_number(value, gain);
    if (!parts) return std::string(value);
    const std::optional<double> number = parse_number(parts->number);
    if (!number || !std::isfinite(*number)) return std::string(value);
    const double adjusted = gain ? *number - gain_db : *number * std::pow(10.0, gain_db / 20.0);
    if (!std::isfinite(adjusted)) return std::string(value);
    return std::string(parts->leading) + format_like(adjusted, parts->number) + std::string(parts->unit);
}

}  // namespace kestrune
