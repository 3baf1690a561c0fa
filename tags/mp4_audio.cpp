// What an MP4 (".m4a") file's header says about its audio: codec, rate, channels, depth and
// the exact length of its first audio track.
#include <exception>
#include <filesystem>

#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/tfilestream.h>

#include "platform/platform.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

// The payload of a full box (after its header, version and flags): `length` bytes from
// `skip` bytes into it; empty when the box is too short.
TagLib::ByteVector read_box_payload(TagLib::File& file, const TagLib::MP4::Atom& atom, long skip, long length) {
    constexpr long header = 8;
    if (atom.length < header + skip + length) return {};
    file.seek(atom.offset + header + skip);
    const TagLib::ByteVector data = file.readBlock(static_cast<unsigned long>(length));
    return data.size() == static_cast<unsigned int>(length) ? data : TagLib::ByteVector();
}

bool is_audio_track(TagLib::File& file, TagLib::MP4::Atom& track) {
    TagLib::MP4::Atom* handler = track.find("mdia", "hdlr");
    // hdlr: version and flags, pre-defined, then the handler type.
    return handler != nullptr && read_box_payload(file, *handler, 8, 4) == "soun";
}

// The track's length in units of its media time scale, or nothing when unreadable.
std::optional<std::pair<unsigned long long, unsigned long long>> media_duration(TagLib::File& file,
                                                                                 TagLib::MP4::Atom& track) {
    TagLib::MP4::Atom* header = track.find("mdia", "mdhd");
    if (header == nullptr) return std::nullopt;
    const TagLib::ByteVector version = read_box_payload(file, *header, 0, 1);
    if (version.isEmpty()) return std::nullopt;
    // Version 1 has 64-bit times: creation, modification, scale (32 bits), duration.
    const bool wide = version[0] == 1;
    const TagLib::ByteVector fields = read_box_payload(file, *header, wide ? 20 : 12, wide ? 12 : 8);
    if (fields.isEmpty()) return std::nullopt;
    const unsigned long long scale = fields.toUInt(0U, true);
    const unsigned long long duration = wide ? fields.toLongLong(4U, true) : fields.toUInt(4U, true);
    if (scale == 0) return std::nullopt;
    return std::make_pair(duration, scale);
}

}  // namespace

std::optional<Mp4Audio> read_mp4_audio(const std::string& mp4_path) {
    try {
        const std::filesystem::path path = path_from_utf8(mp4_path);
        TagLib::FileStream stream(path.c_str(), true);
        TagLib::MP4::File file(&stream, true, TagLib::AudioProperties::Accurate);
        if (!file.isValid() || file.audioProperties() == nullptr) return std::nullopt;
        const TagLib::MP4::Properties& properties = *file.audioProperties();
        Mp4Audio audio;
        audio.is_alac = properties.codec() == TagLib::MP4::Properties::ALAC;
        audio.is_aac = properties.codec() == TagLib::MP4::Properties::AAC;
        audio.bits_per_sample = properties.bitsPerSample();
        audio.sample_rate = properties.sampleRate();
        audio.channels = properties.channels();

        TagLib::MP4::Atoms atoms(&file);
        TagLib::MP4::Atom* movie = atoms.find("moov");
        if (movie == nullptr) return std::nullopt;
        for (TagLib::MP4::Atom* track : movie->findall("trak")) {
            if (!is_audio_track(file, *track)) continue;
            if (++audio.audio_tracks > 1 || audio.sample_rate <= 0) continue;
            if (const auto duration = media_duration(file, *track)) {
                // ALAC tracks count time in samples; convert any other scale to frames.
                audio.frames = static_cast<long long>(duration->first * static_cast<unsigned long long>(audio.sample_rate) /
                                                      duration->second);
            }
        }
        return audio;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kestrune
