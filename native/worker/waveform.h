// The waveform file the chart editor draws: {"duration": seconds, "peaks": [[…], …]}.
#pragma once

#include <cstddef>
#include <string>

#include "media/resample.h"

namespace lyrafold::worker {

inline constexpr std::size_t kMaxPeaks = 36000;      // per channel
inline constexpr std::size_t kMaxWaveformBytes = 1000000;

// One peak per bucket and channel (the sample of largest magnitude, with its sign), about 100
// per second and at most kMaxPeaks, as compact JSON below kMaxWaveformBytes. The duration is
// the exact length of the 48 kHz audio.
std::string waveform_json(const Channels& audio);

}  // namespace lyrafold::worker
