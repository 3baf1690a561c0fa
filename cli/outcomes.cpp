// Renderings of the files' outcomes: the summary table and the machine-readable report.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "cli/cli.hpp"
#include "common/text.hpp"

namespace kestrune {

std::string status_word(FileStatus status) {
    switch (status) {
        case FileStatus::written: return "written";
        case FileStatus::measured: return "measured";
        case FileStatus::skipped: return "skipped";
        case FileStatus::failed: return "failed";
        case FileStatus::refused: return "refused";
    }
    return "failed";
}

std::vector<std::string> tag_lines(const TagResult& tags) {
    std::vector<std::string> lines;
    for (const TagNote& note : tags.notes) {
        switch (note.kind) {
            case TagNote::Kind::carried: lines.push_back(note.what + " copied successfully"); break;
            case TagNote::Kind::chunk_left_out:
                lines.push_back("Warning: Could not copy the \"" + printable(note.what) + "\" chunk: " + note.reason);
                break;
            case TagNote::Kind::items_left_out:
                lines.push_back("Warning: " + note.what + " not copied: " + comma_separated(note.items));
                break;
            case TagNote::Kind::failed: lines.push_back("Warning: Could not copy " + note.what + ": " + note.reason); break;
        }
    }
    return lines;
}

std::string outcome_message(const FileOutcome& outcome) {
    if (!outcome.reason.empty()) return outcome.reason;
    std::vector<std::string> warnings;
    if (outcome.copied_within_db) warnings.push_back(unchanged_copy_text(*outcome.copied_within_db));
    if (outcome.left_unchanged) warnings.push_back(*outcome.left_unchanged);
    for (const FileWarning& warning : outcome.warnings) warnings.push_back(warning_text(warning));
    for (const std::string& line : tag_lines(outcome.tags)) {
        if (line.starts_with("Warning: ")) warnings.push_back(line.substr(9));
    }
    std::string message;
    for (const auto& warning : warnings) {
        if (!message.empty()) message += "; ";
        message += warning;
    }
    return message;
}

namespace {

// A figure with its decimals, or "-" when there is none.
std::string cell(const std::optional<double>& value, int decimals) {
    return value ? format_fixed(*value, decimals) : "-";
}

// The source's integrated loudness and loudness range as shown: none for digital silence, which
// has no loudness (the meter gives its floor, -70 LUFS, for it).
struct Loudness {
    std::optional<double> integrated;
    std::optional<double> range;
};
Loudness shown_loudness(const FileOutcome& outcome) {
    const bool silent = outcome.current_tp && std::isinf(*outcome.current_tp) && *outcome.current_tp < 0;
    if (silent) return {};
    return {outcome.integrated_lufs, outcome.loudness_range};
}

std::string pad_right(const std::string& text, std::size_t columns) {
    const std::size_t used = display_columns(text);
    return used >= columns ? text : text + std::string(columns - used, ' ');
}

std::string pad_left(const std::string& text, std::size_t columns) {
    const std::size_t used = display_columns(text);
    return used >= columns ? text : std::string(columns - used, ' ') + text;
}

// The end of `text` that fits `columns`, marked with "..." in front when something was cut.
std::string fit_from_end(const std::string& text, std::size_t columns) {
    if (display_columns(text) <= columns) return text;
    if (columns <= 3) return fit_display_columns("...", columns);
    std::size_t at = 0;
    while (at < text.size() && display_columns(text.substr(at)) > columns - 3) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return "..." + text.substr(at);
}

}  // namespace

std::vector<std::string> summary_table(const std::vector<PlannedFile>& plan, const std::vector<FileOutcome>& outcomes,
                                       std::optional<std::size_t> width, bool loudness_columns) {
    // Number columns right-aligned: true peak before, gain, true peak after, loudness, range.
    std::vector<std::pair<std::string, std::size_t>> numbers{
        {"TP before", 10}, {"Gain", 8}, {"TP after", 10}, {"LUFS", 7}, {"LRA", 6}};
    if (loudness_columns) numbers.insert(numbers.end(), {{"LUFS after", 11}, {"Peak at", 17}, {"Check", 8}});
    const std::string result_header = "Result";
    std::size_t fixed = 2 + 8;  // the gap before the result, and its longest word
    for (const auto& column : numbers) fixed += column.second;

    std::vector<std::string> names;
    std::size_t name_columns = 4;
    for (const auto& entry : plan) {
        names.push_back(printable(entry.input_file));
        name_columns = std::max(name_columns, display_columns(names.back()));
    }
    if (width) name_columns = std::min(name_columns, std::max<std::size_t>(10, *width > fixed ? *width - fixed : 0));

    std::vector<std::string> table;
    std::string header = pad_right("File", name_columns);
    for (const auto& [title, columns] : numbers) header += pad_left(title, columns);
    table.push_back(header + "  " + result_header);
    std::size_t written = 0, measured = 0, skipped = 0, failed = 0, copied = 0, left = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const FileOutcome& outcome = outcomes[i];
        std::string row = pad_right(fit_from_end(names[i], name_columns), name_columns);
        const Loudness loudness = shown_loudness(outcome);
        std::vector<std::string> cells{cell(outcome.current_tp, 2), cell(outcome.gain_db, 2),
                                       cell(outcome.new_tp, 2), cell(loudness.integrated, 1),
                                       cell(loudness.range, 1)};
        if (loudness_columns) {
            cells.push_back(cell(outcome.new_lufs, 1));
            cells.push_back(outcome.peak_place ? minutes_and_seconds(outcome.peak_place->seconds()) + " ch " +
                                                     std::to_string(outcome.peak_place->channel + 1)
                                               : "-");
            cells.push_back(!outcome.check ? "-" : outcome.check->empty() ? "passed" : "failed");
        }
        for (std::size_t k = 0; k < cells.size(); ++k) row += pad_left(cells[k], numbers[k].second);
        table.push_back(row + "  " +
                        (outcome.copied_within_db ? std::string("copied")
                         : outcome.left_unchanged ? std::string("unchanged")
                                                  : status_word(outcome.status)));
        if (outcome.copied_within_db) ++copied;
        if (outcome.left_unchanged) ++left;
        switch (outcome.status) {
            case FileStatus::written: ++written; break;
            case FileStatus::measured: ++measured; break;
            case FileStatus::skipped: ++skipped; break;
            case FileStatus::failed:
            case FileStatus::refused: ++failed; break;
        }
    }
    std::string total = "Total: ";
    if (measured > 0) total += std::to_string(measured) + " measured, ";
    total += std::to_string(written) + " written, ";
    if (copied > 0) total.insert(total.size() - 2, " (" + std::to_string(copied) + " copied unchanged)");
    if (left > 0) total.insert(total.size() - 2, " (" + std::to_string(left) + " left unchanged)");
    table.push_back(total + std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed");
    return table;
}

// ---- The report ----

namespace {

std::string hex4(unsigned value) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
    return out;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            // A byte that is no part of UTF-8 becomes the lone surrogate U+DC80..U+DCFF, the
            // escape that reads back to the same byte (Python's "surrogateescape").
            out += hex4(0xDC00u + c);
            ++at;
            continue;
        }
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            out += hex4(c);
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out + "\"";
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string report_number(double value) {
    // The shortest text that reads back as the same double: every digit it holds.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

bool is_report_path(const std::string& path) {
    const std::string suffix = lowercase_suffix(path);
    return suffix == ".jsonl" || suffix == ".csv";
}

namespace {

const std::vector<std::string> report_fields{"source",          "output",         "status",          "current_tp",
                                             "gain_db",         "gain_linear",    "new_tp",          "integrated_lufs",
                                             "loudness_range",  "limited_samples", "peak_seconds",   "peak_channel",
                                             "channel_peaks",   "new_lufs",       "bound",           "check",
                                             "message",         "source_sha256",  "output_sha256",   "finished",
                                             "target",          "loudness",       "policy",          "version",
                                             "ffmpeg_version"};

// One value of a record: text, a number, or nothing.
struct ReportValue {
    std::optional<std::string> text;
    bool is_number = false;
};

ReportValue text_value(const std::string& text) { return {text.empty() ? std::nullopt : std::optional(text), false}; }
ReportValue number_value(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return {};
    return {report_number(*value), true};
}
// A count, written as the whole number it is ("100000", never "1e+05").
ReportValue count_value(long long count) { return {std::to_string(count), true}; }

// Each channel's true peak in dBTP: a JSON array, or in CSV the numbers joined with ";".
ReportValue channel_peaks_value(const std::optional<PeakPlace>& place, bool csv) {
    if (!place) return {};
    std::string text;
    for (const double peak : place->channel_peaks) {
        const double db = 20.0 * std::log10(peak);
        if (!text.empty()) text += csv ? ";" : ", ";
        text += std::isfinite(db) ? report_number(db) : (csv ? "" : "null");
    }
    return {csv ? text : "[" + text + "]", true};
}

// A check's verdict: "passed", or "failed: " and the bounds missed.
ReportValue check_value(const std::optional<std::vector<std::string>>& check) {
    if (!check) return {};
    if (check->empty()) return text_value("passed");
    std::string text = "failed: ";
    for (std::size_t k = 0; k < check->size(); ++k) text += (k > 0 ? "; " : "") + (*check)[k];
    return text_value(text);
}

// A text cell of the CSV report. Text that begins with a sign a spreadsheet starts a formula
// with (=, +, -, @, or a tab or carriage return before one) gets an apostrophe in front, so that
// a file name like "=cmd|...!A0.wav" is shown as text instead of being run; numbers are written
// as numbers and never pass through here.
std::string csv_text_cell(const std::string& text) {
    const bool formula_start = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
    return csv_field(formula_start ? "'" + text : text);
}

}  // namespace

ReportFile::ReportFile(const std::string& path, std::size_t files, ReportRun run, bool append)
    : path_(path), csv_(lowercase_suffix(path) == ".csv"), run_(std::move(run)), pending_(files) {
    std::string header;
    for (const auto& field : report_fields) header += (header.empty() ? "" : ",") + field;
    // What an earlier run left, when this run's records are to follow it.
    std::optional<ExistingReport> existing;
    if (append) {
        existing = look_at_existing_report(path, csv_, header, report_fields);
        if (existing->refusal) throw std::runtime_error("cannot add to the report " + printable(path) + ": " + *existing->refusal);
    }
    // Never through a link or into a file with other names: either could be a user's audio.
    try {
        file_ = open_new_or_regular_for_writing(path_from_utf8(path), append);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("cannot write the report " + printable(path) + ": " + error.what());
    }
    std::string start;  // what comes before this run's first record
    if (existing) {
        whole_bytes_ = existing->bytes;
        if (existing->bytes > 0 && !existing->ends_with_line_break) start = csv_ ? "\r\n" : "\n";
    }
    if (csv_ && (!existing || existing->bytes == 0)) start += header + "\r\n";
    if (!start.empty()) {
        if (const auto reason = write_bytes(start)) {
            throw std::runtime_error("cannot write the report " + printable(path) + ": " + *reason);
        }
    }
}

std::optional<std::string> ReportFile::write_line(const std::string& line) {
    return write_bytes(line + (csv_ ? "\r\n" : "\n"));
}

std::optional<std::string> ReportFile::write_bytes(const std::string& bytes) {
    // One write per line, unbuffered: each line is with the system as soon as it is known. A
    // line that can't be written whole (a full disk) is taken back, so that the file ends with a
    // whole record.
    try {
        file_.write(bytes);
    } catch (const std::runtime_error& error) {
        std::string reason = error.what();
        try {
            file_.truncate(whole_bytes_);
        } catch (const std::runtime_error& truncation) {
            reason += " (and its last record could not be taken back: " + std::string(truncation.what()) +
                      ", so it may be cut off)";
        }
        return reason;
    }
    whole_bytes_ += bytes.size();
    return std::nullopt;
}

std::optional<std::string> ReportFile::failure() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void ReportFile::record(std::size_t index, const PlannedFile& entry, const FileOutcome& outcome) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return;  // the report ends with the last record written whole
    const Loudness loudness = shown_loudness(outcome);
    const bool has_output = outcome.status == FileStatus::written || outcome.up_to_date;
    std::vector<ReportValue> values{
        text_value(entry.input_file),
        text_value(has_output ? entry.output_file : std::string()),
        text_value(outcome.up_to_date ? std::string("up to date") : status_word(outcome.status)),
        number_value(outcome.current_tp),
        number_value(outcome.gain_db),
        number_value(outcome.gain_linear),
        number_value(outcome.new_tp),
        number_value(loudness.integrated),
        number_value(loudness.range),
        outcome.status == FileStatus::written ? count_value(outcome.limited_samples) : ReportValue{},
        number_value(outcome.peak_place ? std::optional<double>(outcome.peak_place->seconds()) : std::nullopt),
        outcome.peak_place ? count_value(outcome.peak_place->channel + 1) : ReportValue{},
        channel_peaks_value(outcome.peak_place, csv_),
        number_value(outcome.new_lufs),
        text_value(outcome.bound),
        check_value(outcome.check),
        text_value(outcome_message(outcome)),
        text_value(outcome.source_sha256),
        text_value(has_output ? outcome.output_sha256 : std::string()),
        text_value(run_.clock ? run_.clock() : std::string()),
        number_value(run_.target_tp),
        number_value(run_.loudness),
        text_value(run_.album ? "album" : "file"),
        text_value(run_.version),
        text_value(run_.ffmpeg_version),
    };
    std::string line;
    if (csv_) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k > 0) line += ',';
            if (values[k].text) line += values[k].is_number ? *values[k].text : csv_text_cell(*values[k].text);
        }
    } else {
        line = "{";
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k > 0) line += ", ";
            line += json_string(report_fields[k]) + ": ";
            if (!values[k].text) {
                line += "null";
            } else {
                line += values[k].is_number ? *values[k].text : json_string(*values[k].text);
            }
        }
        line += "}";
    }
    // Records go out in work-list order: a later file's waits for the earlier ones.
    pending_[index] = PendingRecord{std::move(line), entry.input_file};
    while (next_ < pending_.size() && pending_[next_]) {
        if (const auto reason = write_line(pending_[next_]->line)) {
            failure_ = "the report " + printable(path_) + " could not be written further: " + *reason + "; " +
                       (next_ == 0 ? std::string("it holds no records")
                                   : "it holds the records before " + printable(pending_[next_]->source));
            pending_.clear();
            return;
        }
        pending_[next_].reset();
        ++next_;
    }
}

}  // namespace kestrune
