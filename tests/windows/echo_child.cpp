// Child program for the process-layer test. The first argument picks what it does:
//   echo ARGS...    writes each further argument as UTF-8, each followed by a zero byte, to stdout
//   flood N         writes N bytes to stdout and N bytes to stderr, interleaved in small pieces
//   stdin           writes the number of bytes it could read from standard input
//   exit N          ends with exit status N
//   silent N        writes nothing for N seconds, then ends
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
        Sleep(static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10)) * 1000);
        return 0;
    }
    return 100;
}
