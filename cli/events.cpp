// The console lines of what a file's steps tell, and the words of its warnings.
#include <cmath>

#include "cli/cli.hpp"
#include "common/text.hpp"

namespace kestrune {

// Turns the events and warnings of a file's processing into console text. report_to_lines builds a
// FileReport whose callbacks send each event through event_lines, and tags through tag_lines, then
// pass the resulting strings one by one to the sink. A warning event is worded by warning_text,
// and event_lines puts the "Warning: " prefix before it, so a new text added here should not bring
// its own.
std::string warning_text(const FileWarning& warning) {
    switch (warning.kind) {
        case FileWarning::Kind::measurement:
        case FileWarning::Kind::loudness_measurement: return warning.text;
        case FileWarning::Kind::lossy_source:
            return warning.name + " holds " + (warning.aac ? "AAC (lossy)" : "non-ALAC") +
                   " audio; its output is 24-bit ALAC, several times larger than the source.";
        case FileWarning::Kind::header_past_end:
            return warning.name + " is shorter than its header says; only the audio present is processed.";
        case FileWarning::Kind::frames_short:
            return "only " + std::to_string(warning.count) + " of " + std::to_string(warning.expected) +
                   " frames could be read from " + warning.name + "; the output holds those.";
        case FileWarning::Kind::target_missed:
            // The miss is printed without a sign: a peak of -0.80 against a target of -1.00 misses
            // by 0.20, and so does one of -1.20.
            return "the new true peak " + format_fixed(warning.level, 2) + " dBTP misses the target " +
                   format_fixed(warning.target, 2) + " dBTP by " + format_fixed(std::abs(warning.level - warning.target), 2) +
                   " dB";
        case FileWarning::Kind::samples_limited:
            return std::to_string(warning.count) + " samples were limited to full scale";
        case FileWarning::Kind::cover_not_copied:
            return "The cover art of " + warning.name + " could not be copied; the output has no cover.";
        case FileWarning::Kind::last_frames_peak:
            return "the last frames of " + warning.name + ", which FFmpeg's meter leaves out, peak at " +
                   format_fixed(warning.level, 2) + " dBTP, above the " + format_fixed(warning.target, 2) +
                   " dBTP of the rest; the level counts them";
    }
    // Reached only by a kind that has no case above; its raw text is then shown instead of
    // nothing.
    return warning.text;
}

std::vector<std::string> event_lines(const FileEvent& event) {
    switch (event.kind) {
        case FileEvent::Kind::decoding_alac: return {"Converting ALAC to temporary WAV..."};
        case FileEvent::Kind::processing: return {"Processing: " + event.text};
        case FileEvent::Kind::stream:
            return {"Sample Rate: " + std::to_string(event.sample_rate) + " Hz",
                    "Channels: " + std::to_string(event.channels)};
        case FileEvent::Kind::measuring: return {"Measuring True Peak with FFmpeg ebur128..."};
        case FileEvent::Kind::current_level: return {"Current True Peak: " + format_fixed(event.value, 2) + " dBTP"};
        case FileEvent::Kind::gain:
            // The event holds decibels, and the linear factor is derived here: -6 dB gives
            // 10^(-6/20), printed as 0.501187.
            return {"Required Gain: " + format_fixed(event.value, 2) + " dB (Linear: " +
                    format_fixed(std::pow(10.0, event.value / 20.0), 6) + ")"};
        case FileEvent::Kind::new_level: return {"New True Peak: " + format_fixed(event.value, 2) + " dBTP"};
        case FileEvent::Kind::encoding_alac: return {"Converting to ALAC..."};
        case FileEvent::Kind::mp4_tags_carried: return {"ALAC metadata and cover art preserved successfully"};
        case FileEvent::Kind::temporary_removed: return {"Temporary file removed: " + event.text};
        case FileEvent::Kind::warning: return {"Warning: " + warning_text(event.warning)};
    }
    // A kind without a case gives an empty list, so the callback's loop prints nothing for it.
    return {};
}

FileReport report_to_lines(LineSink line, std::function<void(const std::string& activity)> activity) {
    FileReport report;
    // Both callbacks hold their own copy of the sink, so the report stays usable after this
    // function's parameters are gone.
    report.tags = [line](const TagResult& tags) {
        for (const std::string& text : tag_lines(tags)) line(text);
    };
    report.event = [line](const FileEvent& event) {
        for (const std::string& text : event_lines(event)) line(text);
    };
    report.activity = std::move(activity);
    // Moved last: the two lambdas above must have copied the sink before it is emptied here.
    report.line = std::move(line);
    return report;
}

}  // namespace kestrune
