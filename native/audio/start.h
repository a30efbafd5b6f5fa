// audio_start: checks a request, resolves its audio files and starts the engine thread.
#pragma once

#include <memory>

#include "audio/device.h"
#include "audio/request.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"

namespace lyrafold {

// Returns as soon as the engine thread runs; the outcome appears in the status.
Result<Unit> audio_start(const AppHandle& app, AudioState& state, const Request& request,
                         std::shared_ptr<Host> host);

}  // namespace lyrafold
