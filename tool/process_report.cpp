// Parsing of the ebur128 filter's report.
//
// ffmpeg's standard error holds much besides the filter's summary: the input's file name, its
// tags, per-frame lines and progress. Only the summary speaks for the level, so a level is taken
// only from lines below the filter's "Summary:" line (the last one, as the summary is printed
// when the filter ends) that begin with "Peak:". A tag or a file name can't put a line there:
// ffmpeg prints tag lines indented under their key, and the file name appears only in the header.
#include <cmath>

#include "common/text.hpp"
#include "tool/tool.hpp"

namespace kestrune {

namespace {

constexpr std::string_view peak_label = "Peak:";

// The number after the first "Peak:" on the line (up to a second "Peak:"), without a trailing
// "dBFS" unit. No value unless all that remains is a number.
std::optional<double> peak_value(std::string_view line) {
    const auto at = line.find(peak_label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + peak_label.size());
    const auto next = rest.find(peak_label);
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    rest = trim(rest);
    const auto unit = rest.find("dBFS");
    if (unit != std::string_view::npos) rest = trim(rest.substr(0, unit));
    return parse_number(rest);
}

// The number after `label` at the line's start, before `unit`: "I: -20.5 LUFS", "LRA: 3.1 LU".
std::optional<double> labelled_value(std::string_view line, std::string_view label, std::string_view unit) {
    if (!line.starts_with(label)) return std::nullopt;
    std::string_view rest = trim(line.substr(label.size()));
    if (!rest.ends_with(unit)) return std::nullopt;
    return parse_number(trim(rest.substr(0, rest.size() - unit.size())));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The line that opens the filter's summary: "[Parsed_ebur128_0 @ 0x...] Summary:", or the bare
// marker when the log prefix is switched off.
bool is_summary_line(std::string_view line) { return line == "Summary:" || line.ends_with("] Summary:"); }

// The "time=HH:MM:SS.ss" of a progress line, in seconds.
std::optional<double> progress_time(std::string_view line) {
    const auto at = line.find("time=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + 5);
    rest = rest.substr(0, rest.find(' '));
    double seconds = 0;
    for (int field = 0; field < 3; ++field) {
        const auto colon = field < 2 ? rest.find(':') : std::string_view::npos;
        if (field < 2 && colon == std::string_view::npos) return std::nullopt;
        const auto value = parse_number(rest.substr(0, colon));
        if (!value || *value < 0 || !std::isfinite(*value)) return std::nullopt;
        seconds = seconds * 60 + *value;
        if (colon != std::string_view::npos) rest = rest.substr(colon + 1);
    }
    return seconds;
}

void take_line(TruePeakReport& report) {
    // Dropping invalid UTF-8 line by line equals dropping it from the whole text: line breaks
    // are never part of a multi-byte sequence.
    const bool too_long = report.line_too_long;
    const std::string text = drop_invalid_utf8(report.line);
    report.line.clear();
    report.line_too_long = false;
    if (too_long) return;  // no summary line is that long

    const std::string_view line = trim(text);
    if (const auto seconds = progress_time(line)) report.seconds_done = *seconds;
    if (const auto seconds = progress_line_seconds(line)) report.decoded_seconds = seconds;
    if (is_summary_line(line)) {
        // A later summary replaces an earlier one.
        report.in_summary = true;
        report.in_true_peak_section = false;
        report.max_peak.reset();
        report.section_peak.reset();
        report.integrated.reset();
        report.range.reset();
        return;
    }
    if (!report.in_summary) return;
    if (const auto value = labelled_value(line, "I:", "LUFS"); value && !report.integrated) report.integrated = value;
    if (const auto value = labelled_value(line, "LRA:", "LU"); value && !report.range) report.range = value;
    if (contains(line, "True peak:")) {
        report.in_true_peak_section = true;
        return;
    }
    if (!line.starts_with(peak_label)) return;
    const auto value = peak_value(line);
    if (!value) return;
    // Every "Peak: ... dBFS" line is a candidate and the greatest wins (a NaN never compares
    // greater, so it is kept only when it is the first candidate). Failing those, the first
    // parsable "Peak:" line below the "True peak:" header stands.
    if (contains(line, "dBFS") && (!report.max_peak || *value > *report.max_peak)) report.max_peak = value;
    if (report.in_true_peak_section && !report.section_peak) report.section_peak = value;
}

}  // namespace

std::optional<double> progress_line_seconds(std::string_view line) {
    // Only ffmpeg's own statistics line starts so; a tag or a file name never starts a line.
    line = trim(line);
    if (!line.starts_with("size=") && !line.starts_with("frame=")) return std::nullopt;
    return progress_time(line);
}

std::optional<double> decoded_seconds(std::string_view diagnostics) {
    std::optional<double> seconds;
    while (!diagnostics.empty()) {
        const auto end = diagnostics.find_first_of("\r\n");
        if (const auto value = progress_line_seconds(diagnostics.substr(0, end))) seconds = value;
        if (end == std::string_view::npos) break;
        diagnostics.remove_prefix(end + 1);
    }
    return seconds;
}

void add_report_piece(TruePeakReport& report, std::string_view piece) {
    for (const char c : piece) {
        if (c == '\n' || c == '\r') {
            take_line(report);
        } else if (report.line.size() < max_report_line_bytes) {
            report.line += c;
        } else {
            report.line_too_long = true;
        }
    }
}

std::optional<double> finish_report(TruePeakReport& report) { return finish_level_report(report).true_peak; }

LevelReading finish_level_report(TruePeakReport& report) {
    take_line(report);
    return {report.max_peak ? report.max_peak : report.section_peak, report.integrated, report.range, {}, {}};
}

std::optional<double> parse_true_peak_report(std::string_view text) {
    TruePeakReport report;
    add_report_piece(report, text);
    return finish_report(report);
}

}  // namespace kestrune
