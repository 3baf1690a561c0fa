// Parsing of the ebur128 filter's report.
#include <vector>

#include "common/text.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

// Splits at LF after turning CR LF and lone CR into LF.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The number after the first "Peak:" on the line (up to a second "Peak:"), without a trailing
// "dBFS" unit. No value unless all that remains is a number.
std::optional<double> peak_value(std::string_view line) {
    constexpr std::string_view label = "Peak:";
    const auto at = line.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + label.size());
    const auto next = rest.find(label);
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    rest = trim(rest);
    const auto unit = rest.find("dBFS");
    if (unit != std::string_view::npos) rest = trim(rest.substr(0, unit));
    return parse_number(rest);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void keep_if_relevant(PeakReportLines& lines) {
    // Dropping invalid UTF-8 line by line equals dropping it from the whole text: line breaks
    // are never part of a multi-byte sequence.
    std::string line = drop_invalid_utf8(lines.partial_line);
    lines.partial_line.clear();
    if (contains(line, "Peak:") || contains(line, "True peak:")) {
        lines.kept += line;
        lines.kept += '\n';
    }
}

}  // namespace

void add_report_piece(PeakReportLines& lines, std::string_view piece) {
    for (const char c : piece) {
        if (c == '\n' || c == '\r') {
            keep_if_relevant(lines);
        } else {
            lines.partial_line += c;
        }
    }
}

std::string finish_report(PeakReportLines& lines) {
    keep_if_relevant(lines);
    return std::move(lines.kept);
}

std::optional<double> parse_true_peak_report(std::string_view report) {
    const std::string text = drop_invalid_utf8(report);
    const std::vector<std::string_view> lines = split_lines(text);

    // Every "Peak: ... dBFS" line is a candidate; the greatest wins. (A NaN never compares
    // greater, so it is kept only when it is the first candidate.)
    std::optional<double> max_peak;
    for (std::string_view raw : lines) {
        const std::string_view line = trim(raw);
        if (!contains(line, "Peak:") || !contains(line, "dBFS")) continue;
        const auto value = peak_value(line);
        if (value && (!max_peak || *value > *max_peak)) max_peak = value;
    }
    if (max_peak) return max_peak;

    // Otherwise the first parsable "Peak:" line below a "True peak:" header.
    bool in_true_peak_section = false;
    for (std::string_view raw : lines) {
        const std::string_view line = trim(raw);
        if (contains(line, "True peak:")) {
            in_true_peak_section = true;
            continue;
        }
        if (in_true_peak_section && contains(line, "Peak:")) {
            if (const auto value = peak_value(line)) return value;
        }
    }
    return std::nullopt;
}

}  // namespace kestrune
