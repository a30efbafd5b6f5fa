#include "shell/cmd_runner.h"

namespace lyrafold {

std::string base64_encode(const std::vector<std::uint8_t>& data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (std::size_t rest = data.size() - i) {
        std::uint32_t v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string run_command_line(CommandContext& ctx, std::string_view line) {
    Json reply = Json::object();
    Json call = Json::parse(line, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        reply["ok"] = false;
        reply["error"] = "invalid call: expected {\"cmd\": <name>, \"args\": {…}}";
        return reply.dump();
    }
    Json args = call.value("args", Json::object());
    if (args.is_null()) args = Json::object();
    return reply_line(call_command(ctx, call["cmd"].get<std::string>(), args));
}

std::string reply_line(const Reply& r) {
    Json reply = Json::object();
    reply["ok"] = r.ok;
    if (!r.ok)
        reply["error"] = r.value;
    else if (r.bytes)
        reply["bytes"] = base64_encode(*r.bytes);
    else
        reply["value"] = r.value;
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lyrafold
