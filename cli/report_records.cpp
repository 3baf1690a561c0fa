// What the report's records tell of the run besides each file (the time, ffmpeg's version), and
// the look at an earlier report that this run's records are added to.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "cli/cli.hpp"
#include "common/text.hpp"

namespace kestrune {

std::string utc_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string ffmpeg_version_line() {
    try {
        const ProcessResult result = run_process({"ffmpeg", "-version"});
        const std::string& out = result.standard_output;
        std::string line = out.substr(0, out.find_first_of("\r\n"));
        return result.exit_status == 0 ? line : std::string();
    } catch (const std::exception&) {
        return {};  // not found or not startable: the records say nothing of it
    }
}

namespace {

// The names of the top-level members of the JSON object on `line`, in order (as they are
// written, escapes kept); none when the line is not an object.
std::vector<std::string> json_member_names(std::string_view line) {
    std::vector<std::string> names;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '{') return names;
    int depth = 0;
    std::string last_text;
    for (std::size_t at = first; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            std::string text;
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) text += line[at++];
                text += line[at];
            }
            last_text = std::move(text);
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':' && depth == 1) {
            names.push_back(last_text);
        }
    }
    return names;
}

}  // namespace

ExistingReport look_at_existing_report(const std::string& path, bool csv, const std::string& header,
                                       const std::vector<std::string>& fields) {
    ExistingReport existing;
    const std::filesystem::path file = path_from_utf8(path);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return existing;
    // A link, a folder or a device is refused by the opening, with its own reason.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return existing;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        existing.refusal = "it cannot be read";
        return existing;
    }
    in.seekg(0, std::ios::end);
    existing.bytes = static_cast<std::uint64_t>(in.tellg());
    if (existing.bytes == 0) return existing;
    in.seekg(-1, std::ios::end);
    existing.ends_with_line_break = in.get() == '\n';
    in.seekg(0);
    std::string first_line;
    std::getline(in, first_line);
    if (first_line.ends_with('\r')) first_line.pop_back();
    const std::vector<std::string> members = json_member_names(first_line);
    if (csv) {
        if (!members.empty()) {
            existing.refusal = "it holds JSON Lines records, not CSV";
        } else if (first_line != header) {
            existing.refusal = "its columns differ from this run's (" + printable(first_line.substr(0, 200)) + ")";
        }
    } else if (members.empty()) {
        existing.refusal = first_line.starts_with("source,") ? "it holds CSV rows, not JSON Lines records"
                                                              : "it does not begin with a JSON Lines record";
    } else if (members != fields) {
        std::string names;
        for (const std::string& name : members) names += (names.empty() ? "" : ", ") + name;
        existing.refusal = "its records have other fields than this run's (" + printable(names.substr(0, 200)) + ")";
    }
    return existing;
}

}  // namespace kestrune
