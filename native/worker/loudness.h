// Loudness of a finished mix (ITU-R BS.1770 / EBU R 128 through libebur128) and its
// normalisation to a streaming level with a true-peak ceiling.
#pragma once

#include "media/resample.h"
#include "base/result.h"

namespace lyrafold::worker {

struct Loudness {
    double integrated_lufs = 0.0;  // −infinity for silence
    double true_peak_dbtp = 0.0;   // the loudest channel
};

Result<Loudness> measure_loudness(const Channels& audio);

// Brings the mix to `target_lufs` integrated and keeps its true peak at or below
// `ceiling_dbtp`, with a look-ahead limiter where the gain alone would exceed it. Silence is
// left as it is.
Result<Loudness> normalise_loudness(Channels& audio, double target_lufs = -14.0, double ceiling_dbtp = -1.0);

// A look-ahead peak limiter: no sample exceeds `ceiling` (linear); the gain falls over the
// 2 ms before a peak and recovers over about 80 ms.
void limit_peaks(Channels& audio, double ceiling);

}  // namespace lyrafold::worker
