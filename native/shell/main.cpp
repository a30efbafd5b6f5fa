// lyrafold: the desktop program.
#include <cstdio>
#include <string>
#include <vector>

#include "shell/runtime_info.h"
#include "shell/start_args.h"
#include "shell/start_trace.h"
#include "shell/window_shell.h"

// Exits with kBadStartArgument for bad arguments. It exits with 0 after printing the version or
// after the shell ends, and with 1 when the shell fails.
int main(int argc, char** argv) {
    lyrafold::trace_start("main");
    // argv[0] is skipped only when argc is positive, so an empty argv gives an empty argument
    // list.
    auto args = lyrafold::read_start_args(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!args) {
        std::fprintf(stderr, "%s\n", args.error().c_str());
        return lyrafold::kBadStartArgument;
    }
    if (args->version) {
        std::printf("Lyrafold %s\n", lyrafold::kVersion);
        return 0;
    }
    // Static, so the state lives for the whole process, beyond the shell that refers to it.
    static lyrafold::AudioState state;
    if (auto r = lyrafold::run_window_shell(lyrafold::platform_app_handle(), state, *args); !r) {
        std::fprintf(stderr, "Lyrafold konnte nicht starten: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
