// Measurements of a song for its chart: tempo, key and fingerprint (the pitch contour is
// media/pitch.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/pitch.h"
#include "media/resample.h"

namespace lyrafold::worker {

// Tempo in beats per minute from the beat tracker, folded into 60 to 200; 120 when the
// song has no clear beat.
double estimate_bpm(std::span<const float> mono);

// The key from the song's average chroma against major and minor key profiles, named the
// German way: "A-Moll", "Fis-Dur", "B-Dur" (B is B flat, H is B natural).
std::string estimate_key(std::span<const float> mono);

// The acoustic fingerprint of the first two minutes, or nothing when the song is too short
// or the fingerprint would be longer than the chart allows.
std::optional<std::string> fingerprint(std::span<const float> mono);

// The average of all channels.
std::vector<float> mono_mix(const Channels& audio);

}  // namespace lyrafold::worker
