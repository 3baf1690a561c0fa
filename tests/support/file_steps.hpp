// One file through the steps a plain run takes, for tests of the pipeline.
#pragma once

#include <filesystem>
#include <optional>

#include "pipeline/pipeline.hpp"

namespace kestrune::testing {

// Measures the source and writes its output aiming at `target_tp`, with `space` as the run's
// temporary folder; its steps tell `report`. At once, as a plain run does it, or
// `measured_first` as an album or a dry run does: the measurement's temporaries are removed
// before the write step begins.
inline FileOutcome measure_and_write(const std::filesystem::path& source, const std::filesystem::path& output,
                                     double target_tp, TemporarySpace& space, const FileReport& report,
                                     bool measured_first = false) {
    FileJob job(source.string(), output.string(), nullptr, &space);
    const std::optional<Measurement> measured = job.measure(report, !measured_first);
    if (measured_first) job.finish(report);
    if (job.outcome().status == FileStatus::measured) {
        job.write(report, *measured, gain_to_target(target_tp, *measured->levels.true_peak), target_tp);
    }
    job.finish(report);
    return job.outcome();
}

}  // namespace kestrune::testing
