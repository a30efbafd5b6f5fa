#include "shell/gtk.shell.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "shell/bridge.h"
#include "shell/cmd_runner.h"
#include "shell/startup.h"
#include "shell/web_origin.h"
#include "shell/window_shell.h"

namespace lyrafold {

namespace {

constexpr const char* kTitle = "Lyrafold";
constexpr int kWidth = 1280, kHeight = 880, kMinWidth = 840, kMinHeight = 640;
constexpr const char* kPaper = "#F6F4FC";
constexpr const char* kShellHandler = "lyrafold";
constexpr const char* kCallHandler = "lyrafoldCall";

// Injected at document start, before the page's own scripts, on the app's origin only.
// It tells the page it runs in the desktop program and carries the few window functions
// the page may use: listening for the close request and destroying its window.
constexpr const char* kPageRuntime = R"JS(
  const listeners = new Set();
  const post = (type) => window.webkit.messageHandlers.lyrafold.postMessage(JSON.stringify({ type }));
  const api = {
    desktop: true,
    bridge: 'ipc://localhost/',
    onCloseRequested(handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const entry = { handler };
      listeners.add(entry);
      if (listeners.size === 1) post('listen-close');
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        listeners.delete(entry);
        if (listeners.size === 0) post('unlisten-close');
      };
    },
    destroyWindow() { post('destroy-window'); },
    // Calls a native command; settles once with its value, or rejects with a plain string.
    invoke(name, args) {
      const call = JSON.stringify({ cmd: String(name), args: args ?? {} });
      return window.webkit.messageHandlers.lyrafoldCall.postMessage(call).then(
        (text) => {
          const reply = JSON.parse(text);
          if (!reply.ok) throw reply.error;
          return 'bytes' in reply ? fromBase64(reply.bytes) : reply.value;
        },
        (error) => { throw typeof error === 'string' ? error : String((error && error.message) || error); });
    },
  };
  const fromBase64 = (text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  };
  Object.defineProperty(api, '_closeRequested', {
    value() {
      for (const entry of [...listeners]) {
        try { entry.handler(); } catch (error) { console.error(error); }
      }
      return listeners.size;
    },
  });
  if (typeof defaultService === 'string') api.defaultService = defaultService;
  Object.defineProperty(window, '__LYRAFOLD__', { value: Object.freeze(api) });
})();)JS";

// The runtime script with the service the program was started with (or none).
std::string page_runtime(const std::optional<std::string>& default_service) {
    const Json service = default_service ? Json(*default_service) : Json(nullptr);
    return "(() => {\n  const defaultService = " + service.dump(-1, ' ', true) + ";" + kPageRuntime;
}

// A service on this machine speaks plain http and ws, which the policy otherwise leaves out.
std::string page_policy(const std::optional<std::string>& default_service) {
    std::string policy(kContentSecurityPolicy);
    if (!default_service || default_service->rfind("http://", 0) != 0) return policy;
    const std::string ws = "ws://" + default_service->substr(std::string_view("http://").size());
    const std::size_t end = policy.find(';', policy.find("connect-src "));
    policy.insert(end, " " + *default_service + " " + ws);
    return policy;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool on_app_origin(const char* uri, bool dev_server) {
    if (!uri) return false;
    std::string_view u(uri);
    auto under = [&](std::string_view origin) {
        return u == origin || (starts_with(u, origin) && (u[origin.size()] == '/' || u[origin.size()] == '?' || u[origin.size()] == '#'));
    };
    return under(kPageOrigin) || (dev_server && under(kDevOrigin));
}

void finish_response(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                     GBytes* body, const std::map<std::string, std::string>& extra_headers) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_bridge(WebKitURISchemeRequest* request, const BridgeResponse& r, const std::string& allow_origin) {
    GBytes* body = g_bytes_new(r.body.data(), r.body.size());
    std::map<std::string, std::string> headers{{"Cache-Control", "no-store"}};
    if (!allow_origin.empty()) headers["Access-Control-Allow-Origin"] = allow_origin;
    finish_response(request, r.status, r.content_type, body, headers);
    g_bytes_unref(body);
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char chunk[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
        if (n <= 0) break;
        body.append(chunk, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

void open_externally(GtkWindow* window, const char* uri) {
    if (uri && starts_with(uri, "https://")) gtk_show_uri_on_window(window, uri, GDK_CURRENT_TIME, nullptr);
}

}  // namespace

GtkShell::GtkShell(ShellOptions options, const AppHandle& app, AudioState& state)
    : options_(std::move(options)), page_policy_(page_policy(options_.default_service)), ctx_{app, state} {
    if (!options_.startup_hook) options_.startup_hook = startup_hook;
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellOptions options, const AppHandle& app, AudioState& state) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(std::string("cannot open display: ") + (display ? display : ""));
    }
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(options), app, state));
}

GtkShell::~GtkShell() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (context_) g_object_unref(context_);
    for (auto& [path, bytes] : page_cache_) g_bytes_unref(bytes);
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
    return options_.startup_hook(ctx_.app);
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

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (std::string_view scheme : {kPageScheme, kBridgeScheme}) {
        std::string s(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    webkit_web_context_register_uri_scheme(
        context_, std::string(kPageScheme).c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->on_page_request(r); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        context_, std::string(kBridgeScheme).c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->on_bridge_request(r); }, this,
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
                                         content, nullptr));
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
                         if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
                             self->page_listens_close_ = false;
                         if (event == WEBKIT_LOAD_FINISHED && self->options_.on_page_loaded)
                             self->options_.on_page_loaded();
                     }),
                     this);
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

    std::string start = options_.dev_server ? std::string(kDevOrigin) + "/" : std::string(kPageStart);
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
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

void GtkShell::on_shell_message(const std::string& message) {
    // Only the app's own page may use the window functions.
    if (!view_ || !on_app_origin(webkit_web_view_get_uri(view_), options_.dev_server)) return;
    Json m = Json::parse(message, nullptr, false);
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) return;
    const std::string type = m["type"];
    if (type == "listen-close") {
        page_listens_close_ = true;
    } else if (type == "unlisten-close") {
        page_listens_close_ = false;
    } else if (type == "destroy-window") {
        // Not from inside the web view's signal emission.
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* self = static_cast<GtkShell*>(p);
                if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
                return G_SOURCE_REMOVE;
            },
            this);
    }
}


void GtkShell::dispatch(const std::string& name, Json args, std::function<void(const Reply&)> reply) {
    const Command* command = find_command(name);
    if (!command) return reply(unknown_command(name));
    if (!command->asynchronous) {
        Args a(args, command->name);
        return reply(command->run(ctx_, a));
    }
    // Asynchronous commands run on a worker each and reply from the main loop when done, in
    // whatever order they finish.
    struct Pending {
        std::function<void(const Reply&)> reply;
        Reply result;
    };
    std::thread([command, ctx = ctx_, args = std::move(args), reply = std::move(reply)]() mutable {
        Args a(args, command->name);
        auto* pending = new Pending{std::move(reply), command->run(ctx, a)};
        g_idle_add(
            [](gpointer p) -> gboolean {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                pending->reply(pending->result);
                return G_SOURCE_REMOVE;
            },
            pending);
    }).detach();
}

void GtkShell::on_call_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only the app's own page runs commands.
    if (!view_ || !on_app_origin(webkit_web_view_get_uri(view_), options_.dev_server) ||
        !jsc_value_is_string(message)) {
        webkit_script_message_reply_return_error_message(reply, "forbidden");
        return;
    }
    char* text = jsc_value_to_string(message);
    Json call = Json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "invalid call");
        return;
    }
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    dispatch(call["cmd"], call.contains("args") ? call["args"] : Json::object(), [reply, context](const Reply& r) {
        JSCValue* value = jsc_value_new_string(context, reply_line(r).c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

void GtkShell::on_page_request(WebKitURISchemeRequest* request) {
    auto not_found = [request](GQuark domain, int code, const std::string& message) {
        GError* e = g_error_new_literal(domain, code, message.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    };
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!on_app_origin(webkit_uri_scheme_request_get_uri(request), false))
        return not_found(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* file = find_file(options_.files, path);
    if (!file) return not_found(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path + " not found");
    // Each file is decompressed once; the page asks for it again on every reload.
    auto it = page_cache_.find(file->path);
    if (it == page_cache_.end()) {
        auto text = decompress(*file);
        if (!text) return not_found(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, text.error());
        it = page_cache_.emplace(file->path, g_bytes_new(text->data(), text->size())).first;
    }
    finish_response(request, 200, std::string(file->content_type), it->second,
                    {{"Content-Security-Policy", page_policy_},
                     {"X-Content-Type-Options", "nosniff"}});
}

void GtkShell::on_bridge_request(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    bool from_app = view_ && webkit_uri_scheme_request_get_web_view(request) == view_ &&
                    origin_allowed(origin, options_.dev_server) &&
                    on_app_origin(webkit_web_view_get_uri(view_), options_.dev_server);
    if (!from_app) {
        // No command runs for another origin, and it gets no readable answer either.
        finish_bridge(request, refused("forbidden"), "");
        return;
    }
    auto name = command_from_uri(webkit_uri_scheme_request_get_uri(request));
    if (!name || !method || std::string_view(method) != "POST") {
        finish_bridge(request, refused("expected POST ipc://localhost/<command>"), origin);
        return;
    }
    g_object_ref(request);
    dispatch(*name, args_from_body(read_body(request)), [request, origin](const Reply& r) {
        finish_bridge(request, to_response(r), origin);
        g_object_unref(request);
    });
}

}  // namespace lyrafold

namespace lyrafold {

Result<Unit> run_window_shell(const AppHandle& app, AudioState& state, const StartArgs& args) {
    ShellOptions options;
    options.default_service = args.service;
#ifdef LYRAFOLD_DEV_SERVER
    options.dev_server = true;
#endif
    auto shell = GtkShell::create(std::move(options), app, state);
    if (!shell) return fail(shell.error());
    (*shell)->run();
    return ok();
}

}  // namespace lyrafold
