// The command table: the one place that names the native commands the page may call.
// Each call gets exactly one reply; operations report failure as a German text that the
// bridge passes on unchanged. Only the bridge's own call errors (unknown name, bad
// argument) are English.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "shell/app_state.h"
#include "base/json.h"
#include "base/result.h"

namespace lyrafold {

struct Reply {
    bool ok = true;
    Json value;                                      // result, or the failure text as a JSON string
    std::optional<std::vector<std::uint8_t>> bytes;  // raw-bytes success (audio_read_take)

    static Reply success(Json value) { return {true, std::move(value), std::nullopt}; }
    static Reply raw(std::vector<std::uint8_t> data) { return {true, nullptr, std::move(data)}; }
    static Reply failure(std::string text) { return {false, Json(std::move(text)), std::nullopt}; }
};

struct CommandContext {
    const AppHandle& app;
    AudioState& state;
};

// Reads the page's arguments by key, producing the bridge's argument-failure text.
class Args {
public:
    Args(const Json& args, std::string_view command) : args_(args), command_(command) {}

    Result<std::string> text(const char* key) const;
    // Absent when the key is missing or null.
    Result<std::optional<std::string>> optional_text(const char* key) const;
    // The raw value under a key that must be present; the caller checks its shape and
    // reports a mismatch through wrong_kind().
    Result<const Json*> value(const char* key) const;

    Error missing(const char* key) const;
    Error wrong_kind(const char* key, std::string_view detail) const;

private:
    const Json& args_;
    std::string_view command_;
};

struct Command {
    std::string_view name;
    // Runs on the worker pool instead of the main thread; may reply out of order.
    bool asynchronous;
    Reply (*run)(CommandContext& ctx, const Args& args);
};

std::span<const Command> command_table();

// Case-sensitive lookup; nullptr for a name that is not in the table.
const Command* find_command(std::string_view name);

// "Command <name> not found"
Reply unknown_command(std::string_view name);

// Runs one call to completion on the calling thread, asynchronous commands included.
// The window's bridge dispatches asynchronous commands to its worker pool instead.
Reply call_command(CommandContext& ctx, std::string_view name, const Json& args);

// Wraps an operation's result as the reply.
template <typename T>
Reply reply_from(Result<T> result) {
    if (!result) return Reply::failure(result.error());
    if constexpr (std::is_same_v<T, Unit>)
        return Reply::success(nullptr);
    else
        return Reply::success(Json(std::move(result).value()));
}

}  // namespace lyrafold
