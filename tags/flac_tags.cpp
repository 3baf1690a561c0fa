// FLAC tag carry-over: the source's Vorbis comment fields (as they are written, letter case and
// empty values included), picture, cue sheet and application blocks are copied into the freshly
// encoded output, and a seek table is built for the output's own frames when the source had one.
// The metadata blocks are read and written byte for byte; TagLib reads an ID3v2 tag that some
// taggers put in front of the FLAC stream.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/tfilestream.h>
#include <taglib/xiphcomment.h>
#include <taglib/tpropertymap.h>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "tags/replay_gain.hpp"
#include "tags/tags.hpp"
#include "tags/wav_id3v2.hpp"

namespace kestrune {

namespace {

enum BlockType : int { stream_info = 0, padding = 1, application = 2, seek_table = 3, vorbis_comment = 4, cue_sheet = 5, picture = 6 };

struct FlacBlock {
    int type = 0;
    std::string data;
};

struct FlacLayout {
    std::vector<FlacBlock> blocks;
    std::uint64_t flac_start = 0;    // the "fLaC" marker, after any ID3v2 tag in front
    std::uint64_t audio_start = 0;   // the first frame, after the last metadata block
    std::uint64_t file_length = 0;
};

std::uint32_t big_endian(std::string_view bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::string read_exactly(std::istream& in, std::uint64_t count) {
    std::string bytes(count, '\0');
    if (count > 0 && !in.read(bytes.data(), static_cast<std::streamsize>(count))) throw std::runtime_error("cut off");
    return bytes;
}

// The metadata blocks of a FLAC file; no value when it isn't one.
std::optional<FlacLayout> read_flac_layout(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    FlacLayout layout;
    std::error_code error;
    layout.file_length = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    try {
        std::string marker = read_exactly(in, 4);
        // ID3v2 tags in front: a header of ten bytes whose last four give the size (synchsafe).
        while (marker.starts_with("ID3")) {
            const std::string header = marker + read_exactly(in, 6);
            std::uint64_t size = 0;
            for (std::size_t i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(header[i]) & 0x7F);
            if ((static_cast<unsigned char>(header[5]) & 0x10) != 0) size += 10;  // a footer
            layout.flac_start += 10 + size;
            in.seekg(static_cast<std::streamoff>(layout.flac_start));
            marker = read_exactly(in, 4);
        }
        if (marker != "fLaC") return std::nullopt;
        bool last = false;
        std::uint64_t at = layout.flac_start + 4;
        while (!last) {
            const std::string header = read_exactly(in, 4);
            last = (static_cast<unsigned char>(header[0]) & 0x80) != 0;
            const std::uint32_t size = big_endian(header, 1, 3);
            if (at + 4 + size > layout.file_length) return std::nullopt;
            layout.blocks.push_back({static_cast<unsigned char>(header[0]) & 0x7F, read_exactly(in, size)});
            at += 4 + size;
        }
        layout.audio_start = at;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    if (layout.blocks.empty() || layout.blocks.front().type != stream_info || layout.blocks.front().data.size() != 34) {
        return std::nullopt;
    }
    return layout;
}

const FlacBlock* find_block(const FlacLayout& layout, int type) {
    const auto found = std::find_if(layout.blocks.begin(), layout.blocks.end(), [&](const FlacBlock& b) { return b.type == type; });
    return found == layout.blocks.end() ? nullptr : &*found;
}

// ---- Vorbis comments ---------------------------------------------------------------------------

struct VorbisComment {
    std::string vendor;
    std::vector<std::string> fields;  // "NAME=value" as written
};

std::uint32_t little_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

void append_little_endian(std::string& bytes, std::size_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

VorbisComment parse_comment(std::string_view data) {
    VorbisComment comment;
    const auto take = [&](std::size_t& at) {
        if (at + 4 > data.size()) throw std::runtime_error("the Vorbis comment block is damaged");
        const std::uint32_t size = little_endian(data, at);
        at += 4;
        if (size > data.size() - at) throw std::runtime_error("the Vorbis comment block is damaged");
        const std::string text(data.substr(at, size));
        at += size;
        return text;
    };
    std::size_t at = 0;
    comment.vendor = take(at);
    if (at + 4 > data.size()) throw std::runtime_error("the Vorbis comment block is damaged");
    const std::uint32_t count = little_endian(data, at);
    at += 4;
    for (std::uint32_t i = 0; i < count; ++i) comment.fields.push_back(take(at));
    return comment;
}

std::string render_comment(const VorbisComment& comment) {
    std::string data;
    append_little_endian(data, comment.vendor.size());
    data += comment.vendor;
    append_little_endian(data, comment.fields.size());
    for (const std::string& field : comment.fields) {
        append_little_endian(data, field.size());
        data += field;
    }
    return data;
}

std::string upper_name(const std::string& field) {
    std::string name = field.substr(0, field.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

bool has_name(const VorbisComment& comment, const std::string& upper) {
    return std::any_of(comment.fields.begin(), comment.fields.end(), [&](const std::string& f) { return upper_name(f) == upper; });
}

// The field with its ReplayGain or R128 value moved by the gain.
std::string field_after_gain(const std::string& field, double gain_db) {
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos) return field;
    const std::string name = field.substr(0, equals);
    return name + "=" + replay_gain_after_gain(name, std::string_view(field).substr(equals + 1), gain_db);
}

// The target's fields that the source doesn't name, then every source field, in source order.
VorbisComment merged_comment(const VorbisComment& source, const VorbisComment& target, double gain_db) {
    VorbisComment merged{target.vendor, {}};
    for (const std::string& field : target.fields) {
        if (!has_name(source, upper_name(field))) merged.fields.push_back(field);
    }
    for (const std::string& field : source.fields) merged.fields.push_back(field_after_gain(field, gain_db));
    return merged;
}

// ---- An ID3v2 tag in front of the FLAC stream --------------------------------------------------

// Adds the text of such a tag for each field name the FLAC comments lack; returns the identifiers
// of its frames that have no Vorbis comment form (pictures among them).
std::vector<std::string> add_id3v2_fields(const std::filesystem::path& source_file, VorbisComment& comment) {
    TagLib::FileStream stream(source_file.c_str(), true);  // read-only: never opened for writing
    TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid() || !file.hasID3v2Tag()) return {};
    const TagLib::PropertyMap properties = file.ID3v2Tag()->properties();
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        const std::string name = it->first.to8Bit(true);
        if (has_name(comment, upper_name(name))) continue;
        for (const TagLib::String& value : it->second) comment.fields.push_back(name + "=" + value.to8Bit(true));
    }
    std::vector<std::string> left_out;
    for (const TagLib::String& id : properties.unsupportedData()) {
        const std::string text = id.to8Bit(true);
        if (std::find(left_out.begin(), left_out.end(), text) == left_out.end()) left_out.push_back(text);
    }
    return left_out;
}

// ---- Seek table --------------------------------------------------------------------------------

std::uint64_t total_samples(const FlacBlock& info) {
    return (std::uint64_t{static_cast<unsigned char>(info.data[13]) & 0x0Fu} << 32) | big_endian(info.data, 14, 4);
}

std::uint32_t sample_rate(const FlacBlock& info) { return big_endian(info.data, 10, 3) >> 4; }

// FLAC's frame CRC-16 (polynomial 0x8005, no reflection), a byte at a time.
struct Crc16Table {
    std::uint16_t entries[256] = {};
    constexpr Crc16Table() {
        for (unsigned byte = 0; byte < 256; ++byte) {
            auto crc = static_cast<std::uint16_t>(byte << 8);
            for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
            entries[byte] = crc;
        }
    }
};
constexpr Crc16Table crc16_table;

std::uint16_t crc16_update(std::uint16_t crc, unsigned char byte) {
    return static_cast<std::uint16_t>((crc << 8) ^ crc16_table.entries[(crc >> 8) ^ byte]);
}

unsigned char crc8(std::string_view bytes) {
    unsigned char crc = 0;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<unsigned char>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

struct FrameStart {
    std::uint64_t offset = 0;  // from the first frame
    std::uint64_t sample = 0;
    std::uint32_t samples = 0;
};

// The frame header at `at`, when one stands there: its first sample and length in samples.
std::optional<FrameStart> frame_header_at(std::string_view bytes, std::size_t at, std::uint32_t fixed_block) {
    if (at + 6 > bytes.size() || static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    if ((second & 0xFE) != 0xF8) return std::nullopt;
    const bool variable = (second & 1) != 0;
    const unsigned block_code = static_cast<unsigned char>(bytes[at + 2]) >> 4;
    const unsigned rate_code = static_cast<unsigned char>(bytes[at + 2]) & 0x0F;
    if (block_code == 0 || rate_code == 15 || (static_cast<unsigned char>(bytes[at + 3]) & 1) != 0) return std::nullopt;
    std::size_t p = at + 4;
    // The frame or sample number, coded like UTF-8 (up to seven bytes).
    const auto lead = static_cast<unsigned char>(bytes[p++]);
    int extra = 0;
    std::uint64_t number = lead;
    if (lead >= 0x80) {
        while (extra < 6 && (lead & (0x40 >> extra)) != 0) ++extra;
        if (extra == 0 || lead == 0xFF) return std::nullopt;
        number = lead & (0x3F >> extra);
    }
    for (int i = 0; i < extra; ++i) {
        if (p >= bytes.size() || (static_cast<unsigned char>(bytes[p]) & 0xC0) != 0x80) return std::nullopt;
        number = number << 6 | (static_cast<unsigned char>(bytes[p++]) & 0x3F);
    }
    std::uint32_t samples = 0;
    if (block_code == 1) samples = 192;
    else if (block_code <= 5) samples = 576u << (block_code - 2);
    else if (block_code == 6 || block_code == 7) {
        const int size = block_code == 6 ? 1 : 2;
        if (p + static_cast<std::size_t>(size) > bytes.size()) return std::nullopt;
        samples = big_endian(bytes, p, size) + 1;
        p += static_cast<std::size_t>(size);
    } else samples = 256u << (block_code - 8);
    if (rate_code == 12) p += 1;
    else if (rate_code == 13 || rate_code == 14) p += 2;
    if (p >= bytes.size() || crc8(bytes.substr(at, p - at)) != static_cast<unsigned char>(bytes[p])) return std::nullopt;
    return FrameStart{0, variable ? number : number * fixed_block, samples};
}

// Every frame of the file from `audio_start` on. A frame ends where the next one's header
// stands and the CRC-16 over the frame (its last two bytes included) comes to zero.
std::vector<FrameStart> read_frame_starts(const std::filesystem::path& path, std::uint64_t audio_start, const FlacBlock& info) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(audio_start));
    const std::uint32_t fixed_block = big_endian(info.data, 0, 2);
    std::vector<FrameStart> frames;
    std::string window;
    std::uint64_t window_offset = 0;  // of window[0], from the first frame
    std::size_t at = 0;               // the next byte of the window to take into the CRC
    std::uint16_t crc = 0;
    std::vector<char> chunk(1 << 20);
    bool end = false;
    while (!end || at < window.size()) {
        if (!end && window.size() - at < 32) {
            window.erase(0, at);
            window_offset += at;
            at = 0;
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            window.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
            end = in.gcount() == 0;
            continue;
        }
        if (frames.empty() || (crc == 0 && at > 2)) {
            std::optional<FrameStart> header = frame_header_at(window, at, fixed_block);
            const std::uint64_t expected = frames.empty() ? 0 : frames.back().sample + frames.back().samples;
            if (header && header->sample == expected) {
                header->offset = window_offset + at;
                frames.push_back(*header);
                crc = 0;
                window.erase(0, at);
                window_offset += at;
                at = 0;
            } else if (frames.empty()) {
                return {};  // no frame where the audio should begin
            }
        }
        crc = crc16_update(crc, static_cast<unsigned char>(window[at++]));
    }
    return frames;
}

// One seek point every ten seconds, at the frame that holds that sample.
std::string seek_table_for(const std::vector<FrameStart>& frames, const FlacBlock& info) {
    const std::uint64_t spacing = std::uint64_t{sample_rate(info)} * 10;
    const std::uint64_t total = total_samples(info);
    std::string data;
    std::size_t frame = 0;
    std::uint64_t last_sample = ~std::uint64_t{0};
    for (std::uint64_t sample = 0; spacing > 0 && sample < total && !frames.empty(); sample += spacing) {
        while (frame + 1 < frames.size() && frames[frame + 1].sample <= sample) ++frame;
        if (frames[frame].sample == last_sample) continue;
        last_sample = frames[frame].sample;
        for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((frames[frame].sample >> shift) & 0xFF));
        for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((frames[frame].offset >> shift) & 0xFF));
        data.push_back(static_cast<char>((frames[frame].samples >> 8) & 0xFF));
        data.push_back(static_cast<char>(frames[frame].samples & 0xFF));
    }
    return data;
}

// ---- Writing -----------------------------------------------------------------------------------

std::string render_blocks(const std::vector<FlacBlock>& blocks) {
    std::string bytes = "fLaC";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t size = blocks[i].data.size();
        if (size >= (1u << 24)) throw std::runtime_error("a metadata block is too large for FLAC");
        bytes.push_back(static_cast<char>(blocks[i].type | (i + 1 == blocks.size() ? 0x80 : 0)));
        for (int shift = 16; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((size >> shift) & 0xFF));
        bytes += blocks[i].data;
    }
    return bytes;
}

// Replaces the target's metadata: in place when the new blocks fit where the old ones stood
// (padding fills the rest), else by writing the file anew beside it and renaming it over.
void write_metadata(const std::filesystem::path& target_file, const FlacLayout& target, std::vector<FlacBlock> blocks) {
    const std::uint64_t room = target.audio_start - target.flac_start;
    std::uint64_t size = render_blocks(blocks).size();
    if (size == room || size + 4 <= room) {
        if (size != room) blocks.push_back({padding, std::string(room - size - 4, '\0')});
        const std::string bytes = render_blocks(blocks);
        std::fstream file(target_file, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(target.flac_start));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.flush();
        if (!file) throw std::runtime_error("cannot save the metadata of " + path_to_utf8(target_file));
        return;
    }
    blocks.push_back({padding, std::string(4096, '\0')});
    const std::string bytes = render_blocks(blocks);
    ScopedFile staging = create_staging_file(target_file);
    {
        std::ifstream in(target_file, std::ios::binary);
        std::ofstream out(staging.path(), std::ios::binary | std::ios::trunc);
        std::vector<char> front(target.flac_start);
        in.read(front.data(), static_cast<std::streamsize>(front.size()));
        out.write(front.data(), static_cast<std::streamsize>(front.size()));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        in.seekg(static_cast<std::streamoff>(target.audio_start));
        std::vector<char> chunk(1 << 20);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
            out.write(chunk.data(), in.gcount());
        }
        out.flush();
        if (!out || in.bad()) throw std::runtime_error("cannot save the metadata of " + path_to_utf8(target_file));
    }
    std::filesystem::rename(staging.path(), target_file);
    staging.release();
}

// Copies the metadata; returns the frames of an ID3v2 tag in front of the stream that have no
// comment form, left out.
std::vector<std::string> copy_flac(const std::string& source_path, const std::string& target_path, double gain_db) {
    const std::filesystem::path source_file = path_from_utf8(source_path);
    const std::optional<FlacLayout> source = read_flac_layout(source_file);
    if (!source) throw std::runtime_error("cannot read " + source_path + " as a FLAC file");
    const FlacBlock* source_comment = find_block(*source, vorbis_comment);
    if (source_comment == nullptr) throw std::runtime_error(source_path + " has no Vorbis comment block");

    const std::filesystem::path target_file = path_from_utf8(target_path);
    const std::optional<FlacLayout> target = read_flac_layout(target_file);
    if (!target) throw std::runtime_error("cannot read " + target_path + " as a FLAC file");

    VorbisComment fields = parse_comment(source_comment->data);
    std::vector<std::string> left_out;
    if (source->flac_start > 0) left_out = add_id3v2_fields(source_file, fields);
    const FlacBlock* target_comment = find_block(*target, vorbis_comment);
    const VorbisComment merged =
        merged_comment(fields, target_comment != nullptr ? parse_comment(target_comment->data) : VorbisComment{fields.vendor, {}},
                       gain_db);

    // The output's stream information, a seek table for its frames, the comments, then the
    // source's cue sheet, application and picture blocks in their order.
    std::vector<FlacBlock> blocks{target->blocks.front()};
    if (find_block(*source, seek_table) != nullptr) {
        const std::string table = seek_table_for(read_frame_starts(target_file, target->audio_start, blocks.front()), blocks.front());
        if (!table.empty()) blocks.push_back({seek_table, table});
    }
    blocks.push_back({vorbis_comment, render_comment(merged)});
    for (const FlacBlock& block : target->blocks) {
        if (block.type == application || block.type == picture) blocks.push_back(block);
    }
    for (const FlacBlock& block : source->blocks) {
        if (block.type == cue_sheet || block.type == application || block.type == picture) blocks.push_back(block);
    }
    write_metadata(target_file, *target, blocks);
    return left_out;
}

}  // namespace

TagResult flac_tags_not_carried(const std::string& source_path, std::string_view container) {
    std::vector<std::string> names;
    try {
        TagLib::FileStream stream(path_from_utf8(source_path).c_str(), true);
        TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (file.isValid() && file.xiphComment() != nullptr) {
            for (const auto& field : file.xiphComment()->fieldListMap()) {
                std::string name = field.first.upper().to8Bit(true);
                if (name != "ENCODER") names.push_back(name);  // the tool that made the file, not a tag
            }
        }
        if (file.isValid() && !file.pictureList().isEmpty()) names.push_back("pictures");
    } catch (...) {
        return {};  // an unreadable FLAC has no tags to name
    }
    if (names.empty()) return {};
    TagResult result;
    result.add({TagNote::Kind::failed, "the source's FLAC tags (" + comma_separated(names) + ")",
                "its content is FLAC, not " + std::string(container), {}});
    return result;
}

TagResult copy_flac_metadata(const std::string& source_path, const std::string& target_path, double gain_db) {
    TagResult result;
    try {
        const std::vector<std::string> left_out = copy_flac(source_path, target_path, gain_db);
        result.add({TagNote::Kind::carried, "FLAC metadata and cover art", {}, {}});
        if (!left_out.empty()) {
            result.add({TagNote::Kind::items_left_out, "ID3v2 frames in front of the FLAC stream", {}, left_out});
        }
    } catch (const std::exception& error) {
        result.add({TagNote::Kind::failed, "FLAC metadata", error.what(), {}});
    } catch (...) {
        result.add({TagNote::Kind::failed, "FLAC metadata", "unknown error", {}});
    }
    return result;
}

}  // namespace kestrune
