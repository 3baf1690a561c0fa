// Loudness figures (ReplayGain and R128 gains) that follow a gain applied to the audio.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// True for REPLAYGAIN_TRACK_GAIN, _ALBUM_GAIN, _TRACK_PEAK, _ALBUM_PEAK, R128_TRACK_GAIN and
// R128_ALBUM_GAIN in any letter case.
bool is_replay_gain_field(std::string_view name);

// True for iTunes' "iTunNORM" volume data (of the source's level, which can't be adjusted exactly)
// and "iTunSMPB" gapless data (an AAC encoder's priming and padding samples), in any letter case:
// both describe the source's audio, not an output's, and are left out of every output.
bool is_stale_itunes_field(std::string_view name);

// The value the field `name` holds once the audio is scaled by `gain_db`: a ReplayGain gain
// ("+6.00 dB") shifted by -gain_db with at least two decimals; a peak ("0.987654") multiplied by
// the linear factor with at least six decimals, rounded up so that it never reads lower than the
// audio's peak; an R128 gain (an integer in 1/256 dB) shifted by -gain_db and kept within its
// 16-bit range. Sign style and unit follow the source value. A value that can't be read, or a
// name that isn't one of these fields, comes back unchanged.
std::string replay_gain_after_gain(std::string_view name, std::string_view value, double gain_db);

}  // namespace kestrune
