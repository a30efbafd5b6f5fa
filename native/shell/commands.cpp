/*
 * Holds the table of commands the page may call and the dispatch that runs them. call_command
 * finds an entry by exact name, wraps the raw JSON arguments in Args and runs the entry's handler
 * on the calling thread. Each handler reads its keys through Args and stops at the first missing
 * or mistyped one. It then passes them, with the shared AudioState, to an audio or media operation
 * and turns that result into a Reply, mostly through reply_from. Args builds the English
 * argument-failure texts; operation failures pass through unchanged.
 */
#include "shell/commands.h"

#include <array>

#include "audio/request.h"
#include "audio/start.h"
#include "audio/stream.h"
#include "audio/wall_clock.h"
#include "media/cache.h"
#include "media/export.h"
#include "media/takes.h"
#include "shell/bridge_records.h"
#include "shell/runtime_info.h"

namespace lyrafold {

Error Args::missing(const char* key) const {
    // For key "userId" and command "audio_takes" this gives "invalid args `userId` for command
    // `audio_takes`: command audio_takes missing required key userId", as the tests expect.
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                 "`: command " + std::string(command_) + " missing required key " + key};
}

Error Args::wrong_kind(const char* key, std::string_view detail) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
                 std::string(detail)};
}

Result<const Json*> Args::value(const char* key) const {
    // Arguments that are not an object, such as null, count as missing every key.
    if (!args_.is_object()) return missing(key);
    auto it = args_.find(key);
    if (it == args_.end()) return missing(key);
    return &*it;
}

Result<std::string> Args::text(const char* key) const {
    auto v = value(key);
    if (!v) return Error{v.error()};
    // json_kind names what was found, so {"userId":5} yields "invalid type: integer `5`, expected
    // a string"; a present null fails here too.
    if (!(*v)->is_string()) return wrong_kind(key, "invalid type: " + json_kind(**v) + ", expected a string");
    return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(const char* key) const {
    // Unlike text(), non-object arguments and an absent or null key all succeed with no value;
    // only a present value of another kind fails.
    if (!args_.is_object()) return std::optional<std::string>{};
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return wrong_kind(key, "invalid type: " + json_kind(*it) + ", expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

namespace {

Reply cmd_runtime_info(CommandContext&, const Args&) { return Reply::success(to_json(runtime_info())); }

Reply cmd_audio_stop(CommandContext& ctx, const Args&) {
    // Only sets the shared flag and replies at once; it succeeds with no run going too.
    ctx.state.stop_flag->store(true);
    return Reply::success(nullptr);
}

// Audio engine: devices, run start and status.
Reply cmd_audio_devices(CommandContext&, const Args&) {
    auto devices = list_devices(*audio_host());
    if (!devices) return Reply::failure(devices.error());
    return Reply::success(to_json(*devices));
}

Reply cmd_audio_start(CommandContext& ctx, const Args& args) {
    // First of all, so that reading the request and the checks after it cannot move the start.
    auto host = audio_host();
    const ClockPair arrived = read_clock_pair(*host);
    auto raw = args.value("request");
    if (!raw) return Reply::failure(raw.error());
    auto request = request_from_json(**raw);
    // A request that does not parse becomes an argument error under the key "request", e.g.
    // "invalid args `request` for command `audio_start`: missing field `guideGain`".
    if (!request) return Reply::failure(args.wrong_kind("request", request.error()).text);
    return reply_from(audio_start(ctx.app, ctx.state, ctx.state.prepared, *request, std::move(host), arrived));
}

Reply cmd_audio_status(CommandContext& ctx, const Args&) {
    const ClockPair clock = read_clock_pair(*audio_host());
    // lock() can yield nothing, as after a holder threw while holding it; the command then fails
    // rather than reporting a status.
    auto status = ctx.state.status->lock();
    if (!status) return Reply::failure("Audio-Status nicht verfügbar.");
    Json reply = to_json(**status, clock);
    // Each pitch frame is reported once: the next call gets only newer ones.
    (*status)->pitch.clear();
    return Reply::success(std::move(reply));
}

// Media: prepared sources, takes and export.
Reply cmd_audio_prepare(CommandContext& ctx, const Args& args) {
    auto url = args.text("url");
    if (!url) return Reply::failure(url.error());
    auto origin = args.text("origin");
    if (!origin) return Reply::failure(origin.error());
    return reply_from(prepare_source(ctx.app, ctx.state.prepared, *url, *origin));
}

Reply cmd_audio_release(CommandContext& ctx, const Args& args) {
    auto id = args.text("id");
    if (!id) return Reply::failure(id.error());
    return reply_from(release_source(ctx.state.prepared, *id));
}

Reply cmd_audio_takes(CommandContext& ctx, const Args& args) {
    auto user = args.text("userId");
    if (!user) return Reply::failure(user.error());
    auto session = args.text("sessionId");
    if (!session) return Reply::failure(session.error());
    auto takes = list_takes(ctx.app, *user, *session);
    if (!takes) return Reply::failure(takes.error());
    Json list = Json::array();
    for (const auto& t : *takes) list.push_back(to_json(t));
    return Reply::success(std::move(list));
}

Reply cmd_audio_read_take(CommandContext& ctx, const Args& args) {
    auto id = args.text("id");
    if (!id) return Reply::failure(id.error());
    auto user = args.text("userId");
    if (!user) return Reply::failure(user.error());
    auto bytes = read_take(ctx.app, *id, *user);
    if (!bytes) return Reply::failure(bytes.error());
    // The take goes out as raw bytes rather than JSON; only the text runner turns them into
    // base64.
    return Reply::raw(std::move(*bytes));
}

Reply cmd_audio_delete_take(CommandContext& ctx, const Args& args) {
    auto id = args.text("id");
    if (!id) return Reply::failure(id.error());
    auto user = args.text("userId");
    if (!user) return Reply::failure(user.error());
    return reply_from(delete_take(ctx.app, *id, *user));
}

Reply cmd_audio_export(CommandContext& ctx, const Args& args) {
    auto id = args.text("id");
    if (!id) return Reply::failure(id.error());
    auto extension = args.text("extension");
    if (!extension) return Reply::failure(extension.error());
    // title may be absent or null; the optional is passed on unchanged.
    auto title = args.optional_text("title");
    if (!title) return Reply::failure(title.error());
    return reply_from(export_audio(ctx.app, ctx.state.prepared, *id, *extension, *title));
}

// Every command the page may call. Areas add their entries here as they land.
constexpr std::array kCommands = {
    Command{"audio_devices", false, cmd_audio_devices},
    Command{"audio_prepare", true, cmd_audio_prepare},
    Command{"audio_release", false, cmd_audio_release},
    Command{"audio_start", false, cmd_audio_start},
    Command{"audio_status", false, cmd_audio_status},
    Command{"audio_stop", false, cmd_audio_stop},
    Command{"audio_takes", false, cmd_audio_takes},
    Command{"audio_read_take", false, cmd_audio_read_take},
    Command{"audio_delete_take", false, cmd_audio_delete_take},
    Command{"audio_export", false, cmd_audio_export},
    Command{"runtime_info", false, cmd_runtime_info},
};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
    // A linear scan with exact comparison: case matters, so "Audio_Stop" and "RUNTIME_INFO" are
    // not found, and neither is the empty name.
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

Reply unknown_command(std::string_view name) { return Reply::failure("Command " + std::string(name) + " not found"); }

Reply call_command(CommandContext& ctx, std::string_view name, const Json& args) {
    const Command* c = find_command(name);
    if (!c) return unknown_command(name);
    // Args keeps a reference to args, so it must not outlive this call; the command name it quotes
    // in errors is the table's static name, not the caller's string.
    Args a(args, c->name);
    return c->run(ctx, a);
}

}  // namespace lyrafold
