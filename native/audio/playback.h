// What a run plays and what it keeps: the 48 kHz stereo playback buffer of each mode and
// the cutting of an aligned recording into one stored take per line.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "audio/request.h"
#include "media/decode.h"
#include "media/take.h"

namespace lyrafold {

// Two channels of run_frames() samples. Decodes the source and the guide when given.
Result<Channels> build_playback(const Request& request, Mode mode, const std::optional<std::filesystem::path>& source,
                                const std::optional<std::filesystem::path>& guide);

// The mixing step alone, on decoded audio: exposed so it can be tested and measured
// without files. `guide` may be empty (no guide).
Channels mix_playback(const Request& request, Mode mode, const Channels& source, const Channels& guide);

// Cut position of one line in the aligned signal: samples [start, end).
struct Cut {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
// Rounded sample positions of the line's cut (before the range checks).
Cut cut_for(const Request& request, const Line& line);
// The `Take` record of a cut, without id and creation time.
Take take_for(const Request& request, const Line& line, Cut cut);

// Cuts, scores (against the request's reference pitch, when given) and stores one take per
// line, in line order, into the audio root.
Result<std::vector<Take>> cut_takes(const Request& request, std::span<const float> aligned,
                                    const std::filesystem::path& root);

}  // namespace lyrafold
