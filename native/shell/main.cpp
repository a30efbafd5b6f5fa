// lyrafold: the desktop program.
#include <cstdio>

#include "shell/gtk.shell.h"

namespace {

// Builds and runs the application; an error when it cannot be built.
lyrafold::Result<lyrafold::Unit> run() {
    static lyrafold::AudioState state;
    lyrafold::ShellOptions options;
#ifdef LYRAFOLD_DEV_SERVER
    options.dev_server = true;
#endif
    auto shell = lyrafold::GtkShell::create(std::move(options), lyrafold::platform_app_handle(), state);
    if (!shell) return lyrafold::fail(shell.error());
    (*shell)->run();
    return lyrafold::ok();
}

}  // namespace

int main() {
    if (auto r = run(); !r) {
        std::fprintf(stderr, "Lyrafold konnte nicht starten: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
