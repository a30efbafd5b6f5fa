// Rate conversion of whole signals at the engine's converter settings.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace lyrafold {

// One list of samples per channel; index 0 is the first (left) channel.
using Channels = std::vector<std::vector<float>>;

// Converts every channel from one rate to another. The result has exactly
// ⌊to_rate × len(channel 0) ÷ from_rate⌋ frames per channel, and its first frame
// corresponds to the first input frame. Equal rates give an unchanged copy.
Result<Channels> resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace lyrafold
