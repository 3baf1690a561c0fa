// libFuzzer target: the ebur128 report parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tool/tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrune::parse_true_peak_report(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
