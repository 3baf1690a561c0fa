// Windows half of the operating-system layer.
//
// Text inside the program is UTF-8; everything that crosses into Windows goes through the wide
// (UTF-16) functions. Conversions use WTF-8 for unpaired surrogates, so that every file name
// Windows can hand us survives the round trip path -> UTF-8 -> path unchanged.
#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>

namespace kestrune {

// ---- UTF-8 and UTF-16 -------------------------------------------------------------------------

namespace {

constexpr wchar_t replacement_character = 0xFFFD;

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, unsigned long code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::string wide_to_utf8(const wchar_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t k = 0; k < length; ++k) {
        const unsigned unit = static_cast<unsigned>(text[k]) & 0xFFFF;
        if (is_high_surrogate(unit) && k + 1 < length && is_low_surrogate(static_cast<unsigned>(text[k + 1]) & 0xFFFF)) {
            const unsigned low = static_cast<unsigned>(text[++k]) & 0xFFFF;
            append_utf8(out, 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) + (low - 0xDC00));
        } else {
            append_utf8(out, unit);  // an unpaired surrogate is kept as its three-byte form
        }
    }
    return out;
}

std::string wide_to_utf8(const std::wstring& text) { return wide_to_utf8(text.data(), text.size()); }

// Length of the UTF-8 sequence that `lead` starts, 0 when it can't start one.
int utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes one sequence at text[k]; returns its length, or 0 when the bytes there are invalid.
// `complete` is false when the bytes are a valid but unfinished start of a sequence.
std::size_t decode_utf8(const unsigned char* text, std::size_t length, std::size_t k, unsigned long& code_point,
                        bool& complete) {
    complete = true;
    const unsigned char lead = text[k];
    const int size = utf8_sequence_length(lead);
    if (size == 0) return 0;
    if (size == 1) {
        code_point = lead;
        return 1;
    }
    unsigned long value = lead & (0xFF >> (size + 1));
    for (int n = 1; n < size; ++n) {
        if (k + n >= length) {
            complete = false;
            return 0;
        }
        const unsigned char next = text[k + n];
        if ((next & 0xC0) != 0x80) return 0;
        // Overlong forms and values past U+10FFFF are refused at the second byte.
        if (n == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F))) {
            return 0;
        }
        value = (value << 6) | (next & 0x3F);
    }
    code_point = value;
    return static_cast<std::size_t>(size);
}

void append_utf16(std::wstring& out, unsigned long code_point) {
    if (code_point >= 0x10000) {
        code_point -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (code_point >> 10));
        out += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
    } else {
        out += static_cast<wchar_t>(code_point);
    }
}

// Converts UTF-8 (with WTF-8 surrogates) to UTF-16. Bytes that form no valid sequence become
// U+FFFD each. With `rest` given, an unfinished sequence at the very end is left out and its
// byte count stored there instead.
std::wstring utf8_to_wide(const char* text, std::size_t length, std::size_t* rest = nullptr) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::wstring out;
    out.reserve(length);
    if (rest != nullptr) *rest = 0;
    std::size_t k = 0;
    while (k < length) {
        unsigned long code_point = 0;
        bool complete = true;
        const std::size_t size = decode_utf8(bytes, length, k, code_point, complete);
        if (size == 0) {
            if (!complete && rest != nullptr) {
                *rest = length - k;
                break;
            }
            out += replacement_character;
            ++k;
            continue;
        }
        append_utf16(out, code_point);
        k += size;
    }
    return out;
}

std::wstring utf8_to_wide(const std::string& text) { return utf8_to_wide(text.data(), text.size()); }

// The system's text for an error code, as one line of UTF-8: the system ends its texts with a
// line break (and breaks some inside), which would show as "\x0d" in a console line.
std::string system_error_text(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string raw;
    if (length > 0 && buffer != nullptr) raw = wide_to_utf8(buffer, length);
    if (buffer != nullptr) LocalFree(buffer);
    // Every run of line breaks, tabs and spaces becomes one space.
    std::string text;
    for (const char c : raw) {
        const bool blank = c == '\r' || c == '\n' || c == '\t' || c == ' ';
        if (!blank) {
            text += c;
        } else if (!text.empty() && text.back() != ' ') {
            text += ' ';
        }
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(error);
    return text;
}

// A handle that closes itself.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return handle_; }
    HANDLE* out() {
        close();
        return &handle_;
    }
    explicit operator bool() const { return handle_ != nullptr; }
    void close() {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace

// ---- Text and paths ---------------------------------------------------------------------------

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int k = 0; k < argc; ++k) arguments.push_back(wide_to_utf8(argv[k], std::wcslen(argv[k])));
    return arguments;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // The narrow argument vector is in the ANSI code page and may have lost characters; the
    // wide command line has them all.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr && count == argc) {
        std::vector<std::string> arguments = utf8_arguments(count, wide);
        LocalFree(wide);
        return arguments;
    }
    if (wide != nullptr) LocalFree(wide);
    std::vector<std::string> arguments;
    for (int k = 0; k < argc; ++k) {
        const int length = MultiByteToWideChar(CP_ACP, 0, argv[k], -1, nullptr, 0);
        std::wstring text(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
        if (length > 0) MultiByteToWideChar(CP_ACP, 0, argv[k], -1, text.data(), length);
        text.resize(std::wcslen(text.c_str()));
        arguments.push_back(wide_to_utf8(text));
    }
    return arguments;
}

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(utf8_to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return wide_to_utf8(path.native()); }

// ---- Console ----------------------------------------------------------------------------------

namespace {

// Stream buffer for a standard stream that is a console: the UTF-8 bytes are turned into
// UTF-16 and written with WriteConsoleW, which shows every character whatever the console's
// code page and font settings. A sequence split across two writes is held back until it is whole.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int_type overflow(int_type ch) override {
        if (sync() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    int sync() override {
        const std::size_t length = static_cast<std::size_t>(pptr() - pbase());
        if (length == 0) return 0;
        std::size_t rest = 0;
        const std::wstring text = utf8_to_wide(pbase(), length, &rest);
        // Keep the unfinished tail (at most three bytes) at the start of the buffer.
        std::memmove(buffer_, pbase() + (length - rest), rest);
        setp(buffer_, buffer_ + sizeof buffer_);
        pbump(static_cast<int>(rest));
        std::size_t written_total = 0;
        while (written_total < text.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written_total, 8192));
            DWORD written = 0;
            if (!WriteConsoleW(console_, text.data() + written_total, chunk, &written, nullptr) || written == 0) {
                return -1;
            }
            written_total += written;
        }
        return 0;
    }

private:
    HANDLE console_;
    char buffer_[4096];
};

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

std::atomic<UINT> original_output_code_page{0};

void restore_console_code_page() {
    const UINT code_page = original_output_code_page.exchange(0);
    if (code_page != 0) SetConsoleOutputCP(code_page);
}

}  // namespace

void prepare_console() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;

    // Bytes that reach the console some other way (C stdio, a program sharing the console) are
    // read as UTF-8 too. The console's own setting is put back when the program ends.
    const UINT code_page = GetConsoleOutputCP();
    if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        original_output_code_page = code_page;
        std::atexit(restore_console_code_page);
    }

    // Streams that go to the console are written as UTF-16; redirected streams stay byte
    // streams and carry UTF-8 unchanged. The buffers live until the very end of the program.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (is_console(output)) {
        std::cout.flush();
        std::cout.rdbuf(new ConsoleBuffer(output));
        std::cout.setf(std::ios::unitbuf);
    }
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (is_console(error)) {
        std::cerr.flush();
        std::cerr.rdbuf(new ConsoleBuffer(error));
        std::cerr.setf(std::ios::unitbuf);
    }
}

bool standard_output_is_terminal() { return is_console(GetStdHandle(STD_OUTPUT_HANDLE)); }

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return 80;
}

void flush_console() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// ---- Interruption state shared with the process runner ---------------------------------------

namespace {

// Set once by the console control handler; nothing new is started or created afterwards.
std::atomic<bool> interrupted{false};

// The programs running now, so that the control handler can end them before it removes the
// files they may hold open.
std::mutex child_mutex;
HANDLE running_children[160] = {};  // two or three programs at a time for each of up to 64 jobs

// Thrown where a job would start something new after the interruption began: the job unwinds,
// so that the files it holds open are closed and removed by their owners before the handler
// ends the process (Windows removes no file that is open).
[[noreturn]] void stop_for_the_interruption() { throw Interrupted("interrupted"); }

// Milliseconds in which the machine was running: unlike the tick count, this clock stands still
// while the computer sleeps or hibernates, so a child is never taken to hang for the time in
// which it could not run.
ULONGLONG running_milliseconds() {
    ULONGLONG hundred_nanoseconds = 0;
    QueryUnbiasedInterruptTime(&hundred_nanoseconds);  // fails only for a null pointer
    return hundred_nanoseconds / 10000;
}

}  // namespace

// ---- External programs ------------------------------------------------------------------------

namespace {

// Appends one argument quoted so that the C runtime's parser (CommandLineToArgvW rules) gives
// it back unchanged: backslashes are literal except before a quote, where they are doubled.
void append_quoted(std::wstring& command_line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command_line += argument;
        return;
    }
    command_line += L'"';
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            command_line.append(backslashes * 2, L'\\');  // the closing quote follows
            break;
        }
        if (*it == L'"') {
            command_line.append(backslashes * 2 + 1, L'\\');
        } else {
            command_line.append(backslashes, L'\\');
        }
        command_line += *it;
    }
    command_line += L'"';
}

std::wstring build_command_line(const std::vector<std::string>& arguments) {
    std::wstring command_line;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        const std::wstring argument = utf8_to_wide(arguments[k]);
        if (k == 0) {
            // The program name is parsed by other rules: quotes delimit it, backslashes are
            // always literal, and a quote can't be part of it.
            if (argument.empty() || argument.find(L'"') != std::wstring::npos) {
                throw std::invalid_argument("run_process: invalid program name: " + arguments[k]);
            }
            if (argument.find_first_of(L" \t") != std::wstring::npos) {
                command_line += L'"' + argument + L'"';
            } else {
                command_line += argument;
            }
        } else {
            command_line += L' ';
            append_quoted(command_line, argument);
        }
    }
    return command_line;
}

// One output stream of a child, read from our end of its pipe.
struct OutputPipe {
    Handle read_end;
    DWORD error = 0;               // why reading failed, 0 when it didn't
    std::exception_ptr failure;    // what the sink threw; the rest of the output is drained unread
    bool open() const { return static_cast<bool>(read_end); }
};

// Reads what is waiting in the pipe now, at most one buffer, into `sink`, and never blocks: a
// helper that inherited the pipe from the child may hold it open long after the child's end.
// Returns the bytes read; at the pipe's end (or on a read error) the pipe is closed. An exception
// from the sink (or from memory running out) is kept for the waiting thread, and later output
// is read and dropped, so that the child is never blocked on a full pipe.
std::size_t read_waiting(OutputPipe& pipe, const OutputSink& sink, char* buffer, DWORD size) {
    if (!pipe.open()) return 0;
    DWORD available = 0;
    DWORD count = 0;
    if (!PeekNamedPipe(pipe.read_end.get(), nullptr, 0, nullptr, &available, nullptr) ||
        (available > 0 && !ReadFile(pipe.read_end.get(), buffer, std::min(available, size), &count, nullptr))) {
        const DWORD code = GetLastError();
        if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) pipe.error = code;
        pipe.read_end.close();
        return 0;
    }
    if (count > 0 && !pipe.failure) {
        try {
            sink(std::string_view(buffer, count));
        } catch (...) {
            pipe.failure = std::current_exception();
        }
    }
    return count;
}

void create_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 1 << 20)) {
        throw std::runtime_error("cannot create a pipe: " + system_error_text(GetLastError()));
    }
    // Only the child's end is inherited.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The folder that holds kestrune.exe.
std::wstring own_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path(buffer).parent_path().native();
}

// The file a program name stands for. A name with a folder is taken as it is; a bare name is
// looked up in kestrune.exe's own folder (where the release puts ffmpeg.exe), then in the
// folders of PATH, and never in the current folder, which may be any folder of dropped files.
// ".exe" is added to a name without an extension.
std::wstring find_program(const std::string& name) {
    const std::wstring wide = utf8_to_wide(name);
    const bool has_extension = std::filesystem::path(wide).has_extension();
    const auto candidate_in = [&](const std::wstring& folder) -> std::wstring {
        std::wstring path = folder;
        if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
        path += wide;
        if (is_file(path)) return path;
        if (!has_extension && is_file(path + L".exe")) return path + L".exe";
        return {};
    };
    if (wide.find_first_of(L"\\/:") != std::wstring::npos) {
        std::wstring found = candidate_in(L"");
        if (!found.empty()) return found;
        throw ProgramNotFound(name + ": program not found");
    }
    std::vector<std::wstring> folders{own_folder()};
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size > 0) {
        std::wstring path(size, L'\0');
        path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t end = std::min(path.find(L';', start), path.size());
            std::wstring folder = path.substr(start, end - start);
            if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
            // Only absolute folders: an empty entry, ".", ".\\", "bin" or "\\tools" would be
            // found from the current folder (or drive), which is the folder of the dropped files.
            if (std::filesystem::path(folder).is_absolute()) folders.push_back(folder);
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        std::wstring found = candidate_in(folder);
        if (!found.empty()) return found;
    }
    throw ProgramNotFound(name + ": program not found on PATH");
}

// A list of the handles a child may inherit, so that it gets only its three standard handles.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialized_ = true;
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            list_ = list;
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
    // nullptr when the system refused the list; the child then inherits all inheritable handles.
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

// After both streams are closed, how long the child may take to exit.
constexpr ULONGLONG longest_exit = 30'000;
// Once the child has ended, how long what a helper goes on writing into its streams is read.
constexpr ULONGLONG reading_after_end = 1'000;

enum class DrainEnd { finished, stalled, abandoned };

// Everything of one run; the drain thread works on it until the child has ended.
struct RunningProcess::Run {
    std::string program;
    Handle process;
    OutputPipe out;
    OutputPipe err;
    Handle wake;  // set when the owner gives the run up
    OutputSink standard_error_sink;
    std::chrono::milliseconds silence_limit{};
    std::size_t kept_output_bytes = default_kept_output_bytes;
    ProcessResult result;
    std::exception_ptr failure;
    std::thread drainer;
    bool stalled = false;
    bool registered = false;
    bool ended = false;  // the program is known to have ended

    ~Run() {
        if (drainer.joinable()) {
            SetEvent(wake.get());
            drainer.join();
        }
        end_program();
        unregister();
    }
    void end_program() {
        if (process && !ended) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
        }
        ended = true;
    }
    int open_streams() const { return (out.open() ? 1 : 0) + (err.open() ? 1 : 0); }
    void unregister() {
        if (!registered) return;
        std::lock_guard<std::mutex> lock(child_mutex);
        const auto at = std::find(std::begin(running_children), std::end(running_children), process.get());
        if (at != std::end(running_children)) *at = nullptr;
        registered = false;
    }

    // Reads both pipes until the child has ended, so neither can fill up and stall it, and takes
    // what it wrote before its end. Stops early when the child wrote nothing for the silence
    // limit (counted in running time only), when it closed both streams and didn't exit within
    // min(limit, 30 s), or when the owner gives the run up. A helper that inherited the child's
    // streams doesn't hold the run up: once the child has ended, only what is already in the
    // pipes is read, for a second at most.
    DrainEnd drain() {
        char buffer[65536];
        const auto capture_out = [this](std::string_view piece) {
            append_last_bytes(result.standard_output, piece, kept_output_bytes);
        };
        const auto capture_err = [this](std::string_view piece) {
            append_last_bytes(result.standard_error, piece, kept_output_bytes);
        };
        const OutputSink out_sink = capture_out;
        const OutputSink err_sink = standard_error_sink ? standard_error_sink : OutputSink(capture_err);
        const auto silence = static_cast<ULONGLONG>(silence_limit.count());
        const ULONGLONG exit_limit = std::min(silence, longest_exit);
        ULONGLONG last_output = running_milliseconds();
        ULONGLONG read_until = 0;
        bool child_ended = false;
        for (;;) {
            // Looked at before the pipes are read: what it wrote before its end is in them then.
            if (!child_ended && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
                child_ended = true;
                read_until = GetTickCount64() + reading_after_end;
            }
            const int open_before = open_streams();
            const std::size_t from_out = read_waiting(out, out_sink, buffer, sizeof buffer);
            const std::size_t from_err = read_waiting(err, err_sink, buffer, sizeof buffer);
            const std::size_t read = from_out + from_err;
            const int open_now = open_streams();
            if (read > 0 || open_now < open_before) last_output = running_milliseconds();
            if (child_ended) {
                // A helper that goes on writing into inherited streams is not waited for.
                if (read == 0 || GetTickCount64() >= read_until) return DrainEnd::finished;
                continue;
            }
            const ULONGLONG now = running_milliseconds();
            const ULONGLONG limit = open_now > 0 ? silence : exit_limit;
            const ULONGLONG quiet = now > last_output ? now - last_output : 0;
            if (quiet >= limit) return DrainEnd::stalled;
            // Anonymous pipes can't be waited for: while one is open they are looked at every
            // few milliseconds (ffmpeg writes its report in thousands of small pieces, and
            // collecting them for a moment spares a wake-up for each one); a full buffer is
            // followed at once. Without an open stream, the child's end is all to wait for.
            DWORD pause = read > 0 ? 10 : 20;
            if (from_out == sizeof buffer || from_err == sizeof buffer) pause = 0;
            if (open_now == 0) pause = static_cast<DWORD>(std::min<ULONGLONG>(limit - quiet, 1000));
            const HANDLE events[] = {process.get(), wake.get()};
            if (WaitForMultipleObjects(2, events, FALSE, pause) == WAIT_OBJECT_0 + 1) return DrainEnd::abandoned;
        }
    }

    void drain_and_wait() noexcept {
        try {
            const DrainEnd end = drain();
            if (end != DrainEnd::finished) {
                end_program();
                stalled = end == DrainEnd::stalled;
            }
            ended = true;
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

RunningProcess::RunningProcess(const std::vector<std::string>& arguments, OutputSink standard_error_sink,
                               std::chrono::milliseconds silence_limit, std::size_t kept_output_bytes)
    : run_(std::make_unique<Run>()) {
    if (arguments.empty()) throw std::invalid_argument("run_process needs a program name");
    if (interrupted.load()) stop_for_the_interruption();
    const std::wstring program = find_program(arguments[0]);
    run_->program = arguments[0];
    run_->standard_error_sink = std::move(standard_error_sink);
    run_->silence_limit = silence_limit;
    run_->kept_output_bytes = kept_output_bytes;

    std::wstring command_line = build_command_line(arguments);
    if (command_line.size() >= 32767) throw std::runtime_error(arguments[0] + ": command line too long");

    *run_->wake.out() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!run_->wake) throw std::runtime_error("cannot create an event: " + system_error_text(GetLastError()));
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_input) throw std::runtime_error("cannot open the null device: " + system_error_text(GetLastError()));
    Handle out_write, err_write;
    create_pipe(run_->out.read_end, out_write);
    create_pipe(run_->err.read_end, err_write);

    InheritedHandles inherited({null_input.get(), out_write.get(), err_write.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = inherited.list();
    DWORD flags = 0;
    if (startup.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    else startup.StartupInfo.cb = sizeof(STARTUPINFOW);

    // The program is named by its full path, so Windows's own search (which would try the
    // current folder too) plays no part.
    PROCESS_INFORMATION process{};
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(child_mutex);
        stopping = interrupted.load();
        if (!stopping) {
            const auto free_slot = std::find(std::begin(running_children), std::end(running_children), nullptr);
            if (free_slot == std::end(running_children)) throw std::runtime_error("too many programs running at once");
            if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                &startup.StartupInfo, &process)) {
                const DWORD error = GetLastError();
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
                    throw ProgramNotFound(arguments[0] + ": program not found on PATH");
                }
                throw std::runtime_error(arguments[0] + ": cannot start program: " + system_error_text(error));
            }
            *free_slot = process.hProcess;
            *run_->process.out() = process.hProcess;
            run_->registered = true;
        }
    }
    if (stopping) stop_for_the_interruption();
    CloseHandle(process.hThread);
    // The child has its copies; ours must go, or the pipes would never report their end.
    null_input.close();
    out_write.close();
    err_write.close();

    // If the thread can't start, ~Run ends the program.
    run_->drainer = std::thread([run = run_.get()] { run->drain_and_wait(); });
}

RunningProcess::~RunningProcess() = default;

ProcessResult RunningProcess::wait() {
    Run& run = *run_;
    if (!run.drainer.joinable()) throw std::logic_error("a run is waited for once");
    run.drainer.join();
    run.unregister();
    if (run.failure) std::rethrow_exception(run.failure);
    if (run.stalled) throw ProgramStalled(run.program + " stopped responding");
    // Ended by the interruption: unwind, so the files this run was working on are closed and
    // removed by their owners.
    if (interrupted.load()) stop_for_the_interruption();
    // What the sink threw on the drain thread comes out here, on the thread that waits.
    if (run.out.failure) std::rethrow_exception(run.out.failure);
    if (run.err.failure) std::rethrow_exception(run.err.failure);

    DWORD exit_code = 0;
    if (!GetExitCodeProcess(run.process.get(), &exit_code)) {
        throw std::runtime_error("cannot read the exit status: " + system_error_text(GetLastError()));
    }
    if (run.out.error != 0 || run.err.error != 0) {
        throw std::runtime_error("cannot read program output: " +
                                 system_error_text(run.out.error != 0 ? run.out.error : run.err.error));
    }
    // Exit codes are 32-bit; a crash shows as its (negative) NTSTATUS value.
    run.result.exit_status = static_cast<int>(exit_code);
    return std::move(run.result);
}

ProcessResult run_process(const std::vector<std::string>& arguments, const OutputSink& standard_error_sink,
                          std::chrono::milliseconds silence_limit, std::size_t kept_output_bytes) {
    return RunningProcess(arguments, standard_error_sink, silence_limit, kept_output_bytes).wait();
}

// ---- Files ------------------------------------------------------------------------------------

std::filesystem::path temporary_folder() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length > buffer.size()) {
        buffer.assign(length, L'\0');
        length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (length == 0 || length > buffer.size()) {
        throw std::runtime_error("cannot find the temporary folder: " + system_error_text(GetLastError()));
    }
    buffer.resize(length);
    // "C:\Users\x\AppData\Local\Temp\" -> without the trailing separator (a root keeps it).
    if (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
    return std::filesystem::path(buffer);
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return static_cast<std::uint64_t>(available.QuadPart);
}

std::filesystem::path create_unique_file(const std::filesystem::path& folder, const std::string& prefix,
                                         const std::string& suffix, FileAccess) {
    // New files take their folder's permissions: the temporary folder is the user's own
    // (%LOCALAPPDATA%\Temp), an output folder keeps the rights the user gave it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = random_file_name(prefix, suffix);
        const std::filesystem::path candidate = folder / path_from_utf8(name);
        const HANDLE file = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return candidate;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("cannot create a file in " + path_to_utf8(folder) + ": " + system_error_text(error));
        }
    }
    throw std::runtime_error("cannot find a free file name in " + path_to_utf8(folder));
}

std::vector<FolderEntry> list_folder(const std::filesystem::path& folder) {
    // FindFirstFileExW takes paths past 260 characters in a long-path-aware program, where the
    // C runtime's directory functions don't.
    const std::filesystem::path pattern = folder / L"*";
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    std::vector<FolderEntry> entries;
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return entries;
        throw FolderUnreadable(system_error_text(error));
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = found.dwFileAttributes;
        const bool regular = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
        const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        entries.push_back({wide_to_utf8(name), regular, folder});
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) throw FolderUnreadable(system_error_text(error));
    return entries;
}

std::optional<std::string> path_too_long(const std::filesystem::path& path) {
    // The longest path a long-path-aware program can hand to Windows, in UTF-16 units.
    constexpr std::size_t longest = 32767;
    if (path.native().size() <= longest) return std::nullopt;
    return "its path of " + std::to_string(path.native().size()) + " characters is longer than the " +
           std::to_string(longest) + " that the system takes";
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    // No access rights are asked for: looking at a file needs none, and folders open too.
    Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
    Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    return FileVersion{{information.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow},
                       (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow,
                       static_cast<std::int64_t>((static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 information.ftLastWriteTime.dwLowDateTime)};
}

void copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Access to a Windows file is set by its folder's inherited access list, which the staging
    // file beside the output already has; of the source's own attributes only "read-only"
    // speaks for access, and it is not copied: a read-only output could not be replaced by the
    // next run. Both files must still be there to look at.
    if (!file_identity(from)) throw std::runtime_error("cannot read the permissions of " + path_to_utf8(from));
    if (!file_identity(to)) throw std::runtime_error("cannot set the permissions of " + path_to_utf8(to));
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The data first, then the name: after a crash the output is either the old file or the
    // complete new one.
    flush_file_and_folder(from);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw std::runtime_error("cannot move " + path_to_utf8(from) + " to " + path_to_utf8(to) + ": " +
                                 system_error_text(GetLastError()));
    }
}

std::optional<std::uint64_t> file_link_count(const std::filesystem::path& path) {
    Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file || !GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    return information.nNumberOfLinks;
}

// Windows has no call that queues a file's writing without waiting for it (FlushFileBuffers
// waits): the flush before publishing does it all.
void start_writing_to_disk(const std::filesystem::path& file) noexcept { (void)file; }

void flush_file_and_folder(const std::filesystem::path& file) {
    Handle handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle || !FlushFileBuffers(handle.get())) {
        throw std::runtime_error("cannot write " + path_to_utf8(file) + " to disk: " + system_error_text(GetLastError()));
    }
}

void replace_keeping_identity(const std::filesystem::path& replacement, const std::filesystem::path& target) {
    // ReplaceFileW gives the replacement the target's access list, creation time, compression,
    // encryption and alternate streams, and swaps the names so that the target's name shows one
    // file or the other; the attributes that mark a file (hidden, system, archive, not indexed)
    // are given here first.
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        const DWORD staged = GetFileAttributesW(replacement.c_str());
        const DWORD wanted = staged == INVALID_FILE_ATTRIBUTES ? 0 : (staged & ~kept & ~FILE_ATTRIBUTE_NORMAL) | (attributes & kept);
        // FILE_ATTRIBUTE_NORMAL stands alone: it is "no attribute".
        if (staged == INVALID_FILE_ATTRIBUTES ||
            !SetFileAttributesW(replacement.c_str(), wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL)) {
            throw std::runtime_error("cannot give " + path_to_utf8(replacement) + " the attributes of " +
                                     path_to_utf8(target) + ": " + system_error_text(GetLastError()));
        }
    }
    if (!ReplaceFileW(target.c_str(), replacement.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        throw std::runtime_error("cannot replace " + path_to_utf8(target) + " with " + path_to_utf8(replacement) + ": " +
                                 system_error_text(GetLastError()));
    }
}

WritableFile open_new_or_regular_for_writing(const std::filesystem::path& path, bool keep_content) {
    // OPEN_ALWAYS, not CREATE_ALWAYS: an existing file is looked at before any of it is emptied.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself, never its target.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            throw std::runtime_error("it is a folder");
        }
        throw std::runtime_error(system_error_text(error));
    }
    WritableFile file(reinterpret_cast<std::intptr_t>(handle));
    // A device ("NUL", "CON") or a pipe is no file on a disk.
    if (GetFileType(handle) != FILE_TYPE_DISK) throw std::runtime_error("it is not a regular file");
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) throw std::runtime_error(system_error_text(GetLastError()));
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw std::runtime_error("it is a symbolic link, which is not followed");
    }
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        throw std::runtime_error("it is not a regular file");
    }
    if (information.nNumberOfLinks > 1) {
        throw std::runtime_error("the file has another name (a hard link), whose content it would overwrite");
    }
    LARGE_INTEGER start{};
    const bool placed = keep_content ? SetFilePointerEx(handle, start, nullptr, FILE_END)
                                     : SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
    if (!placed) throw std::runtime_error(system_error_text(GetLastError()));
    return file;
}

void WritableFile::write(std::string_view bytes) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0) {
            throw std::runtime_error(system_error_text(GetLastError()));
        }
        bytes.remove_prefix(written);
    }
}

void WritableFile::truncate(std::uint64_t size) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER length{};
    length.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file, length, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        throw std::runtime_error(system_error_text(GetLastError()));
    }
}

void WritableFile::close() noexcept {
    if (handle_ != no_handle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = no_handle;
}

ReadableFile open_regular_for_reading(const std::filesystem::path& path) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error(system_error_text(GetLastError()));
    ReadableFile file(reinterpret_cast<std::intptr_t>(handle));
    if (GetFileType(handle) != FILE_TYPE_DISK) throw std::runtime_error("it is not a regular file");
    return file;
}

std::size_t ReadableFile::read(char* data, std::size_t size) {
    DWORD got = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, piece, &got, nullptr)) {
        throw std::runtime_error(system_error_text(GetLastError()));
    }
    return got;
}

void ReadableFile::close() noexcept {
    if (handle_ != no_handle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = no_handle;
}

// ---- Interruption: a fixed table of the files to remove, under one lock -----------------------

namespace {

constexpr int cleanup_slots = 256;  // three files at a time for each of up to 64 jobs
constexpr std::size_t cleanup_path_size = 4096;  // wide characters, terminator included

struct CleanupSlot {
    bool used = false;
    wchar_t path[cleanup_path_size];
};

// Every slot is written and read with the lock held, so the control handler's thread never
// removes a path that a job is writing into a slot, nor one of a slot freed meanwhile.
struct CleanupTable {
    std::mutex mutex;
    CleanupSlot slots[cleanup_slots];
};

CleanupTable interrupt_cleanup_table;

constexpr DWORD control_c_exit_status = 0xC000013A;  // what Windows reports for a Ctrl+C end

// Removes the registered files that are left and ends the process as a Ctrl+C ends it,
// without running exit handlers on threads that may still be at work.
[[noreturn]] void end_interrupted_run() {
    // Held to the end: no job registers or frees a file while the process ends.
    interrupt_cleanup_table.mutex.lock();
    for (auto& slot : interrupt_cleanup_table.slots) {
        if (slot.used) DeleteFileW(slot.path);
    }
    restore_console_code_page();
    TerminateProcess(GetCurrentProcess(), control_c_exit_status);
    for (;;) Sleep(INFINITE);  // TerminateProcess does not return for the current process
}

// Run as the program's own end begins: after an interruption, the batch has stopped, its
// files are closed and its last lines are out, so the run ends here, as an interrupted one.
void end_after_interruption() {
    if (interrupted.load()) end_interrupted_run();
}

// Runs on a thread of its own that Windows starts for the event, while the main thread goes on.
BOOL WINAPI remove_registered_files_and_exit(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    interrupted.store(true);
    {
        // A running program (which got the event too) may hold our files open: end it first.
        std::lock_guard<std::mutex> lock(child_mutex);
        for (HANDLE child : running_children) {
            if (child != nullptr) TerminateProcess(child, control_c_exit_status);
        }
        for (HANDLE child : running_children) {
            if (child != nullptr) WaitForSingleObject(child, 2000);
        }
    }
    // Files this process holds open (libsndfile and TagLib share no delete access) can't be
    // deleted from here. The work stops at its next step once `interrupted` is set (a job that
    // would start something new unwinds instead), and its own clean-up closes and removes them;
    // the main thread then prints the batch's last lines and, at its end, ends the process (see
    // end_after_interruption). Give it a little time for that, then delete what is left and end
    // here. A closing console gives us about five seconds in all.
    Sleep(2500);
    end_interrupted_run();
}

}  // namespace

void install_interrupt_cleanup() {
    std::atexit(end_after_interruption);
    SetConsoleCtrlHandler(remove_registered_files_and_exit, TRUE);
}

bool interruption_requested() { return interrupted.load(); }

// After an interruption the batch has stopped and its last lines are out: the run ends here as
// an interrupted one, what is left of the registered files removed.
void end_if_interrupted() {
    if (interrupted.load()) end_interrupted_run();
}

void mark_waiting_for_enter(bool) {}

int register_interrupt_cleanup(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    if (text.size() >= cleanup_path_size) return -1;
    {
        const std::lock_guard<std::mutex> lock(interrupt_cleanup_table.mutex);
        // Listed before the interruption is seen, a file is in the table when the handler sweeps it
        // (it sets `interrupted` first and sweeps with the lock held, later).
        if (!interrupted.load()) {
            for (int k = 0; k < cleanup_slots; ++k) {
                CleanupSlot& slot = interrupt_cleanup_table.slots[k];
                if (slot.used) continue;
                std::wmemcpy(slot.path, text.c_str(), text.size() + 1);
                slot.used = true;
                return k;
            }
            return -1;
        }
    }
    // The handler may have swept the table already: the file goes now, and the job unwinds
    // instead of going on with it.
    DeleteFileW(text.c_str());
    stop_for_the_interruption();
}

void unregister_interrupt_cleanup(int slot) {
    if (slot < 0 || slot >= cleanup_slots) return;
    const std::lock_guard<std::mutex> lock(interrupt_cleanup_table.mutex);
    interrupt_cleanup_table.slots[slot].used = false;
}

}  // namespace kestrune
