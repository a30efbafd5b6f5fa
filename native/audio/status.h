// The engine's published state, shared between the engine thread and audio_status.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "media/take.h"
#include "shell/json.h"

namespace lyrafold {

struct Status {
    bool running = false;
    std::string phase;
    double positionMs = 0;
    float peak = 0;
    std::string error;
    std::vector<Take> takes;
    std::optional<double> latencyMs;
    // The three click lags of that calibration, in click order.
    std::optional<std::array<double, 3>> clickLagsMs;
};

// Keys in the fixed order running, phase, positionMs, peak, error, takes, latencyMs,
// clickLagsMs.
Json to_json(const Status& status);

}  // namespace lyrafold
