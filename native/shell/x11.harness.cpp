// Xlib kept in a file of its own: its macros (Status, None, Bool) clash with C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace lyrafold::harness {

namespace {

long window_pid(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

// The window with this title, owned by process pid (any process when pid is 0).
Window find_window(Display* d, Window w, const char* title, long pid) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = std::string(name) == title && (pid == 0 || window_pid(d, w) == pid);
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title, pid);
    if (children) XFree(children);
    return found;
}

// One connection for the whole test: polling with a new connection each time can exhaust
// the server's client slots while the program under test is connecting.
Display* display() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}

}  // namespace

bool x11_window_exists(const char* title, long pid) {
    Display* d = display();
    return d && find_window(d, DefaultRootWindow(d), title, pid) != 0;
}

bool x11_display_answers(const char* name) {
    Display* d = XOpenDisplay(name);
    if (d) XCloseDisplay(d);
    return d != nullptr;
}

// What a window manager sends when the user presses the close button.
bool x11_press_close(const char* title, long pid) {
    Display* d = display();
    if (!d) return false;
    Window w = find_window(d, DefaultRootWindow(d), title, pid);
    if (w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
    }
    return w != 0;
}

}  // namespace lyrafold::harness
