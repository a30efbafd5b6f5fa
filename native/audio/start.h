// audio_start: checks a request, resolves its audio files and starts the engine thread.
#pragma once

#include <memory>

#include "audio/device.h"
#include "audio/request.h"
#include "audio/status.h"
#include "audio/wall_clock.h"
#include "base/app_handle.h"
#include "media/cache.h"

namespace lyrafold {

// Returns as soon as the engine thread runs; the outcome appears in the status. `arrived` is
// the clocks read when the request arrived: a scheduled start is placed on the host's clock
// from it, so the checks and the file lookups here do not move the start.
Result<Unit> audio_start(const AppHandle& app, RunState& state, PreparedSources& prepared, const Request& request,
                         std::shared_ptr<Host> host, const ClockPair& arrived);

}  // namespace lyrafold
