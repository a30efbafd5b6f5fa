// The engine thread: one run of the engine from building the playback buffer to its result.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "audio/device.h"
#include "audio/request.h"
#include "audio/status.h"
#include "media/take.h"
#include "base/guarded.h"

namespace lyrafold {

// Everything audio_start resolved for a run.
struct RunInputs {
    Request request;
    Mode mode = Mode::listen;
    std::filesystem::path root;
    std::optional<std::filesystem::path> source;
    std::optional<std::filesystem::path> guide;
    std::optional<DeviceInstant> start_at;  // on the host's clock
};

struct RunOutcome {
    std::vector<Take> takes;
    std::optional<double> latencyMs;
};

// One run, on the calling thread: publishes progress into `status`, honours `stop`.
Result<RunOutcome> run(Host& host, const RunInputs& inputs, const std::atomic<bool>& stop, Guarded<Status>& status);

// The engine thread's body: runs and writes the outcome into `status` as its last act.
void engine_main(std::shared_ptr<Host> host, RunInputs inputs, std::shared_ptr<Guarded<Status>> status,
                 std::shared_ptr<std::atomic<bool>> stop);

}  // namespace lyrafold
