// Stand-in for ffmpeg.exe in the Windows smoke test.
//
// It answers "-version", and for a true-peak measurement
//   -i FILE -af ebur128=peak=true -f null - [-map 0:a:0 -c:a CODEC -f hash -hash murmur3 -]
// (CODEC: pcm_s16le, pcm_s32le, pcm_f32le or pcm_f64le)
// (FILE may carry ffmpeg's "file:" protocol prefix) it checks that FILE opens (through its wide
// name) and is a WAV or FLAC file, then prints a canned loudness summary on standard error, like
// the real tool's report. Its true peak is -3.4 dBFS for a source and -0.1 dBFS (the default
// target) for an output that the program measures: the scaled file under its hidden staging
// name (".partial-") or the temporary WAV of a FLAC output ("kestrune-"). The program also reads
// the true peak of the real audio itself and compares it with this figure, so the test's sources
// are made with a true peak of -3.40 dBTP. Any other argument list is refused with exit status 1,
// so the arguments the program passes are checked exactly.
//
// When the environment variable FAKE_FFMPEG_HOLD names a text found in FILE, it keeps FILE
// open and sleeps for a minute after creating the file named by FAKE_FFMPEG_MARKER, so that a
// test can interrupt the program while this runs.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <windows.h>

namespace {

std::string utf8(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), length, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

int refuse(int argc, wchar_t** argv) {
    std::fprintf(stderr, "fake ffmpeg: unexpected arguments:");
    for (int k = 1; k < argc; ++k) std::fprintf(stderr, " [%s]", utf8(argv[k]).c_str());
    std::fprintf(stderr, "\n");
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wcscmp(argv[1], L"-version") == 0) {
        std::printf("ffmpeg version 0.0-stand-in\n");
        return 0;
    }
    // A source's measurement adds a second output, the digest of its decoded samples; this
    // stand-in prints none, which leaves the comparison of the two decodings out.
    static const wchar_t* const digest_output[] = {L"-map", L"0:a:0", L"-c:a", nullptr, L"-f",
                                                   L"hash",  L"-hash", L"murmur3", L"-"};
    static const wchar_t* const digest_codecs[] = {L"pcm_s16le", L"pcm_s32le", L"pcm_f32le", L"pcm_f64le"};
    const int digest_count = static_cast<int>(sizeof digest_output / sizeof digest_output[0]);
    bool digest = argc == 8 + digest_count;
    for (int k = 0; digest && k < digest_count; ++k) {
        if (digest_output[k] != nullptr) {
            digest = std::wcscmp(argv[8 + k], digest_output[k]) == 0;
            continue;
        }
        digest = false;
        for (const wchar_t* codec : digest_codecs) digest = digest || std::wcscmp(argv[8 + k], codec) == 0;
    }
    const bool measurement = (argc == 8 || digest) && std::wcscmp(argv[1], L"-i") == 0 &&
                             std::wcscmp(argv[3], L"-af") == 0 && std::wcscmp(argv[4], L"ebur128=peak=true") == 0 &&
                             std::wcscmp(argv[5], L"-f") == 0 && std::wcscmp(argv[6], L"null") == 0 &&
                             std::wcscmp(argv[7], L"-") == 0;
    if (!measurement) return refuse(argc, argv);

    std::wstring input = argv[2];
    if (input.rfind(L"file:", 0) == 0) input.erase(0, 5);
    FILE* file = _wfopen(input.c_str(), L"rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: No such file or directory\n", utf8(input).c_str());
        return 1;
    }
    char magic[4] = {};
    const bool known = std::fread(magic, 1, 4, file) == 4 &&
                       (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "fLaC", 4) == 0);
    if (!known) {
        std::fclose(file);
        std::fprintf(stderr, "%s: Invalid data found when processing input\n", utf8(input).c_str());
        return 1;
    }

    const wchar_t* hold = _wgetenv(L"FAKE_FFMPEG_HOLD");
    if (hold != nullptr && *hold != L'\0' && input.find(hold) != std::wstring::npos) {
        const wchar_t* marker_name = _wgetenv(L"FAKE_FFMPEG_MARKER");
        FILE* marker = marker_name != nullptr ? _wfopen(marker_name, L"wb") : nullptr;
        if (marker != nullptr) std::fclose(marker);
        Sleep(60000);
    }
    std::fclose(file);

    const bool output = input.find(L".partial-") != std::wstring::npos || input.find(L"kestrune-") != std::wstring::npos;
    std::fprintf(stderr,
                 "Input #0, wav, from '%s':\n"
                 "[Parsed_ebur128_0 @ 0000000000000000] Summary:\n"
                 "\n"
                 "  Integrated loudness:\n"
                 "    I:         -20.0 LUFS\n"
                 "    Threshold: -30.0 LUFS\n"
                 "\n"
                 "  Loudness range:\n"
                 "    LRA:         0.0 LU\n"
                 "    Threshold:   0.0 LUFS\n"
                 "    LRA low:     0.0 LUFS\n"
                 "    LRA high:    0.0 LUFS\n"
                 "\n"
                 "  True peak:\n"
                 "    Peak:        %s dBFS\n",
                 utf8(input).c_str(), output ? "-0.1" : "-3.4");
    return 0;
}
