#include "pipeline/publish.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace fs = std::filesystem;

void keep_modification_time(const std::string& source, const std::string& output) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(path_from_utf8(source), error);
    if (!error) fs::last_write_time(path_from_utf8(output), time, error);
    if (error) {
        throw std::runtime_error("the output " + printable(output) + " could not take the modification time of " +
                                 printable(source) + " (" + error.message() + ")");
    }
}

}  // namespace kestrune
