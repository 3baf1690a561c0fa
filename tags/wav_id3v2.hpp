// The ID3v2 tag of a WAV file, opened through TagLib. RIFF/WAVE files go to TagLib directly;
// an RF64 file keeps its tag in an "id3 " chunk, which is read and written here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <taglib/id3v2tag.h>

#include "platform/platform.hpp"
#include "tags/riff_chunks.hpp"
#include "tags/tags.hpp"

namespace kestrune {

// Calls `read` with the file's ID3v2 tag, when it is a WAV or RF64 file that has one. The file
// is opened read-only. The tag is read whole where TagLib alone would misread it (the last frame
// of an ID3v2.4 tag with a footer, the text of grouped frames); encrypted frames are left out of
// it, their identifiers stored in `encrypted_frames` when given.
void read_id3v2_tag(const std::filesystem::path& path, const std::function<void(const TagLib::ID3v2::Tag&)>& read,
                    std::vector<std::string>* encrypted_frames = nullptr);

// Opens the WAV or RF64 file's ID3v2 tag (an empty one when the file has none), lets `edit`
// change it and saves only the ID3v2 chunk, as ID3v2.4, which keeps the UTF-8 text encoding;
// every other chunk stays as it was. True when the file holds an ID3v2 tag afterwards.
bool edit_id3v2_tag(const std::filesystem::path& path, const std::function<void(TagLib::ID3v2::Tag&)>& edit);

// Calls `read` with the tag of the "id3 " or "ID3 " chunk of a walked RIFF or FORM file, read
// as read_id3v2_tag reads it.
void read_id3v2_chunk(RiffSource& source, const RiffLayout& layout,
                      const std::function<void(const TagLib::ID3v2::Tag&)>& read, std::vector<std::string>* encrypted_frames);

// How the ID3v2 tag of one container is read and edited (read_id3v2_tag and edit_id3v2_tag for WAV).
struct Id3v2Access {
    void (*read)(const std::filesystem::path& path, const std::function<void(const TagLib::ID3v2::Tag&)>& read,
                 std::vector<std::string>* encrypted_frames);
    bool (*edit)(const std::filesystem::path& path, const std::function<void(TagLib::ID3v2::Tag&)>& edit);
};

// The ID3v2 carry-over of copy_wav_metadata for any container whose tag `access` reaches:
// `container_text` (text of the container's own chunks, under canonical keys) replaced by the
// source tag's text of the same keys; `frames_when_missing` (frame identifier, text) added when
// the source's tag holds no such frame.
TagResult copy_id3v2_metadata(const std::string& source_path, const std::string& target_path, const Id3v2Access& access,
                              const metadata& container_text,
                              const std::vector<std::pair<std::string, std::string>>& frames_when_missing, double gain_db,
                              bool chunks_carried);

// Saves an edit of the target's ID3v2 tag (edit_id3v2_tag for WAV), as Id3v2Access::edit.
using Id3v2Edit = bool (*)(const std::filesystem::path& path, const std::function<void(TagLib::ID3v2::Tag&)>& edit);

// The source's tags carried into the target's ID3v2 tag (saved through `edit`), read as the
// container of the source's content holds them, whatever its name says: a WAV's INFO list and
// tag, an AIFF's text chunks and tag. A FLAC's tags, which aren't carried into ID3v2, are
// noted as not copied, naming that the content isn't the `container` its name promised.
TagResult copy_id3v2_by_content(const std::string& source_path, const std::string& target_path, Id3v2Edit edit,
                                std::string_view container, double gain_db, bool chunks_carried);

// The parts of copy_id3v2_by_content for each kind of content.
TagResult copy_wav_tag_into(const std::string& source_path, const std::string& target_path, Id3v2Edit edit, double gain_db,
                            bool chunks_carried);
TagResult copy_aiff_tag_into(const std::string& source_path, const std::string& target_path, Id3v2Edit edit, double gain_db,
                             bool chunks_carried);
// Notes the FLAC source's Vorbis comment fields (all but the encoder's name) and pictures as
// not copied into an output of `container`; nothing when it has none.
TagResult flac_tags_not_carried(const std::string& source_path, std::string_view container);

}  // namespace kestrune
