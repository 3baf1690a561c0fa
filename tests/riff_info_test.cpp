// RIFF INFO reader: a table of small hand-built RIFF files, plus one file from a real writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tags/tags.hpp"
#include "tests/support/allocation_probe.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using kestrune::testing::TempFolder;

// ---- Byte builders --------------------------------------------------------------------------

std::string u32(std::uint32_t value) {
    // The string starts as four zero bytes, so the high bytes of a small value are already in
    // place and the result is four bytes long whatever the value.
    std::string bytes(4, '\0');
    // RIFF sizes are little-endian, so the lowest byte goes first: 300 is 0x12C and gives 2C 01 00
    // 00. The shift fixes the order whatever the byte order of the machine running the test.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A chunk with its true size and, for an odd size, the pad byte.
std::string chunk(const std::string& id, const std::string& data) {
    // The size field counts the data alone, without the eight header bytes or the pad. "Abc" under
    // INAM gets size 3 but takes 4 + 4 + 3 + 1 = 12 bytes, which keeps the next chunk on an even
    // offset.
    return id + u32(static_cast<std::uint32_t>(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}

// A chunk header that claims `claimed` data bytes, followed by whatever bytes are given.
std::string chunk_claiming(const std::string& id, std::uint32_t claimed, const std::string& data) {
    // Nothing compares `claimed` with the data and no pad byte is added, so the caller can make
    // the two disagree. An enclosing chunk() still measures the bytes really present, which
    // confines the damage to this one header.
    return id + u32(claimed) + data;
}

// The LIST size includes the four bytes of its type: a 14-byte entry gives a LIST of size 18.
std::string info_list(const std::string& sub_chunks) { return chunk("LIST", "INFO" + sub_chunks); }

// "RIFF" header with the true size, "WAVE" and the given chunks.
std::string riff(const std::string& chunks) {
    // The 4 is for "WAVE"; "RIFF" and the size field itself are not counted. Cases that cut the
    // result with substr keep this size, so their header promises more than the file holds.
    return "RIFF" + u32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// The explicit length is needed because the bytes include zeros: built from the bare literal, the
// string would end at the first one.
const std::string fmt_chunk = chunk("fmt ", std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16));
const std::string data_chunk = chunk("data", std::string(8, '\x11'));

// `name` labels a failure, and `expected` is compared with the whole map, so a tag too many fails
// a case just as a missing one does.
struct InfoCase {
    std::string name;
    std::string bytes;
    metadata expected;
};

// Offsets in the cut cases count 12 bytes of RIFF header, 12 of LIST header with "INFO", then the
// title entry. A further 6 ends two bytes into the next size field; 8 + 5 ends five bytes into the
// next value. The claimed 4 + 12 + 8 + 2 covers "INFO", the whole INAM entry, the IART header and
// two bytes of its value. A new literal needs care: a hex escape swallows every hex digit after
// it, so a letter from a to f must not follow one directly.
std::vector<InfoCase> info_cases() {
    using namespace std::string_literals;
    // The s suffix keeps the final zero, so the value has five bytes and the entry 8 + 5 + 1 = 14.
    // The cut cases add title.size(), and so follow any change made here.
    const std::string title = chunk("INAM", "Song\0"s);
    return {
        {"no LIST chunk", riff(fmt_chunk + data_chunk), {}},
        {"trailing zero bytes are removed", riff(fmt_chunk + data_chunk + info_list(chunk("INAM", "Song\0\0"s))),
         {{"title", "Song"}}},
        {"text that is not UTF-8 is read as Windows-1252, valid UTF-8 as it is",
         riff(fmt_chunk + info_list(chunk("IART", "Bj\xF6rk\0"s) + chunk("IPRD", "Caf\xE9 del Mar\0"s) +
                                    chunk("INAM", "Ca\xC3\xA9\0"s))),
         {{"artist", "Bj\xC3\xB6rk"}, {"album", "Caf\xC3\xA9 del Mar"}, {"title", "Ca\xC3\xA9"}}},
        {"Windows-1252 letters and signs of the 0x80-0x9F row",
         riff(info_list(chunk("ICMT", "\x93\x80 5\x94 \x8A\x9E \x81\0"s))),
         {{"comment", "\xE2\x80\x9C\xE2\x82\xAC 5\xE2\x80\x9D \xC5\xA0\xC5\xBE \xC2\x81"}}},
        {"one byte that breaks UTF-8 makes the whole value Windows-1252",
         riff(info_list(chunk("INAM", "\xC3\xA9t\xE9\0"s))), {{"title", "\xC3\x83\xC2\xA9t\xC3\xA9"}}},
        {"an entry that runs past the end of its LIST is not read from the next chunk",
         riff(info_list(chunk("INAM", "Song\0"s) + chunk_claiming("IART", 20, "Cut")) +
              chunk("JUNK", "-and-more-bytes-after-the-list")),
         {{"title", "Song"}}},
        {"an entry whose value runs past its LIST ends the INFO walk",
         riff(chunk_claiming("LIST", 4 + 12 + 8 + 2, "INFO" + chunk("INAM", "Song") + chunk("IART", "Late\0"s))),
         {{"title", "Song"}}},
        {"odd-sized value: pad byte skipped, next read from the even offset",
         riff(info_list(chunk("INAM", "Abc") + chunk("IART", "Xy\0"s) + chunk("IPRD", "Zz\0\0"s))),
         {{"title", "Abc"}, {"artist", "Xy"}, {"album", "Zz"}}},
        {"odd-sized data chunk with its pad byte before the LIST",
         riff(fmt_chunk + chunk("data", "\x01\x02\x03\x04\x05") + info_list(title)), {{"title", "Song"}}},
        {"only the first INFO list is read",
         riff(info_list(title) + info_list(chunk("INAM", "Other\0"s) + chunk("IART", "Late\0"s))),
         {{"title", "Song"}}},
        {"a LIST of another type is skipped whole",
         riff(chunk("LIST", "adtl" + chunk("INAM", "Wrong\0"s)) + fmt_chunk + info_list(title)), {{"title", "Song"}}},
        {"odd-sized LIST of another type with its pad byte",
         riff(chunk("LIST", "adtlabc") + info_list(title)), {{"title", "Song"}}},
        {"a later sub-chunk with the same identifier replaces the earlier",
         riff(info_list(chunk("INAM", "First\0"s) + chunk("INAM", "Second\0"s))), {{"title", "Second"}}},
        {"every mapped identifier; unmapped ones are stepped over",
         riff(info_list(chunk("ISFT", "Writer\0"s) + chunk("INAM", "t") + chunk("IART", "a") + chunk("IPRD", "b") +
                        chunk("ICRD", "2020") + chunk("IGNR", "g") + chunk("ITRK", "7") + chunk("ICMT", "c") +
                        chunk("IAAR", "aa") + chunk("IMUS", "m") + chunk("IPRT", "2") + chunk("inam", "lower"))),
         {{"title", "t"},
          {"artist", "a"},
          {"album", "b"},
          {"date", "2020"},
          {"genre", "g"},
          {"tracknumber", "7"},
          {"comment", "c"},
          {"albumartist", "aa"},
          {"composer", "m"}}},
        {"not a RIFF file", "RIFX" + riff(info_list(title)).substr(4), {}},
        {"a RIFF file that is not WAVE", "RIFF" + u32(100) + "AVI " + info_list(title), {}},
        {"empty file", "", {}},
        {"file cut inside the RIFF size", "RIFF\x10\x00"s, {}},
        {"file cut inside a chunk size", "RIFF" + u32(100) + "WAVE" + fmt_chunk + "LIST\x20\x00"s, {}},
        {"file cut inside a sub-chunk size: entries before the cut are kept",
         riff(info_list(title + chunk("IART", "Artist\0"s))).substr(0, 12 + 12 + title.size() + 6),
         {{"title", "Song"}}},
        {"file cut inside a value: the cut value is not stored",
         riff(info_list(title + chunk("IART", "A much longer artist\0"s))).substr(0, 12 + 12 + title.size() + 8 + 5),
         {{"title", "Song"}}},
        {"sub-chunk size far larger than the file",
         riff(info_list(title + chunk_claiming("IART", 0xFFFFFFF0u, "Artist\0"s) + chunk("IPRD", "Album\0"s))),
         {{"title", "Song"}}},
        {"LIST size far larger than the file", riff(chunk_claiming("LIST", 0xFFFFFFFFu, "INFO" + title)),
         {{"title", "Song"}}},
        {"chunk size far larger than the file before the LIST",
         riff(chunk_claiming("data", 0xFFFFFFFEu, std::string(6, '\0')) + info_list(title)), {}},
        {"RIFF size far larger than the file", "RIFF" + u32(0xFFFFFFFFu) + "WAVE" + fmt_chunk + info_list(title),
         {{"title", "Song"}}},
        {"LIST size too small for its own list type ends the walk", riff(chunk_claiming("LIST", 2, "INFO") + info_list(title)), {}},
    };
}

// Opening truncates, so a short case leaves no tail of a longer one at the same path. The stream
// closes on return, which puts the bytes in the file before the reader opens it.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    // Writing by length keeps embedded zero bytes.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The reader must never size a buffer from a damaged size field: the largest single request to
// operator new is recorded (support/allocation_probe), so a test can assert that reading a tiny
// file stays tiny, which a short read alone would not reveal (the allocation would happen and
// the read would merely come up short).
TEST(RiffInfoReader, ReadsTheFirstInfoListAndSurvivesDamage) {
    TempFolder tmp;
    for (const InfoCase& info_case : info_cases()) {
        SCOPED_TRACE(info_case.name);
        const auto path = tmp / "case.wav";
        write_bytes(path, info_case.bytes);
        // Reset after the fixture is built and written, so that its allocations are not charged to
        // the reader.
        testing::reset_largest_allocation();
        const metadata tags = _read_riff_info_chunk(path.string());
        // Taken before the assertions, since comparing and printing may allocate too.
        const std::size_t largest = testing::largest_allocation();
        EXPECT_EQ(tags, info_case.expected);
        // The fixtures are a few dozen bytes; no buffer may be sized from a size field.
        EXPECT_LT(largest, 64u * 1024u);
    }
}

TEST(RiffInfoReader, MissingFileGivesEmptyMap) {
    TempFolder tmp;
    EXPECT_TRUE(_read_riff_info_chunk((tmp / "absent.wav").string()).empty());
    // Some systems let a folder be opened like a file and fail only when it is read, so this can
    // reach a different failure from the missing path above.
    EXPECT_TRUE(_read_riff_info_chunk(tmp.path().string()).empty());  // a folder, not a file
}

TEST(RiffInfoReader, ReadsInfoWrittenByFfmpeg) {
    TempFolder tmp;
    const auto path = tmp / "tagged.wav";
    kestrune::testing::make_tone(path, 44100, 2, 0.5, "pcm_s16le", 0.2,
                                 {"-metadata", "title=Caf\xC3\xA9 Song", "-metadata", "artist=Someone", "-metadata",
                                  "album=Odd", "-metadata", "genre=Jazz"});
    // The map is compared whole, so anything else the writer puts in the list must be left out of
    // it.
    const metadata tags = _read_riff_info_chunk(path.string());
    EXPECT_EQ(tags, (metadata{{"title", "Caf\xC3\xA9 Song"}, {"artist", "Someone"}, {"album", "Odd"}, {"genre", "Jazz"}}));
}

}  // namespace
}  // namespace kestrune
