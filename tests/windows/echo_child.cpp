// Child program for the process-layer test. The first argument picks what it does:
//   echo ARGS...    writes each further argument as UTF-8, each followed by a zero byte, to stdout
//   flood N         writes N bytes to stdout and N bytes to stderr, interleaved in small pieces
//   stdin           writes the number of bytes it could read from standard input
//   exit N          ends with exit status N
//   silent N        writes nothing for N seconds, then ends
//   helper MODE N   starts a copy of itself that inherits only its standard error and, for N
//                   seconds, holds it ("silent") or writes into it ("chatter"); writes the
//                   helper's process id to stdout and ends at once, leaving the helper running
//   chatter N       writes a line to stderr every 10 ms for N seconds
//   close-streams N closes its stdout and stderr, then stays alive for N seconds
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

std::string utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A count of seconds given as text, in milliseconds.
DWORD as_milliseconds(const wchar_t* text) { return static_cast<DWORD>(std::wcstol(text, nullptr, 10)) * 1000; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"echo") {
        for (int k = 2; k < argc; ++k) {
            const std::string text = utf8(argv[k]);
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\0', stdout);
        }
        return 0;
    }
    if (mode == L"flood" && argc == 3) {
        long remaining = std::wcstol(argv[2], nullptr, 10);
        char piece[1000];
        std::memset(piece, 'o', sizeof piece);
        while (remaining > 0) {
            const std::size_t size = remaining < 1000 ? static_cast<std::size_t>(remaining) : 1000;
            std::fwrite(piece, 1, size, stdout);
            std::fflush(stdout);
            std::fwrite(piece, 1, size, stderr);
            std::fflush(stderr);
            remaining -= static_cast<long>(size);
        }
        return 0;
    }
    if (mode == L"stdin") {
        long total = 0;
        char buffer[4096];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) total += static_cast<long>(count);
        std::printf("%ld", total);
        return 0;
    }
    if (mode == L"exit" && argc == 3) return std::wcstol(argv[2], nullptr, 10);
    if (mode == L"silent" && argc == 3) {
        Sleep(as_milliseconds(argv[2]));
        return 0;
    }
    if (mode == L"helper" && argc == 4) {
        // Only standard error is passed on: stdout is kept from the helper.
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command_line = L"\"" + std::wstring(self) + L"\" " + argv[2] + L" " + argv[3];
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = error;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            return 101;
        }
        std::printf("%lu", static_cast<unsigned long>(process.dwProcessId));
        std::fflush(stdout);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return 0;
    }
    if (mode == L"chatter" && argc == 3) {
        const ULONGLONG end = GetTickCount64() + as_milliseconds(argv[2]);
        while (GetTickCount64() < end) {
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), "still here\n", 11, &written, nullptr);
            Sleep(10);
        }
        return 0;
    }
    if (mode == L"close-streams" && argc == 3) {
        CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
        CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
        Sleep(as_milliseconds(argv[2]));
        return 0;
    }
    return 100;
}
