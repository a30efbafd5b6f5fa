// lyrafold-press-close <pid>: presses the close button of the Lyrafold window of that process,
// as a window manager does (a WM_DELETE_WINDOW message), for end-to-end tests under Xvfb,
// where no window manager draws one. Exits 1 when the process has no such window.
#include <cstdio>
#include <cstdlib>

namespace lyrafold::harness {
bool x11_press_close(const char* title, long pid);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lyrafold-press-close <pid>\n");
        return 2;
    }
    return lyrafold::harness::x11_press_close("Lyrafold", std::atol(argv[1])) ? 0 : 1;
}
