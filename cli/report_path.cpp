// The check that keeps the report off the run's own files: a report path that leads to a source
// or an output would overwrite that file's audio with the report.
#include <system_error>

#include "cli/cli.hpp"
#include "common/text.hpp"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// More links than this in one path is a loop (the system's own limit is about as many).
constexpr int link_limit = 40;

// Where `path` leads, as the system would take it, whether or not the file is there yet: every
// link met on the way (folders' and the final one) is replaced by its target, and `..` goes up
// from where the links led, not from the text. A link that can't be read is taken as a name.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    const fs::path start = fs::absolute(path, error);
    if (error) return path.lexically_normal();
    // Components still to walk, the next one last.
    std::vector<fs::path> pending;
    const auto push_components = [&pending](const fs::path& relative) {
        std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    fs::path reached = start.root_path();
    push_components(start.relative_path());
    int links = 0;
    while (!pending.empty()) {
        const fs::path part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            reached = reached.parent_path();
            continue;
        }
        const fs::path next = reached / part;
        if (links < link_limit && fs::is_symlink(fs::symlink_status(next, error))) {
            const fs::path target = fs::read_symlink(next, error);
            if (!error) {
                ++links;
                if (target.is_absolute()) reached = target.root_path();
                push_components(target.relative_path());
                continue;
            }
        }
        reached = next;
    }
    return reached;
}

// The ways one path can be told to name the same file as another.
struct PathKey {
    fs::path spelled;   // absolute, `..` and `.` taken out of the text
    fs::path reached;   // where the links lead
    std::optional<FileIdentity> identity;  // of the existing file, links followed

    explicit PathKey(const std::string& text) {
        const fs::path path = path_from_utf8(text);
        std::error_code error;
        const fs::path absolute = fs::absolute(path, error);
        spelled = (error ? path : absolute).lexically_normal();
        reached = resolved(path);
        identity = file_identity(path);
    }

    bool same_file(const PathKey& other) const {
        return spelled == other.spelled || reached == other.reached || (identity && identity == other.identity);
    }
};

}  // namespace

std::optional<std::string> report_path_conflict(const std::string& report_path, const std::vector<std::string>& sources,
                                                const std::vector<std::string>& outputs) {
    const PathKey report(report_path);
    const auto first_met = [&](const std::vector<std::string>& paths,
                               const std::string& role) -> std::optional<std::string> {
        for (const std::string& path : paths) {
            if (report.same_file(PathKey(path))) {
                return "the report " + printable(report_path) + " would overwrite " + printable(path) + ", " + role +
                       " of this run";
            }
        }
        return std::nullopt;
    };
    if (auto message = first_met(sources, "a source")) return message;
    return first_met(outputs, "an output");
}

}  // namespace kestrune
