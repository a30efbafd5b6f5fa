// lyrafold: the desktop program.
#include <cstdio>

#include "shell/window_shell.h"

int main() {
    static lyrafold::AudioState state;
    if (auto r = lyrafold::run_window_shell(lyrafold::platform_app_handle(), state); !r) {
        std::fprintf(stderr, "Lyrafold konnte nicht starten: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
