// The window shell's life: creation, the event loop, start-up, and the close protocol
// that turns exit requests into close requests for the page.
#include "shell/gtk.shell.h"

#include <glib-unix.h>

#include <cstdio>

#include "shell/page_runtime.h"
#include "shell/start_trace.h"
#include "shell/startup.h"
#include "shell/window_shell.h"

namespace lyrafold {

GtkShell::GtkShell(ShellOptions options, const AppHandle& app, AudioState& state)
    : options_(std::move(options)), page_policy_(page_policy(options_.default_service)), ctx_{app, state} {
    if (!options_.startup_hook) options_.startup_hook = startup_hook;
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellOptions options, const AppHandle& app, AudioState& state) {
    // The desktop matches the window to its menu entry and icon by this name (the Wayland
    // application id and the X11 window class).
    g_set_prgname(kAppIdentifier);
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(std::string("cannot open display: ") + (display ? display : ""));
    }
    trace_start("gtk-ready");
    gtk_window_set_default_icon_name(kAppIdentifier);
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(options), app, state));
}

GtkShell::~GtkShell() {
    if (warm_source_) g_source_remove(warm_source_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (context_) g_object_unref(context_);
    for (auto& [path, bytes] : page_cache_) g_bytes_unref(bytes);
    drop_handed_over();
}

void GtkShell::run() {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            auto* shell = static_cast<GtkShell*>(self);
            if (auto started = shell->start(); !started) {
                std::fprintf(stderr, "Lyrafold: fataler Fehler beim Start: %s\n", started.error().c_str());
                std::fflush(stderr);
                std::_Exit(101);
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Exit requests from the session (Ctrl+C, a polite kill) take the same route as the
    // close button, so the page can keep unfinished work.
    auto on_signal = [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->request_exit();
        return G_SOURCE_CONTINUE;
    };
    guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
    guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
    in_main_loop_ = true;
    if (!loop_ended_) gtk_main();
    in_main_loop_ = false;
    g_source_remove(sigint);
    g_source_remove(sigterm);
}

Result<Unit> GtkShell::start() {
    create_main_window();
    auto started = options_.startup_hook(ctx_.app);
    trace_start("startup-hook-done");
    return started;
}

void GtkShell::request_exit() {
    if (window_) {
        // Close exactly as the close button would: the page decides.
        gtk_window_close(window_);
        return;
    }
    loop_ended_ = true;
    if (in_main_loop_) gtk_main_quit();
}


gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    if (!self->page_listens_close_) return FALSE;  // no listener: the window closes at once
    self->deliver_close_request();
    return TRUE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->page_listens_close_ = false;
    // The window is gone: the shell raises an exit request, which now ends the loop.
    self->request_exit();
}

void GtkShell::deliver_close_request() {
    webkit_web_view_evaluate_javascript(
        view_, "window.__LYRAFOLD__._closeRequested()", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (error) {
                std::fprintf(stderr, "Could not request window close: %s\n", error->message);
                g_error_free(error);
            }
            if (value) g_object_unref(value);
        },
        nullptr);
}


Result<Unit> run_window_shell(const AppHandle& app, AudioState& state, const StartArgs& args) {
    ShellOptions options;
    options.default_service = args.service;
    options.automation = args.automation;
#ifdef LYRAFOLD_DEV_SERVER
    options.dev_server = true;
#endif
    auto shell = GtkShell::create(std::move(options), app, state);
    if (!shell) return fail(shell.error());
    (*shell)->run();
    return ok();
}

}  // namespace lyrafold
