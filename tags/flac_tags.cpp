// FLAC tag carry-over: every Vorbis comment field and every picture block of the source is
// copied into the freshly encoded output.
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>

#include <taglib/tfilestream.h>
#include <taglib/id3v2framefactory.h>

#include "platform/platform.hpp"
#include "tags/replay_gain.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

// A field-by-field copy of a picture block, so the copy owns its data.
std::unique_ptr<TagLib::FLAC::Picture> copy_of(const TagLib::FLAC::Picture& picture) {
    auto copy = std::make_unique<TagLib::FLAC::Picture>();
    copy->setType(picture.type());
    copy->setMimeType(picture.mimeType());
    copy->setDescription(picture.description());
    copy->setWidth(picture.width());
    copy->setHeight(picture.height());
    copy->setColorDepth(picture.colorDepth());
    copy->setNumColors(picture.numColors());
    copy->setData(picture.data());
    return copy;
}

// Copies every field; ReplayGain values follow the gain the audio was scaled by.
void copy_comment_fields(TagLib::Ogg::XiphComment& source, TagLib::Ogg::XiphComment& target, double gain_db) {
    const TagLib::Ogg::FieldListMap& fields = source.fieldListMap();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        target.removeFields(it->first);
        const std::string name = it->first.to8Bit(true);
        for (const TagLib::String& value : it->second) {
            const std::string adjusted = replay_gain_after_gain(name, value.to8Bit(true), gain_db);
            target.addField(it->first, TagLib::String(adjusted, TagLib::String::UTF8), false);
        }
    }
    // Pictures stored as comment fields (METADATA_BLOCK_PICTURE) are kept apart from the
    // other fields by the tag library; they belong to the comment block all the same.
    for (const TagLib::FLAC::Picture* picture : source.pictureList()) target.addPicture(copy_of(*picture).release());
}

void copy_flac(const std::string& source_path, const std::string& target_path, double gain_db) {
    const std::filesystem::path source_file = path_from_utf8(source_path);
    TagLib::FileStream source_stream(source_file.c_str(), true);  // read-only: never opened for writing
    TagLib::FLAC::File source(&source_stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!source.isValid()) throw std::runtime_error("cannot read " + source_path + " as a FLAC file");
    TagLib::Ogg::XiphComment* source_comment = source.hasXiphComment() ? source.xiphComment(false) : nullptr;
    if (source_comment == nullptr) throw std::runtime_error(source_path + " has no Vorbis comment block");

    const std::filesystem::path target_file = path_from_utf8(target_path);
    TagLib::FLAC::File target(target_file.c_str(), false);
    if (!target.isValid()) throw std::runtime_error("cannot read " + target_path + " as a FLAC file");
    if (target.readOnly()) throw std::runtime_error("cannot write to " + target_path);

    copy_comment_fields(*source_comment, *target.xiphComment(true), gain_db);
    for (const TagLib::FLAC::Picture* picture : source.pictureList()) target.addPicture(copy_of(*picture).release());

    if (!target.save()) throw std::runtime_error("cannot save the metadata of " + target_path);
}

}  // namespace

void copy_flac_metadata(const std::string& source_path, const std::string& target_path, double gain_db,
                        const LineSink& report) {
    try {
        copy_flac(source_path, target_path, gain_db);
        report("FLAC metadata and cover art copied successfully");
    } catch (const std::exception& error) {
        report(std::string("Warning: Could not copy FLAC metadata: ") + error.what());
    } catch (...) {
        report("Warning: Could not copy FLAC metadata: unknown error");
    }
}

}  // namespace kestrune
