// Measurements of a song for its chart: pitch contour, tempo, key and fingerprint.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/resample.h"

namespace lyrafold::worker {

inline constexpr std::size_t kPitchHop = 480;  // 10 ms at 48 kHz

// Fundamental frequency per 10 ms hop (YIN, computed through the FFT), 0 where the audio is
// unvoiced or silent. Value i describes the samples around i × kPitchHop.
std::vector<float> pitch_track(std::span<const float> mono);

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
