// libFuzzer target: the ebur128 report parser on arbitrary text, whole and as it arrives in
// pieces (both must agree).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tool/tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view report(reinterpret_cast<const char*>(data), size);
    const auto whole = kestrune::parse_true_peak_report(report);

    // The first byte picks the piece size, so the fuzzer explores the line buffer's edges.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 17;
    kestrune::TruePeakReport state;
    for (std::size_t at = 0; at < size; at += piece) kestrune::add_report_piece(state, report.substr(at, piece));
    const auto streamed = kestrune::finish_report(state);

    const bool same = whole.has_value() == streamed.has_value() &&
                      (!whole || *whole == *streamed || (std::isnan(*whole) && std::isnan(*streamed)));
    if (!same) __builtin_trap();
    if (state.line.size() > kestrune::max_report_line_bytes) __builtin_trap();
    return 0;
}
