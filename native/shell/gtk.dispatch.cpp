// Commands from the page: the script-message call path, the window functions and the one
// dispatch both command transports use.
#include "shell/gtk.shell.h"

#include <thread>

#include "shell/bridge.h"
#include "shell/cmd_runner.h"

namespace lyrafold {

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


void GtkShell::dispatch(const std::string& name, Json args, std::function<void(Reply)> reply) {
    const Command* command = find_command(name);
    if (!command) return reply(unknown_command(name));
    if (!command->asynchronous) {
        Args a(args, command->name);
        return reply(command->run(ctx_, a));
    }
    // Asynchronous commands run on the worker pool and reply from the main loop when done,
    // in whatever order they finish.
    struct Pending {
        std::function<void(Reply)> reply;
        Reply result;
    };
    workers_.post([command, ctx = ctx_, args = std::move(args), reply = std::move(reply)]() mutable {
        Args a(args, command->name);
        auto* pending = new Pending{std::move(reply), command->run(ctx, a)};
        g_idle_add(
            [](gpointer p) -> gboolean {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                pending->reply(std::move(pending->result));
                return G_SOURCE_REMOVE;
            },
            pending);
    });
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
    dispatch(call["cmd"], call.contains("args") ? call["args"] : Json::object(), [this, reply, context](Reply r) {
        std::string text;
        if (r.ok && r.bytes) {
            // Moved, not copied: a take can be tens of megabytes.
            Json handed = Json::object();
            handed["ok"] = true;
            handed["bytesAt"] = hand_over(std::move(*r.bytes));
            text = handed.dump();
        } else {
            text = reply_line(r);
        }
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}


}  // namespace lyrafold
