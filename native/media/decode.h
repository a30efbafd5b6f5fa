// Song audio in: decoding a song file to the engine rate. Synchronous, keeps no state
// between calls and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "base/units.h"
#include "media/resample.h"

namespace lyrafold {

// Longest accepted audio per channel, counted at the file's own rate.
inline constexpr std::uint32_t kMaxSeconds = 370;

// Reads a song file (container detected from its content alone) into one or two channels
// at the engine rate.
Result<Channels> decode(const std::filesystem::path& path);

}  // namespace lyrafold
