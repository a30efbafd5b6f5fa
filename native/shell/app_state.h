// The one piece of managed native state, created at start and handed to commands.
#pragma once

#include "audio/status.h"
#include "media/cache.h"

namespace lyrafold {

// The engine's run status and stop flag (RunState), and the prepared-source table. Each
// area is handed only its part.
struct AudioState : RunState {
    PreparedSources prepared;
};

}  // namespace lyrafold
