#include "shell/commands.h"

#include <array>

#include "shell/runtime_info.h"

namespace lyrafold {

namespace {

std::string kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

Error Args::missing(const char* key) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                 "`: command " + std::string(command_) + " missing required key " + key};
}

Error Args::wrong_kind(const char* key, std::string_view detail) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
                 std::string(detail)};
}

Result<const Json*> Args::value(const char* key) const {
    if (!args_.is_object()) return missing(key);
    auto it = args_.find(key);
    if (it == args_.end()) return missing(key);
    return &*it;
}

Result<std::string> Args::text(const char* key) const {
    auto v = value(key);
    if (!v) return Error{v.error()};
    if (!(*v)->is_string()) return wrong_kind(key, "invalid type: " + kind_of(**v) + ", expected a string");
    return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(const char* key) const {
    if (!args_.is_object()) return std::optional<std::string>{};
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return wrong_kind(key, "invalid type: " + kind_of(*it) + ", expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

namespace {

Reply cmd_runtime_info(CommandContext&, const Args&) { return Reply::success(to_json(runtime_info())); }

Reply cmd_audio_stop(CommandContext& ctx, const Args&) {
    ctx.state.stop_flag->store(true);
    return Reply::success(nullptr);
}

// Every command the page may call. Areas add their entries here as they land.
constexpr std::array kCommands = {
    Command{"audio_stop", false, cmd_audio_stop},
    Command{"runtime_info", false, cmd_runtime_info},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

Reply unknown_command(std::string_view name) { return Reply::failure("Command " + std::string(name) + " not found"); }

Reply call_command(CommandContext& ctx, std::string_view name, const Json& args) {
    const Command* c = find_command(name);
    if (!c) return unknown_command(name);
    Args a(args, c->name);
    return c->run(ctx, a);
}

}  // namespace lyrafold
