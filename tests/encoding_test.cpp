// Sample encodings at their edges, through the binary: companded and 8-bit encodings, samples
// limited at full scale, and sources whose length is unknown.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <gtest/gtest.h>

#include <sndfile.h>

#include "common/text.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using testing::read_bytes;
using testing::Workspace;
namespace fs = std::filesystem;

// The output lies beside its source and keeps the extension, so "s8.flac" gives "s8_TP.flac" and
// "streamed_flac.wav" gives "streamed_flac_TP.wav", whatever container the source really holds.
fs::path output_of(const fs::path& source) {
    return source.parent_path() / (source.stem().string() + "_TP" + source.extension().string());
}

// The line after the first line starting with `prefix`, empty when there is none.
std::string line_after(const std::string& out, const std::string& prefix) {
    const auto lines = testing::lines_of(out);
    // Testing `i + 1` against the size keeps `lines[i + 1]` in range and also holds for no lines
    // at all, where `size() - 1` would wrap. A prefix found on the last line therefore gives the
    // empty result.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) return lines[i + 1];
    }
    return {};
}

// One source and the level to raise or lower it to. `peak` and `codec` shape the generated tone,
// `target_tp` is passed to the program in dB, and `step` sets how far an output sample may lie
// from the computed one.
struct LimitCase {
    const char* file;
    const char* codec;
    double peak;
    double target_tp;
    double step;  // coarsest quantisation step near full scale
    // It is also false for an integer encoding whose target keeps the tone below full scale, as in
    // the 24-bit case at -0.1 dB.
    bool limits;  // samples beyond full scale must be limited (integer encodings only)
    std::vector<std::string> extra{};
};

// GoogleTest finds this through the namespace of `LimitCase`, so it has to stay beside the struct;
// otherwise a failing case is shown as raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.file << " at " << c.target_tp; }

class FullScale : public ::testing::TestWithParam<LimitCase> {};

// Each sample comes out as the source's times the gain, limited to full scale where the
// encoding can't go beyond it, and the number of limited samples is reported.
TEST_P(FullScale, SamplesBeyondFullScaleAreLimitedAndCounted) {
    const LimitCase& c = GetParam();
    Workspace ws;
    const fs::path source = ws.work / c.file;
    testing::make_tone(source, 44100, 1, c.peak, c.codec, 1.0, c.extra);
    // The gain comes from the measured peak of the encoded file, not from `c.peak`, since encoding
    // shifts the level a little. A source at -6.02 dB with a target of 6.0 needs 12.02 dB, a
    // factor of about 3.99.
    const double current_tp = testing::measure_true_peak(source);
    const double factor = std::pow(10.0, (c.target_tp - current_tp) / 20);

    // The target is passed with one decimal while `factor` uses the full value, so a case with a
    // finer target, such as 0.25, would compare against a different gain.
    const auto result = ws.run({"-t", format_fixed(c.target_tp, 1), source.string()});
    ASSERT_TRUE(fs::exists(output_of(source))) << result.out;

    const auto in = testing::decode_samples(source);
    const auto out = testing::decode_samples(output_of(source));
    // The loop below indexes `out` by the length of `in`, so a difference has to end the test
    // here.
    ASSERT_EQ(in.size(), out.size());
    std::size_t beyond = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double scaled = in[i] * factor;
        if (std::abs(scaled) > 1.0) ++beyond;
        // Limiting to 1.0 is right for 16 bits too: the highest value there is 32767/32768, one
        // step below, which the tolerance of one step covers.
        const double expected = c.limits ? std::clamp(scaled, -1.0, 1.0) : scaled;
        // One step, and the few millionths of a dB by which the reference level may differ.
        ASSERT_NEAR(out[i], expected, c.step + 5e-7) << "sample " << i << " of " << c.file;
    }
    // The warning has to be the very next line after the new measurement, and its count has to
    // equal `beyond` exactly.
    const std::string after_measurement = line_after(result.out, "New True Peak: ");
    if (c.limits) {
        // Without a sample beyond full scale, the case would pass without having tested any
        // limiting.
        ASSERT_GT(beyond, 0u) << "the fixture never goes beyond full scale";
        EXPECT_EQ(after_measurement, "Warning: " + std::to_string(beyond) + " samples were limited to full scale")
            << result.out;
    } else {
        EXPECT_EQ(result.out.find("limited to full scale"), std::string::npos) << result.out;
    }
}

// A target of 0.5 dB takes the loudest samples to about 1.06 and 6.0 dB to about 2.0, so both
// slight and heavy limiting occur. The float case reaches about 1.41 and must keep it. 0.035 is a
// little more than 1/32, the companded step near full scale; the factor 1.0001 leaves room for
// rounding in the linear ones.
INSTANTIATE_TEST_SUITE_P(
    Encodings, FullScale,
    ::testing::Values(LimitCase{"mulaw_half.wav", "pcm_mulaw", 0.84, 0.5, 0.035, true},
                      LimitCase{"mulaw_6.wav", "pcm_mulaw", 0.5, 6.0, 0.035, true},
                      LimitCase{"alaw_6.wav", "pcm_alaw", 0.5, 6.0, 0.035, true},
                      LimitCase{"pcm16_over.wav", "pcm_s16le", 0.9, 1.0, 1.0 / 32768 * 1.0001, true},
                      LimitCase{"pcm24_at_target.wav", "pcm_s24le", 0.5, -0.1, 1.0 / 8388608 * 1.0001, false},
                      LimitCase{"float_over.wav", "pcm_f32le", 0.5, 3.0, 1e-6, false},
                      LimitCase{"alac_over.m4a", "alac", 0.9, 1.0, 1.0 / 32768 * 1.0001, true, {"-sample_fmt", "s16p", "-f", "ipod"}}));

// 8-bit audio that is stored signed: FLAC keeps it signed, a WAV takes WAV's unsigned 8-bit.
TEST(EightBit, SignedSourcesGiveEightBitOutputs) {
    Workspace ws;
    const fs::path flac = ws.work / "s8.flac";
    const fs::path aiff = ws.work / "aiff_named.wav";
    const fs::path raw = ws.root / "s8.raw";
    // ffmpeg's sine has a peak of 1/8, so volume=4 brings it to one half. The raw file has no
    // header, which is why the flac command below must be told the sign, width, channels and rate.
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1,volume=4", "-f", "s8", "-c:a",
                     "pcm_s8", raw.string()});
    ASSERT_EQ(testing::run_command({"flac", "-s", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=1",
                                    "--bps=8", "--sample-rate=44100", "-o", flac.string(), raw.string()})
                  .exit_status,
              0);
    // "-f aiff" overrides the format that the .wav name would select, giving AIFF contents under a
    // WAV name.
    testing::make_tone(aiff, 44100, 1, 0.5, "pcm_s8", 1.0, {"-f", "aiff"});

    const auto result = ws.run({flac.string(), aiff.string()});
    EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    for (const fs::path& source : {flac, aiff}) {
        const fs::path output = output_of(source);
        ASSERT_TRUE(fs::exists(output)) << output;
        // The tolerance is wider than for finer encodings: one 8-bit step, 1/128, is already about
        // 0.07 dB near full scale.
        EXPECT_NEAR(testing::measure_true_peak(output), -0.1, 0.2) << output;
        EXPECT_EQ(testing::decode_samples(output).size(), 44100u) << output;
    }
    EXPECT_EQ(testing::lines_of(testing::run_command({"metaflac", "--show-bps", output_of(flac).string()}).out),
              std::vector<std::string>{"8"});
    // The container follows the output's name: the source holds AIFF data, yet the result starts
    // as a WAV does.
    EXPECT_EQ(read_bytes(output_of(aiff)).substr(0, 4), "RIFF");
    EXPECT_EQ(testing::probe_audio(output_of(aiff)).at("codec_name"), "pcm_u8");
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// A FLAC streamed to a pipe has no length in its header: the audio is processed in full with
// no warning about a shortfall, and a WAV written from it is a plain RIFF file.
TEST(UnknownLength, StreamedFlacIsProcessedWhole) {
    Workspace ws;
    const fs::path flac = ws.work / "streamed.flac";
    const fs::path flac_named_wav = ws.work / "streamed_flac.wav";
    for (const fs::path& path : {flac, flac_named_wav}) {
        // ffmpeg can't seek back in a pipe to fill in the sample count, so it stays 0. The path
        // arrives as the shell's $0 and needs no quoting of its own inside the script.
        const auto made = testing::run_command(
            {"sh", "-c",
             "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2,volume=3 -f flac - | cat > \"$0\"",
             path.string()});
        ASSERT_EQ(made.exit_status, 0) << made.err;
    }
    // This confirms the premise: in a FLAC header a total of 0 means that the length is unknown.
    ASSERT_EQ(testing::lines_of(testing::run_command({"metaflac", "--show-total-samples", flac.string()}).out),
              std::vector<std::string>{"0"});

    const auto result = ws.run({flac.string(), flac_named_wav.string()});
    EXPECT_EQ(result.out.find("Warning"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    for (const fs::path& source : {flac, flac_named_wav}) {
        // Two seconds of mono at ffmpeg's default 44100 Hz are 88200 samples.
        EXPECT_EQ(testing::decode_samples(output_of(source)).size(), 88200u) << source;
    }
    EXPECT_EQ(testing::lines_of(testing::run_command({"metaflac", "--show-total-samples", output_of(flac).string()}).out),
              std::vector<std::string>{"88200"});
    EXPECT_EQ(read_bytes(output_of(flac_named_wav)).substr(0, 4), "RIFF");
    EXPECT_TRUE(fs::is_empty(ws.temp));
}

// The chunks of a RIFF/WAVE file by identifier (the first of each), read by hand.
std::map<std::string, std::string> riff_chunks(const std::string& bytes) {
    std::map<std::string, std::string> chunks;
    // Chunks start after the 12 bytes of "RIFF", the size and "WAVE", and the loop goes on while a
    // whole 8-byte chunk header fits.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        // The size is little-endian. The unsigned casts stop bytes above 127 from being
        // sign-extended, and the top byte is widened first so that its shift can't overflow an
        // int.
        const auto size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 4]) |
                                                   static_cast<unsigned char>(bytes[at + 5]) << 8 |
                                                   static_cast<unsigned char>(bytes[at + 6]) << 16 |
                                                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 7])) << 24);
        // `emplace` ignores an identifier already present, which keeps the first chunk. A size
        // reaching past the end is cut to the bytes there are.
        chunks.emplace(bytes.substr(at, 4), bytes.substr(at + 8, std::min(size, bytes.size() - at - 8)));
        // Chunks are padded to an even length that their size leaves out: a size of 5 moves on by
        // 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return chunks;
}

std::uint32_t u32_at(const std::string& data, std::size_t at) {
    std::uint32_t value = 0;
    // Reads from the highest byte down: 40 E2 01 00 gives 0x0001E240, which is 123456. `at` throws
    // on data that is too short instead of reading past it.
    for (int k = 3; k >= 0; --k) value = value << 8 | static_cast<unsigned char>(data.at(at + k));
    return value;
}

std::int16_t i16_at(const std::string& data, std::size_t at) {
    // The final cast restores the sign: bytes 04 F7 make 0xF704, or 63236, which becomes -2300.
    return static_cast<std::int16_t>(static_cast<unsigned char>(data.at(at)) | static_cast<unsigned char>(data.at(at + 1)) << 8);
}

// Offsets in a "bext" chunk's data.
constexpr std::size_t bext_time_reference = 338, bext_version = 346, bext_loudness = 412, bext_history = 602;

// A Broadcast Wave recording with cue points and a sampler loop, written by libsndfile, its
// broadcast chunk then made version 2 with loudness figures (libsndfile writes version 1).
void make_broadcast_wav(const fs::path& path) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    SF_BROADCAST_INFO broadcast{};
    std::strcpy(broadcast.description, "Take 3, room tone");
    std::strcpy(broadcast.originator, "Field Recorder");
    broadcast.time_reference_low = 123456;
    broadcast.loudness_value = -2300;
    broadcast.loudness_range = 500;
    broadcast.max_true_peak_level = -300;
    broadcast.max_momentary_loudness = -1800;
    broadcast.max_shortterm_loudness = -2000;
    std::strcpy(broadcast.coding_history, "A=ANALOGUE,M=stereo,T=field mixer\r\n");
    broadcast.coding_history_size = static_cast<std::uint32_t>(std::strlen(broadcast.coding_history));
    // libsndfile needs the broadcast data before any audio is written, so this call and the cue
    // and instrument calls come ahead of the samples.
    ASSERT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &broadcast, sizeof broadcast), SF_TRUE);
    SF_CUES cues{};
    cues.cue_count = 3;
    const std::uint32_t positions[] = {1000, 22050, 40000};
    for (int k = 0; k < 3; ++k) {
        cues.cue_points[k].indx = k + 1;
        cues.cue_points[k].position = positions[k];
        cues.cue_points[k].fcc_chunk = 0x61746164;  // "data"
        cues.cue_points[k].sample_offset = positions[k];
    }
    ASSERT_EQ(sf_command(file, SFC_SET_CUE, &cues, sizeof cues), SF_TRUE);
    SF_INSTRUMENT instrument{};
    instrument.basenote = 60;
    instrument.velocity_hi = 127;
    instrument.key_hi = 127;
    instrument.loop_count = 1;
    instrument.loops[0].mode = SF_LOOP_FORWARD;
    instrument.loops[0].start = 1000;
    instrument.loops[0].end = 30000;
    ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
    std::vector<double> samples(2 * 44100);
    // `i / 2` gives both channels of a frame the same value, and 0.0627 radians per frame is about
    // 440 Hz.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3 * std::sin(static_cast<double>(i / 2) * 0.0627);
    ASSERT_EQ(sf_writef_double(file, samples.data(), 44100), 44100);
    // The file must be closed before it is read back, since closing completes its header and data.
    ASSERT_EQ(sf_close(file), 0);

    std::string bytes = read_bytes(path);
    const std::size_t bext = bytes.find("bext");
    ASSERT_NE(bext, std::string::npos);
    // Skips the chunk's identifier and size, 8 bytes, to the low byte of the version. No length
    // changes, so the rest of the file stays valid.
    bytes[bext + 8 + bext_version] = 2;
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(BroadcastWave, ChunksAreCarriedOverAndLoudnessMarkedAsNotSet) {
    Workspace ws;
    const fs::path source = ws.work / "take3.wav";
    make_broadcast_wav(source);
    const auto in = riff_chunks(read_bytes(source));
    // These two checks make sure that the source really carries version 2 and a set loudness,
    // without which the checks on the output would show little.
    ASSERT_EQ(i16_at(in.at("bext"), bext_version), 2);
    ASSERT_EQ(i16_at(in.at("bext"), bext_loudness), -2300);

    const auto result = ws.run({"-t", "-1", source.string()});
    ASSERT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    // The gain the history line must name: a source peaking at about -10.46 dB gives 9.46 dB for a
    // target of -1.
    const double gain_db = -1.0 - testing::measure_true_peak(source);
    const auto out = riff_chunks(read_bytes(output_of(source)));

    ASSERT_TRUE(out.contains("bext")) << "no broadcast chunk";
    const std::string& bext = out.at("bext");
    EXPECT_EQ(bext.substr(0, 256), in.at("bext").substr(0, 256)) << "description";
    EXPECT_EQ(bext.substr(256, 32), in.at("bext").substr(256, 32)) << "originator";
    EXPECT_EQ(u32_at(bext, bext_time_reference), 123456u);
    EXPECT_EQ(i16_at(bext, bext_version), 2);
    // Five 16-bit fields lie side by side from offset 412 to 420. The gain makes the source's
    // figures untrue, and 0x7fff is the value that marks them as not set.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(i16_at(bext, bext_loudness + 2 * k), 0x7fff) << "loudness field " << k;
    const std::string history = bext.substr(bext_history);
    EXPECT_TRUE(history.starts_with("A=ANALOGUE,M=stereo,T=field mixer\r\n")) << history;
    EXPECT_NE(history.find("T=true-peak gain " + format_fixed(gain_db, 2) + " dB to -1.00 dBTP\r\n"), std::string::npos)
        << history;

    ASSERT_TRUE(out.contains("cue ")) << "no cue chunk";
    // A gain moves no sample in time, so cue positions and loop points must come out byte for byte
    // the same.
    EXPECT_EQ(out.at("cue "), in.at("cue ")) << "cue points moved";
    ASSERT_TRUE(out.contains("smpl")) << "no sampler chunk";
    EXPECT_EQ(out.at("smpl"), in.at("smpl"));
    EXPECT_EQ(testing::decode_samples(output_of(source)).size(), 88200u);
}

}  // namespace
}  // namespace kestrune
