// The worker's audio files: 48 kHz 24-bit or float WAV of one or two channels, and VBR MP3.
// Both are written under a temporary name beside the target and renamed into place, so a
// file under its final name is always complete.
#pragma once

#include <filesystem>

#include "media/resample.h"
#include "media/wav_writer.h"
#include "base/result.h"

namespace lyrafold::worker {

// WAVE_FORMAT_EXTENSIBLE, 24-bit, 48 kHz, with the same sample mapping as the take writer:
// clamped to ±1, times 2^23 − 1, rounded half away from zero, NaN as 0.
Result<Unit> write_wav24(const std::filesystem::path& path, const Channels& audio);

// WAVE_FORMAT_EXTENSIBLE, 32-bit float, 48 kHz, unclamped (NaN as 0): for audio that may
// pass full scale, such as a voice before the mix's loudness step.
Result<Unit> write_wav_float(const std::filesystem::path& path, const Channels& audio);

// Stereo MP3 from LAME's VBR mode at quality 2 (around 190 kbit/s), with the tag frame that
// lets players know its exact length.
Result<Unit> write_mp3(const std::filesystem::path& path, const Channels& stereo);

}  // namespace lyrafold::worker
