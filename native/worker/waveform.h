// The waveform file the chart editor draws: {"duration": seconds, "peaks": [[…], …]}.
#pragma once

#include <cstddef>
#include <string>

#include "base/limits.h"
#include "media/resample.h"

namespace lyrafold::worker {

inline constexpr std::size_t kMaxPeaks = limits::waveform::kMaxPeaks;  // per channel
inline constexpr std::size_t kMaxWaveformBytes = limits::waveform::kMaxBytes;

// One peak per bucket and channel (the sample of largest magnitude, with its sign), about 100
// per second and at most kMaxPeaks, as compact JSON below kMaxWaveformBytes. The duration is
// the exact length of the 48 kHz audio.
std::string waveform_json(const Channels& audio);

}  // namespace lyrafold::worker
