// MP4 (".m4a") tag helpers for the ALAC route.
#include <exception>
#include <string>
#include <string_view>
#include <filesystem>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <taglib/tfilestream.h>

#include "platform/platform.hpp"
#include "tags/replay_gain.hpp"
#include "tags/tags.hpp"

namespace kestrune {

namespace {

// The name of a freeform item ("----:com.apple.iTunes:NAME"), or "" for any other item.
std::string freeform_name(const TagLib::String& key) {
    const std::string text = key.to8Bit(true);
    if (!text.starts_with("----:")) return {};
    return text.substr(text.rfind(':') + 1);
}

// Items that describe the source's audio, not the output's: iTunes' volume data of the old level,
// and an AAC encoder's gapless figures (priming and padding samples), with which a player would
// cut real audio off the ALAC output.
bool is_stale_audio_item(const TagLib::String& key) { return is_stale_itunes_field(freeform_name(key)); }

TagLib::MP4::Item adjusted_replay_gain(const std::string& name, const TagLib::MP4::Item& item, double gain_db) {
    TagLib::StringList values;
    for (const TagLib::String& value : item.toStringList()) {
        values.append(TagLib::String(replay_gain_after_gain(name, value.to8Bit(true), gain_db), TagLib::String::UTF8));
    }
    return TagLib::MP4::Item(values);
}

}  // namespace

TagResult copy_missing_mp4_items(const std::string& source_path, const std::string& target_path, double gain_db,
                                 bool with_cover) {
    TagResult result;
    try {
        const std::filesystem::path source_file = path_from_utf8(source_path);
        const std::filesystem::path target_file = path_from_utf8(target_path);
        TagLib::FileStream source_stream(source_file.c_str(), true);  // read-only: never opened for writing
        TagLib::MP4::File source(&source_stream, false);
        if (!source.isValid()) throw std::runtime_error("cannot read the tags of " + source_path);
        const TagLib::MP4::Tag* source_tag = source.tag();
        if (source_tag == nullptr || source_tag->isEmpty()) return result;

        TagLib::MP4::File target(target_file.c_str(), false);
        if (!target.isValid() || target.tag() == nullptr) throw std::runtime_error("cannot open " + target_path);
        TagLib::MP4::Tag* target_tag = target.tag();
        bool changed = false;
        // Volume data for the old level would make players undo the gain.
        const TagLib::MP4::ItemMap written = target_tag->itemMap();
        for (auto it = written.begin(); it != written.end(); ++it) {
            if (!is_stale_audio_item(it->first) && (with_cover || it->first != "covr")) continue;
            target_tag->removeItem(it->first);
            changed = true;
        }
        const TagLib::MP4::ItemMap items = source_tag->itemMap();
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (is_stale_audio_item(it->first) || (!with_cover && it->first == "covr")) continue;
            const std::string name = freeform_name(it->first);
            if (is_replay_gain_field(name)) {
                // Set even when the encode carried the atom: the value must match the new level.
                target_tag->setItem(it->first, adjusted_replay_gain(name, it->second, gain_db));
            } else if (!target_tag->contains(it->first)) {
                target_tag->setItem(it->first, it->second);
            } else {
                continue;
            }
            changed = true;
        }
        if (changed && !target.save()) throw std::runtime_error("cannot save the tags of " + target_path);
    } catch (const std::exception& error) {
        result.add({TagNote::Kind::failed, "all MP4 tags", error.what(), {}});
    }
    return result;
}

}  // namespace kestrune
