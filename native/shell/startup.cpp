/*
 * Start-up only cleans the media cache and returns that result unchanged.
 */
#include "shell/startup.h"

#include "media/cache.h"

namespace lyrafold {

Result<Unit> startup_hook(const AppHandle& app) {
    return cleanup_cache(app);
}

}  // namespace lyrafold
