// The start-up hook, run once on the main thread after the main window exists.
#pragma once

#include "base/app_handle.h"
#include "base/result.h"

namespace lyrafold {

// A failure ends start-up with a fatal report (exit status 101).
Result<Unit> startup_hook(const AppHandle& app);

}  // namespace lyrafold
