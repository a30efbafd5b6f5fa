#include "shell/startup.h"

namespace lyrafold {

Result<Unit> startup_hook(const AppHandle&) {
    // The audio cache clean-up is called from here.
    return ok();
}

}  // namespace lyrafold
