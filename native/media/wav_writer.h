// Take audio out: the 24-bit WAV writer. Synchronous; may run on any thread.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"

namespace lyrafold {

// Writes a mono 48 kHz 24-bit WAVE_FORMAT_EXTENSIBLE file (68-byte header, no other
// chunks), creating or replacing it. Failures carry the file system's own text; a partly
// written file is left for the caller to remove.
Result<Unit> write_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace lyrafold
