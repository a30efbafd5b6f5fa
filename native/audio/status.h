// The engine's published state, shared between the engine thread and audio_status, and
// the stop flag that audio_stop sets.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/device.h"
#include "base/guarded.h"
#include "media/take.h"

namespace lyrafold {

// One live pitch frame of a record run: the song position it describes and its pitch (0 Hz
// = unvoiced).
struct LivePitch {
    double ms = 0;
    float hz = 0;
};

struct Status {
    bool running = false;
    std::string phase;
    double positionMs = 0;
    float peak = 0;
    // Frames tracked since the last audio_status, which drains them (audio/pitch_feed.h).
    std::vector<LivePitch> pitch;
    std::string error;
    std::vector<Take> takes;
    std::optional<double> latencyMs;
    // The three click lags of that calibration, in click order.
    std::optional<std::array<double, 3>> clickLagsMs;
    std::optional<DeviceInstant> songZeroAt;
};

// The engine's part of the managed state. Shared handles, so an engine thread keeps them
// after audio_start has returned.
struct RunState {
    std::shared_ptr<Guarded<Status>> status = std::make_shared<Guarded<Status>>();
    // Set by audio_stop without a lock; orders no other data.
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lyrafold
