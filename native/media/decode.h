// Song audio in: decoding a song file to the engine rate. Synchronous, keeps no state
// between calls and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "base/units.h"
#include "media/resample.h"

namespace lyrafold {

// Longest accepted audio per channel, counted at the file's own rate.
inline constexpr std::uint32_t kMaxSeconds = 370;

// The longest a decode may take, reads included; a stalled read ends it.
inline constexpr std::chrono::seconds kDecodeTimeLimit{60};

// Reads a song file (container detected from its content alone) into one or two channels
// at the engine rate. Only a regular file is opened, only with the accepted containers, and
// nothing it names is opened in turn.
Result<Channels> decode(const std::filesystem::path& path);

// A song's audio as decoded, before any rate conversion.
struct SourceAudio {
    Channels channels;
    std::uint32_t rate = 0;
};

// Reads a song file as decode() does, with the same checks and texts, but on the calling
// thread alone and at the file's own rate. decode() equals this followed by resample() to the
// engine rate, sample for sample; it only overlaps the two steps.
Result<SourceAudio> decode_at_source_rate(const std::filesystem::path& path);

}  // namespace lyrafold
