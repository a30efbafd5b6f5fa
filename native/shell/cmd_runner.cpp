/*
 * Turns one text line into one command call, and that call's reply back into one JSON line.
 * run_command_line parses the call and hands the name and args to call_command. reply_line then
 * writes the Reply as a value, as base64 bytes or as an error.
 */
#include "shell/cmd_runner.h"

#include <glib.h>

namespace lyrafold {

std::string run_command_line(CommandContext& ctx, std::string_view line) {
    Json reply = Json::object();
    // Parsing with exceptions off yields a discarded value for text that is not JSON, so "not
    // json" gets the invalid-call reply instead of throwing.
    Json call = Json::parse(line, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        reply["ok"] = false;
        reply["error"] = "invalid call: expected {\"cmd\": <name>, \"args\": {…}}";
        return reply.dump();
    }
    Json args = call.value("args", Json::object());
    // An explicit "args": null passes through value() as null; replacing it with an empty object
    // gives commands the same shape as a missing key.
    if (args.is_null()) args = Json::object();
    return reply_line(call_command(ctx, call["cmd"].get<std::string>(), args));
}

std::string reply_line(const Reply& r) {
    Json reply = Json::object();
    reply["ok"] = r.ok;
    if (!r.ok)
        reply["error"] = r.value;
    else if (r.bytes) {
        gchar* text = g_base64_encode(r.bytes->data(), r.bytes->size());
        reply["bytes"] = text;
        g_free(text);
    }
    else
        reply["value"] = r.value;
    // The replace handler substitutes invalid UTF-8 in a text instead of throwing, so every call
    // still gets its line.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lyrafold
