// Checks of the Windows operating-system layer, run under wine by the smoke test.
//
//   process_round_trip CHILD_PATH CHILD_NAME
// CHILD_PATH is the echo child's full path (in a folder whose name needs quoting); CHILD_NAME is
// a name that finds the same program on PATH without its ".exe".
// Prints one "ok - ..." or "FAIL - ..." line per check; the exit status is 1 on any failure.
#include "common/text.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// Raised by check() and read once at the end of wmain. A failed check doesn't stop the run, so one
// run reports every check it reaches.
int failures = 0;

// The detail is printed only on failure, but callers build it before the call, so its expression
// must be valid for a passing check too. check(false, "x", "status 3") prints "FAIL - x: status
// 3".
void check(bool passed, const std::string& name, const std::string& detail = {}) {
    kestrune::print_line((passed ? "ok - " : "FAIL - ") + name + (passed || detail.empty() ? "" : ": " + detail));
    if (!passed) ++failures;
}

// The brackets keep empty items and outer spaces visible in a failure line: {"a", ""} gives
// "[a][]".
std::string shown(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += "[" + item + "]";
    return text;
}

// Undoes the format of the child's "echo" mode, where a zero byte ends each argument rather than
// separating two. An empty argument is thus a lone zero byte: "a\0\0b\0" gives "a", "" and "b".
std::vector<std::string> split_at_zero(const std::string& text) {
    std::vector<std::string> items;
    std::string current;
    for (char c : text) {
        if (c == '\0') {
            items.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // Bytes after the last zero mean that the output was cut short. The mark keeps such an item
    // from passing for a complete argument.
    if (!current.empty()) items.push_back(current + "<unterminated>");
    return items;
}

// Binary mode keeps line ends as they are in the file. A file that can't be opened reads as an
// empty string, so compare the result with a text that isn't empty.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Windows hands a new process one command-line string, which the child's runtime splits into
// arguments again. This checks that the quoting done by run_process survives that splitting.
void check_argument_round_trip(const std::string& child) {
    const std::vector<std::string> tricky = {
        "plain",
        "two words",
        "",
        "\"quoted\"",
        "say \"hi\" now",
        "trailing backslash\\",
        "C:\\Program Files\\",
        "\\\\server\\share\\",
        "back\\\\slashes\\\\\"then quote",
        "\\\"",
        "\\",
        "tab\there",
        "new\nline",
        "%PATH% ^& | < > ( ) ! ;",
        "Café ß 日本語 😀",
        "-i",
        "ebur128=peak=true",
    };
    // The child echoes from its third argument on, so its own path and the mode don't come back
    // and the output can be compared with the tricky list alone.
    std::vector<std::string> arguments = {child, "echo"};
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());
    try {
        const auto result = kestrune::run_process(arguments);
        const auto received = split_at_zero(result.standard_output);
        check(result.exit_status == 0 && received == tricky, "tricky arguments reach the child unchanged",
              "status " + std::to_string(result.exit_status) + ", got " + shown(received));
    } catch (const std::exception& error) {
        check(false, "tricky arguments reach the child unchanged", error.what());
    }
}

// Each run has its own try block, so an exception counts as a failure of that check only and the
// next one still runs.
void check_process_behaviour(const std::string& child, const std::string& child_name) {
    try {
        constexpr long size = 1'500'000;  // far beyond a pipe's buffer on either stream
        // The child writes 1500 pieces of 1000 bytes to each stream in turn. A parent that read
        // one stream to its end before the other would leave the child blocked on a full pipe, and
        // neither would finish. The sizes compared below need the whole output, hence
        // keep_all_output.
        const auto result = kestrune::run_process({child, "flood", std::to_string(size)}, {},
                                                  kestrune::default_silence_limit, kestrune::keep_all_output);
        check(result.exit_status == 0 && result.standard_output.size() == static_cast<std::size_t>(size) &&
                  result.standard_error.size() == static_cast<std::size_t>(size) &&
                  result.standard_output.find_first_not_of('o') == std::string::npos,
              "both output streams are drained in full",
              std::to_string(result.standard_output.size()) + " and " + std::to_string(result.standard_error.size()) +
                  " bytes");
    } catch (const std::exception& error) {
        check(false, "both output streams are drained in full", error.what());
    }
    try {
        // The child counts bytes until end of file. It prints "0" only when its first read finds
        // nothing.
        const auto result = kestrune::run_process({child, "stdin"});
        check(result.exit_status == 0 && result.standard_output == "0", "standard input is the null device",
              "read " + result.standard_output);
    } catch (const std::exception& error) {
        check(false, "standard input is the null device", error.what());
    }
    try {
        // 7 can't be mistaken for the child's own statuses: 0 for success, 100 for a mode it
        // doesn't know, 101 for a helper that didn't start.
        const auto result = kestrune::run_process({child_name, "exit", "7"});
        check(result.exit_status == 7, "a program found by name on PATH; its exit status comes back",
              "status " + std::to_string(result.exit_status));
    } catch (const std::exception& error) {
        check(false, "a program found by name on PATH; its exit status comes back", error.what());
    }
    try {
        // Handlers are tried in order, so the one for the specific type has to stay ahead of the
        // one for std::exception.
        kestrune::run_process({"kestrune-no-such-program", "-version"});
        check(false, "a missing program throws ProgramNotFound", "it ran");
    } catch (const kestrune::ProgramNotFound&) {
        check(true, "a missing program throws ProgramNotFound");
    } catch (const std::exception& error) {
        check(false, "a missing program throws ProgramNotFound", error.what());
    }
}

// What happens when things go wrong: errors come back to the caller as exceptions, never
// through std::terminate, and the system's texts in them are single lines.
void check_failures(const std::string& child) {
    try {
        // The sink throws as soon as it is called, with output still to come from the child. The
        // exact text is compared, so an exception that was replaced or reworded on its way fails
        // as well.
        kestrune::run_process({child, "flood", "200000"}, [](std::string_view) { throw std::runtime_error("sink refused"); });
        check(false, "an exception from the output sink reaches the caller", "no exception");
    } catch (const std::exception& error) {
        check(std::string(error.what()) == "sink refused", "an exception from the output sink reaches the caller",
              error.what());
    }
    try {
        // The child would sleep for 60 seconds against a limit of one. If the limit had no effect,
        // the run would return normally and reach the failing check below.
        kestrune::run_process({child, "silent", "60"}, {}, std::chrono::seconds(1));
        check(false, "a program that stays silent past its limit is ended", "it ran to its end");
    } catch (const kestrune::ProgramStalled&) {
        check(true, "a program that stays silent past its limit is ended");
    } catch (const std::exception& error) {
        check(false, "a program that stays silent past its limit is ended", error.what());
    }

    // Each case fails with a text of the system's in its message.
    const auto folder = kestrune::temporary_folder() / L"kestrune-failures";
    std::filesystem::create_directories(folder);
    // The file exists and has an .exe suffix, so the failure comes from starting it and not from a
    // missing file.
    const auto not_a_program = folder / L"not a program.exe";
    { std::ofstream(not_a_program, std::ios::binary) << "plain text, no program"; }
    // The actions hold references to folder and not_a_program, and they run only in the loop
    // below, before the folder is removed.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a folder that does not exist", [&] { kestrune::list_folder(folder / L"missing" / L"deeper"); }},
        {"replacing from a file that does not exist", [&] { kestrune::replace_file(folder / L"missing.wav", folder / L"x.wav"); }},
        {"a file that is no program", [&] { kestrune::run_process({kestrune::path_to_utf8(not_a_program)}); }},
    };
    for (const auto& [name, action] : cases) {
        // Stays empty when the action throws nothing, which the check counts as a failure.
        std::string message;
        try {
            action();
        } catch (const std::exception& error) {
            message = error.what();
        }
        // The system's message texts usually end in a line break, which must be gone here. The
        // test for an empty message comes first because back() may not be called on an empty
        // string.
        check(!message.empty() && message.find_first_of("\r\n") == std::string::npos && message.back() != ' ',
              "system error texts are one line: " + name, kestrune::printable(message));
    }
    std::filesystem::remove_all(folder);
}

// A program that leaves a helper behind which inherited its standard error: once the program
// has ended, the run comes back while the helper still holds the stream, whether the helper
// stays silent or goes on writing.
void check_helpers_left_behind(const std::string& child) {
    for (const std::string helper : {"silent", "chatter"}) {
        const std::string name = "a helper left holding stderr (" + helper + ") doesn't hold the run up";
        try {
            // The helper lives for 300 seconds, so a run that waited for the stream to close would
            // come back only after the helper had gone. The "chatter" helper writes every 10 ms,
            // so waiting for the stream to fall quiet wouldn't end either.
            const auto result = kestrune::run_process({child, "helper", helper, "300"});
            // Output that isn't a number gives 0, which the check below refuses as a process id.
            const auto id = static_cast<DWORD>(std::strtoul(result.standard_output.c_str(), nullptr, 10));
            const HANDLE helper_process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
            // A wait of zero milliseconds only asks for the state: WAIT_TIMEOUT means not ended
            // yet. An open handle alone proves nothing, since a process that has ended can still
            // be opened while others hold handles to it.
            const bool still_running = helper_process != nullptr && WaitForSingleObject(helper_process, 0) == WAIT_TIMEOUT;
            if (helper_process != nullptr) {
                // TerminateProcess returns before the process is gone, hence the wait. Until then
                // the helper keeps the child's program file in use.
                TerminateProcess(helper_process, 1);
                WaitForSingleObject(helper_process, 10000);
                CloseHandle(helper_process);
            }
            check(result.exit_status == 0 && id != 0 && still_running, name,
                  "status " + std::to_string(result.exit_status) + ", helper " + result.standard_output +
                      (still_running ? " still running" : " gone before the run came back"));
        } catch (const std::exception& error) {
            check(false, name, error.what());
        }
    }
}

// The file checks share one try block and build on each other's files, so their order matters and
// an exception skips those that follow.
void check_paths_and_files() {
    const std::string name = "Café ß 日本語 😀.wav";
    const auto path = kestrune::path_from_utf8(name);
    // The emoji is one code point but two 16-bit units in a Windows wide string, so this also
    // covers surrogate pairs.
    check(path.native() == L"Caf\u00e9 \u00df \u65e5\u672c\u8a9e \U0001F600.wav" &&
              kestrune::path_to_utf8(path) == name,
          "paths convert between UTF-8 and wide names both ways", kestrune::path_to_utf8(path));

    // Windows allows such names, but strict UTF-8 has no form for a lone surrogate; a conversion
    // that substituted another character would lose the file. The escape ends at "n" because that
    // is no hexadecimal digit; a letter from a to f there would become part of it.
    const std::wstring lone_surrogate = L"odd\xD800name";
    check(kestrune::path_from_utf8(kestrune::path_to_utf8(std::filesystem::path(lone_surrogate))).native() ==
              lone_surrogate,
          "a file name with an unpaired surrogate survives the round trip");

    try {
        const auto folder = kestrune::temporary_folder();
        check(std::filesystem::is_directory(folder) && !kestrune::path_to_utf8(folder).empty(),
              "the temporary folder exists", kestrune::path_to_utf8(folder));

        const auto work = folder / kestrune::path_from_utf8("kestrune-check-é");
        std::filesystem::create_directories(work);
        const auto first = kestrune::create_unique_file(work, "Ünï-", ".wav");
        const auto second = kestrune::create_unique_file(work, "Ünï-", ".wav");
        const std::string first_name = kestrune::path_to_utf8(first.filename());
        // Sizes are in UTF-8 bytes: the prefix takes 6 (two letters of 2 bytes, two characters of
        // 1), then come 10 generated bytes and 4 for ".wav", 20 in all.
        check(first != second && std::filesystem::file_size(first) == 0 && std::filesystem::file_size(second) == 0 &&
                  first_name.rfind("Ünï-", 0) == 0 && first_name.size() == std::string("Ünï-").size() + 10 + 4 &&
                  first.parent_path() == work,
              "unique files are created empty, with prefix and suffix", first_name);

        { std::ofstream(first, std::ios::binary) << "new"; }
        { std::ofstream(second, std::ios::binary) << "old"; }
        // Both streams above are closed at the end of their statements, before the replacement;
        // Windows can refuse to replace a file that is still open.
        kestrune::replace_file(first, second);
        check(!std::filesystem::exists(first) && read_whole(second) == "new", "replace_file replaces the target");

        const auto listed_folder = work / L"listing";
        std::filesystem::create_directories(listed_folder);
        // Only the first three names should be listed: "c.wave" merely begins with the suffix, and
        // ".partial.wav" has it but starts with a dot.
        for (const char* name : {"a.wav", "B.WAV", "Ça.Wav", "c.wave", ".partial.wav", "d.flac"}) {
            std::ofstream(listed_folder / kestrune::path_from_utf8(name)) << "x";
        }
        std::vector<std::string> listed;
        for (const auto& entry : kestrune::list_folder_matching(listed_folder, ".wav")) {
            // An entry that isn't directly in the listed folder becomes "?", which makes the
            // comparison fail.
            listed.push_back(entry.parent_path() == listed_folder ? kestrune::path_to_utf8(entry.filename()) : "?");
        }
        // Sorting makes the check independent of the listing's order. It goes by bytes, so "B"
        // comes before "a", and "Ç", whose first byte is above ASCII, comes last.
        std::sort(listed.begin(), listed.end());
        check(listed == std::vector<std::string>{"B.WAV", "a.wav", "Ça.Wav"},
              "a folder listing matches the suffix in any letter case", shown(listed));

        {
            kestrune::ScopedFile scoped = kestrune::create_staging_file(second);
            check(scoped.path().parent_path() == work && std::filesystem::exists(scoped.path()) &&
                      kestrune::path_to_utf8(scoped.path().extension()) == ".wav",
                  "a staging file is made beside its target", kestrune::path_to_utf8(scoped.path()));
            // Copied before remove(), so the check doesn't depend on what path() returns
            // afterwards.
            const auto staged = scoped.path();
            scoped.remove();
            check(!std::filesystem::exists(staged), "a scoped file is removed");
        }
        std::filesystem::remove_all(work);
    } catch (const std::exception& error) {
        check(false, "file operations", error.what());
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    kestrune::prepare_console();
    const auto arguments = kestrune::utf8_arguments(argc, argv);
    // The program's own name counts as the first of the three. Status 2 sets wrong usage apart
    // from failed checks.
    if (arguments.size() != 3) {
        kestrune::print_line("usage: process_round_trip CHILD_PATH CHILD_NAME");
        return 2;
    }
    check(arguments[1].find("é") != std::string::npos, "wide command-line arguments arrive as UTF-8", arguments[1]);
    // Started first and waited for last, as it takes half a minute: a program that closes both
    // streams but stays alive is ended after 30 seconds, though it may stay silent far longer.
    std::optional<kestrune::RunningProcess> closed_streams;
    const std::string closed_streams_name = "a program that closed its streams and stays alive is ended";
    try {
        // If the start fails, the optional stays empty and the wait at the end is skipped, so the
        // check is reported once.
        closed_streams.emplace(std::vector<std::string>{arguments[1], "close-streams", "300"});
    } catch (const std::exception& error) {
        check(false, closed_streams_name, error.what());
    }
    check_argument_round_trip(arguments[1]);
    check_process_behaviour(arguments[1], arguments[2]);
    check_failures(arguments[1]);
    check_helpers_left_behind(arguments[1]);
    check_paths_and_files();
    if (closed_streams) {
        try {
            // Here the exception is the expected result; a normal return means that the child
            // lived out its 300 seconds.
            closed_streams->wait();
            check(false, closed_streams_name, "it ran to its end");
        } catch (const kestrune::ProgramStalled& error) {
            // Passing the silence limit throws the same type, so the message has to show which of
            // the two ended the program.
            check(std::string(error.what()).find("stopped responding") != std::string::npos, closed_streams_name,
                  error.what());
        } catch (const std::exception& error) {
            check(false, closed_streams_name, error.what());
        }
    }
    kestrune::flush_console();
    return failures == 0 ? 0 : 1;
}
