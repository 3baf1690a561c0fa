// The ID3v2 tag of a WAV file, opened through TagLib. RIFF/WAVE files go to TagLib directly;
// an RF64 file keeps its tag in an "id3 " chunk, which is read and written here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <taglib/id3v2tag.h>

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

}  // namespace kestrune
