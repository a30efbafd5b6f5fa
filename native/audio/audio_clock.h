// Re-timing a recording onto the playback timeline by the devices' buffer timestamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"

namespace lyrafold {

// One buffer's stamp: its first frame position (at the device's rate) and its time in
// seconds since the run's clock origin.
struct Stamp {
    double frame = 0;
    double time = 0;
};
using Stamps = std::vector<Stamp>;

enum class StampKey { frame = 0, time = 1 };

// The value of the other column where the key column equals x; linear between stamps,
// extrapolated from the first or last segment outside them.
Result<double> interpolate(const Stamps& stamps, StampKey key, double x);

// Sample i of the result is what the microphone captured when playback frame i (at 48 kHz)
// was heard. mic: the capture already converted to 48 kHz; n: the playback length.
Result<std::vector<float>> align(const std::vector<float>& mic, std::uint32_t input_rate, const Stamps& in_stamps,
                                 std::uint32_t output_rate, const Stamps& out_stamps, std::size_t n);

// The same result computed the slow, obvious way: two binary searches per sample. Kept to
// prove that align's walk over the stamp lists gives identical samples.
Result<std::vector<float>> align_by_search(const std::vector<float>& mic, std::uint32_t input_rate,
                                           const Stamps& in_stamps, std::uint32_t output_rate,
                                           const Stamps& out_stamps, std::size_t n);

}  // namespace lyrafold
