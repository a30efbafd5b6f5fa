// Song audio in and take audio out: decoding to the engine rate, rate conversion and the
// 24-bit WAV writer. All three are synchronous, keep no state between calls and may run
// on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "shell/result.h"

namespace lyrafold {

// One list of samples per channel; index 0 is the first (left) channel.
using Channels = std::vector<std::vector<float>>;

// Every stored or exchanged sample count is counted at this rate.
inline constexpr std::uint32_t kEngineRate = 48000;

// Longest accepted audio per channel, counted at the file's own rate.
inline constexpr std::uint32_t kMaxSeconds = 370;

// Reads a song file (container detected from its content alone) into one or two channels
// at the engine rate.
Result<Channels> decode(const std::filesystem::path& path);

// Converts every channel from one rate to another. The result has exactly
// ⌊to_rate × len(channel 0) ÷ from_rate⌋ frames per channel, and its first frame
// corresponds to the first input frame. Equal rates give an unchanged copy.
Result<Channels> resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate);

// Writes a mono 48 kHz 24-bit WAVE_FORMAT_EXTENSIBLE file (68-byte header, no other
// chunks), creating or replacing it. Failures carry the file system's own text; a partly
// written file is left for the caller to remove.
Result<Unit> write_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace lyrafold
