// The words of --threshold: the values it takes, and the line of a file copied unchanged.
#include "cli/cli.hpp"
#include "common/text.hpp"

namespace kestrune {

bool is_valid_threshold(const std::string& text) {
    // A plain decimal number as a target is, and no smaller than 0.
    if (!is_valid_target(text)) return false;
    const auto value = parse_number(text);
    return value && *value >= 0.0;
}

std::string unchanged_copy_text(double threshold_db, bool dry_run) {
    return "Within " + report_number(threshold_db) + " dB of the target: " +
           (dry_run ? "would be copied unchanged" : "copied unchanged");
}

}  // namespace kestrune
