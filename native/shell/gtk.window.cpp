// The main window: its web view, the page's schemes and script handlers, and where the
// page may navigate.
#include "shell/gtk.shell.h"

#include "shell/bridge.h"
#include "shell/page_runtime.h"
#include "shell/start_trace.h"
#include "shell/web_origin.h"

namespace lyrafold {

namespace {

constexpr const char* kTitle = "Lyrafold";
constexpr int kWidth = 1280, kHeight = 880, kMinWidth = 840, kMinHeight = 640;
constexpr const char* kPaper = "#F6F4FC";
constexpr const char* kShellHandler = "lyrafold";
constexpr const char* kCallHandler = "lyrafoldCall";

void open_externally(GtkWindow* window, const char* uri) {
    if (uri && std::string_view(uri).starts_with("https://")) gtk_show_uri_on_window(window, uri, GDK_CURRENT_TIME, nullptr);
}

constexpr const char* kLoadSteps[] = {"load-started", "load-redirected", "load-committed", "load-finished"};

// The page's own timings of its first load, as epoch milliseconds (the page's clock): the
// document's response, the end of parsing (the module scripts run after it), DOMContentLoaded
// (they have run) and the load event. The engine keeps no resource timings for our scheme;
// the scheme handler's own steps say when each file was served.
constexpr const char* kPageTimings = R"JS(
  const t = performance.timing;
  return JSON.stringify([
    ['page-navigation-start', t.navigationStart], ['page-response-end', t.responseEnd],
    ['page-dom-interactive', t.domInteractive], ['page-dom-content-loaded', t.domContentLoadedEventStart],
    ['page-load-event', t.loadEventStart]]);
)JS";

// Prints the page's timings as start-up steps on this process's monotonic clock.
void trace_page_timings(WebKitWebView* view) {
    webkit_web_view_call_async_javascript_function(
        view, kPageTimings, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            Json steps;
            if (value && jsc_value_is_string(value)) {
                char* text = jsc_value_to_string(value);
                steps = Json::parse(text, nullptr, false);
                g_free(text);
            }
            if (error) g_error_free(error);
            if (value) g_object_unref(value);
            if (!steps.is_array()) return trace_start("page-timings-unavailable");
            // Both clocks read at once: the page's epoch times move onto the monotonic clock.
            const double offset_ms = static_cast<double>(g_get_real_time() - g_get_monotonic_time()) / 1e3;
            for (const auto& step : steps)
                if (step.is_array() && step.size() == 2 && step[0].is_string() && step[1].is_number() &&
                    step[1].get<double>() > 0)
                    trace_start_at(step[0].get<std::string>(), step[1].get<double>() - offset_ms);
            trace_start("page-timings-done");
        },
        nullptr);
}

}  // namespace

void GtkShell::create_main_window() {
    // Website data (local storage of the chosen service, drafts, offsets) lives with the
    // program's other per-user files.
    std::string data_dir, cache_dir;
    if (auto dir = ctx_.app.local_data_dir()) data_dir = (*dir / "webview").string();
    cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier / "webview").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One page that never navigates: no back/forward or large resource caches.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (options_.automation) {
        // A driver's session asks for a browsing context: it gets the main web view, which
        // was made for automation below.
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                                                  return static_cast<GtkShell*>(p)->view_;
                                              }),
                                              self);
                         }),
                         this);
    }

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    webkit_web_context_register_uri_scheme(
        context_, std::string(kPageScheme).c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->on_page_request(r); }, this,
        nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string page_pattern = std::string(kPageOrigin) + "/*";
    std::string dev_pattern = std::string(kDevOrigin) + "/*";
    const char* allow[] = {page_pattern.c_str(), options_.dev_server ? dev_pattern.c_str() : nullptr, nullptr};
    const std::string runtime = page_runtime(options_.default_service);
    WebKitUserScript* script = webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, (std::string("script-message-received::") + kShellHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         char* text = jsc_value_to_string(value);
                         static_cast<GtkShell*>(self)->on_shell_message(text);
                         g_free(text);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, kShellHandler);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kCallHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->on_call_message(value, reply);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "is-controlled-by-automation", options_.automation, nullptr));
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options_.dev_server);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GdkRGBA paper;
    gdk_rgba_parse(&paper, kPaper);
    webkit_web_view_set_background_color(view_, &paper);

    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                         auto* self = static_cast<GtkShell*>(p);
                         // A new document has no close listener until it registers one.
                         if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
                             self->page_listens_close_ = false;
                             // Bytes the old document did not fetch are no one's any more.
                             self->drop_handed_over();
                         }
                         if (start_traced()) {
                             trace_start(kLoadSteps[event]);
                             if (event == WEBKIT_LOAD_FINISHED) trace_page_timings(self->view_);
                         }
                         if (event == WEBKIT_LOAD_FINISHED && self->options_.on_page_loaded)
                             self->options_.on_page_loaded();
                     }),
                     this);
    if (options_.automation) {
        // The driver ends its session by closing the browsing context: the window goes and
        // with it the program.
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) {
                             auto* self = static_cast<GtkShell*>(p);
                             if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
                         }),
                         this);
    }
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                         static_cast<GtkShell*>(p)->page_listens_close_ = false;
                     }),
                     this);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer p) -> gboolean {
                         auto* self = static_cast<GtkShell*>(p);
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         // The window shows only the app; links to the web open in the browser.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                             !on_app_origin(uri, self->options_.dev_server)) {
                             if (webkit_navigation_action_is_user_gesture(action)) open_externally(self->window_, uri);
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     this);

    // The web process starts with the load, so the load is asked for before the window is
    // built: building it overlaps with the web process's start.
    std::string start = options_.dev_server ? std::string(kDevOrigin) + "/" : std::string(kPageStart);
    webkit_web_view_load_uri(view_, start.c_str());
    trace_start("load-requested");
    warm_page_cache();

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, kTitle);
    gtk_window_set_role(window_, "main");
    gtk_window_set_default_size(window_, kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = std::string("window { background-color: ") + kPaper + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    trace_start("window-shown");
}


}  // namespace lyrafold
