// Gathering the work list and naming outputs.
#include <filesystem>
#include <system_error>

#include "cli/cli.hpp"
#include "platform/platform.hpp"

namespace kestrune {

const std::vector<std::string> supported_extensions{".wav", ".flac", ".m4a", ".alac"};

namespace {

bool is_supported(const std::string& path) {
    const std::string suffix = lowercase_suffix(path);
    for (const auto& extension : supported_extensions) {
        if (suffix == extension) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> gather_work_list(const std::vector<std::string>& inputs) {
    std::vector<std::string> files_to_process;
    for (const auto& input : inputs) {
        const std::filesystem::path path = path_from_utf8(input);
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) {
            if (is_supported(input)) {
                files_to_process.push_back(input);
            } else {
                print_line("Skipping unsupported file: " + input);
            }
        } else if (std::filesystem::is_directory(path, error)) {
            for (const auto& extension : supported_extensions) {
                for (const auto& entry : list_folder_matching(path, extension)) {
                    files_to_process.push_back(path_to_utf8(entry));
                }
            }
        } else {
            print_line("Error: " + input + " is not a valid file or directory");
        }
    }
    return files_to_process;
}

std::string compose_output_path(const std::string& input_file, const std::optional<std::string>& output_dir,
                                const std::string& suffix) {
    const std::filesystem::path input = path_from_utf8(input_file);
    const std::filesystem::path name =
        path_from_utf8(path_to_utf8(input.stem()) + suffix + path_to_utf8(input.extension()));
    const std::filesystem::path folder = output_dir ? path_from_utf8(*output_dir) : input.parent_path();
    return path_to_utf8(folder / name);
}

}  // namespace kestrune
