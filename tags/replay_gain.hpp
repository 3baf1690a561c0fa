// ReplayGain values that follow a gain applied to the audio.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// True for REPLAYGAIN_TRACK_GAIN, _ALBUM_GAIN, _TRACK_PEAK and _ALBUM_PEAK in any letter case.
bool is_replay_gain_field(std::string_view name);

// The value the ReplayGain field `name` holds once the audio is scaled by `gain_db`: a gain
// ("+6.00 dB") shifted by -gain_db, a peak ("0.987654") multiplied by the linear factor, each
// written with the source value's decimals, sign style and unit. A value that can't be read,
// or a name that isn't a ReplayGain field, comes back unchanged.
std::string replay_gain_after_gain(std::string_view name, std::string_view value, double gain_db);

}  // namespace kestrune
