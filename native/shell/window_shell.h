// The window shell as the program's entry sees it. One back end per platform
// (gtk.shell.cpp on Linux) implements it.
#pragma once

#include "shell/app_handle.h"
#include "shell/app_state.h"
#include "shell/result.h"
#include "shell/start_args.h"

namespace lyrafold {

// Builds the application (main window, embedded page, command bridge, start-up hook) and
// runs its event loop until it exits. An error when the application cannot be built.
Result<Unit> run_window_shell(const AppHandle& app, AudioState& state, const StartArgs& args);

}  // namespace lyrafold
