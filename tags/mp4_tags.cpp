// MP4 (".m4a") tag helpers for the ALAC route.
#include <exception>
#include <filesystem>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <taglib/tfilestream.h>

#include "platform/platform.hpp"
#include "tags/tags.hpp"

namespace kestrune {

void copy_missing_mp4_items(const std::string& source_path, const std::string& target_path) {
    try {
        const std::filesystem::path source_file = path_from_utf8(source_path);
        const std::filesystem::path target_file = path_from_utf8(target_path);
        TagLib::FileStream source_stream(source_file.c_str(), true);  // read-only: never opened for writing
        TagLib::MP4::File source(&source_stream, false);
        if (!source.isValid()) throw std::runtime_error("cannot read the tags of " + source_path);
        const TagLib::MP4::Tag* source_tag = source.tag();
        if (source_tag == nullptr || source_tag->isEmpty()) return;

        TagLib::MP4::File target(target_file.c_str(), false);
        if (!target.isValid() || target.tag() == nullptr) throw std::runtime_error("cannot open " + target_path);
        TagLib::MP4::Tag* target_tag = target.tag();
        bool changed = false;
        const TagLib::MP4::ItemMap items = source_tag->itemMap();
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (target_tag->contains(it->first)) continue;
            target_tag->setItem(it->first, it->second);
            changed = true;
        }
        if (changed && !target.save()) throw std::runtime_error("cannot save the tags of " + target_path);
    } catch (const std::exception& error) {
        print_line(std::string("Warning: Could not copy all MP4 tags: ") + error.what());
    }
}

}  // namespace kestrune
