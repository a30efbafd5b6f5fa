// The platform-independent half of the command bridge: which requests it answers and how a
// command's reply travels back as an HTTP-like response. The window back end does the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands.h"

namespace lyrafold {

struct BridgeResponse {
    int status;                 // 200 success, 400 failure, 403 refused request
    std::string content_type;   // application/json or application/octet-stream
    std::vector<std::uint8_t> body;
};

// The page origins whose requests run commands: the app's own, and the dev server's in
// development builds.
bool origin_allowed(std::string_view origin, bool dev_server);

// Whether a page address lies on the app's origin (or the dev server's in development builds).
bool on_app_origin(const char* uri, bool dev_server);

// "ipc://localhost/runtime_info" → "runtime_info"; nullopt for anything else.
std::optional<std::string> command_from_uri(std::string_view uri);

// The call's arguments from a request body: an empty body means no arguments; a body that
// is not JSON is passed on as null, so every key reads as missing.
Json args_from_body(std::string_view body);

BridgeResponse to_response(const Reply& reply);
BridgeResponse refused(std::string_view why);

}  // namespace lyrafold
