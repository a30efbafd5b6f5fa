// The anchor of the shell benchmark's launch figure: the smallest WebKitGTK window, a
// GtkWindow holding a WebKitWebView with default settings that loads one small local HTML
// page, then ends. It prints the same steps as the program's start-up trace
// ("lyrafold-start <step> <CLOCK_MONOTONIC ms>" on standard error), so both launches are
// read the same way, up to the page's load event.
//   shell_anchor <page.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <cstdio>

namespace {

void step(const char* name) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "lyrafold-start %s %.3f\n", name, now.tv_sec * 1e3 + now.tv_nsec / 1e6);
    std::fflush(stderr);
}

constexpr const char* kLoadSteps[] = {"load-started", "load-redirected", "load-committed", "load-finished"};

// The page's load event on the page's clock (epoch ms), moved onto the monotonic clock.
void read_load_event(WebKitWebView* view) {
    webkit_web_view_evaluate_javascript(
        view, "performance.timing.loadEventStart", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value && jsc_value_is_number(value)) {
                const double offset_ms = (g_get_real_time() - g_get_monotonic_time()) / 1e3;
                std::fprintf(stderr, "lyrafold-start page-load-event %.3f\n", jsc_value_to_double(value) - offset_ms);
            }
            if (value) g_object_unref(value);
            step("page-timings-done");
            gtk_main_quit();
        },
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    step("main");
    if (argc != 2) {
        std::fprintf(stderr, "usage: shell_anchor <page.html>\n");
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    step("gtk-ready");
    g_signal_connect(webkit_web_context_get_default(), "initialize-web-process-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { step("web-process-spawn"); }), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 880);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                         step(kLoadSteps[event]);
                         if (event == WEBKIT_LOAD_FINISHED) read_load_event(view);
                     }),
                     nullptr);
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    step("window-shown");
    gtk_main();
    return 0;
}
