// The read-back of a tagged output before it is published. A tag write that ran out of disk
// space can leave a file whose sizes run past its end while TagLib reports success; such a
// file must fail instead of replacing an older output.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sndfile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/tfilestream.h>

#include "platform/platform.hpp"
#include "platform/sound_file.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error("the tagged output does not read back (" + reason + "), so it is not saved; is the disk full?");
}

void check_riff_sizes(const std::filesystem::path& path) {
    RiffSource source;
    if (!open_riff_source(path, source)) fail("it cannot be opened");
    const std::optional<RiffLayout> layout = read_riff_layout(source);
    if (!layout) fail("it is no RIFF/WAVE file");
    if (!riff_layout_is_intact(*layout)) {
        fail("its header gives " + std::to_string(layout->declared_length) + " bytes, the file holds " +
                       std::to_string(layout->file_length) + (layout->cut_off ? " and a chunk runs past its end" : ""));
    }
}

void check_flac_tags(const std::filesystem::path& path) {
    TagLib::FileStream stream(path.c_str(), true);
    TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) fail("TagLib cannot read its metadata");
}

}  // namespace

void check_tagged_output(const std::string& output_path, long long expected_frames) {
    const std::filesystem::path path = path_from_utf8(output_path);
    const bool is_flac = lowercase_suffix(output_path) == ".flac";
    if (is_flac) {
        check_flac_tags(path);
    } else {
        check_riff_sizes(path);
        if (!_wav_tag_reads_back(output_path)) fail("TagLib cannot read its tag");
    }
    SF_INFO info{};
    SNDFILE* file = open_sound_file(path, SFM_READ, &info);
    if (file == nullptr) fail(std::string("libsndfile cannot open it: ") + sf_strerror(nullptr));
    sf_close(file);
    if (info.frames != expected_frames) {
        fail("libsndfile finds " + std::to_string(info.frames) + " of " + std::to_string(expected_frames) + " frames");
    }
}

}  // namespace kestrune
