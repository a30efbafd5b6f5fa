// audio_start: checks a request, resolves its audio files and starts the engine thread.
#pragma once

#include <memory>

#include "audio/device.h"
#include "audio/request.h"
#include "audio/status.h"
#include "base/app_handle.h"
#include "media/cache.h"

namespace lyrafold {

// Returns as soon as the engine thread runs; the outcome appears in the status.
Result<Unit> audio_start(const AppHandle& app, RunState& state, PreparedSources& prepared, const Request& request,
                         std::shared_ptr<Host> host);

}  // namespace lyrafold
