// The records that cross the command bridge, as JSON: the one place that names their keys
// and key order. A take's record is the same JSON as its stored metadata file, so it is
// read and written by the takes store (media/take.h) and only used here.
#pragma once

#include "audio/request.h"
#include "audio/status.h"
#include "audio/stream.h"
#include "audio/wall_clock.h"
#include "base/json.h"
#include "base/result.h"
#include "media/take.h"
#include "shell/runtime_info.h"

namespace lyrafold {

// Keys in the fixed order running, phase, positionMs, peak, error, takes, latencyMs,
// clickLagsMs, songZeroAtMs, pitch. songZeroAtMs is the wall-clock moment (epoch ms) at which
// the engine has song position 0 heard, moved from the host's clock through `clock`; pitch holds
// each frame {ms, hz}, hz null when unvoiced.
Json to_json(const Status& status, const ClockPair& clock);
// defaultInput, defaultOutput, inputs, outputs.
Json to_json(const Devices& devices);
// platform, architecture, version, audioEngine.
Json to_json(const RuntimeInfo& info);

// Reads the `request` argument of audio_start; on failure the text describes the mismatch
// (the bridge wraps it into its argument-failure text).
Result<Request> request_from_json(const Json& j);

}  // namespace lyrafold
