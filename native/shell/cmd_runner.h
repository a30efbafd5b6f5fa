// One line of the headless command runner: a call as JSON in, a reply as JSON out.
#pragma once

#include <string>
#include <string_view>

#include "shell/commands.h"

namespace lyrafold {

// {"ok":true,"value":…}, {"ok":true,"bytes":"<base64>"} or {"ok":false,"error":"…"}.
std::string run_command_line(CommandContext& ctx, std::string_view line);

// The reply as one JSON line in that same form.
std::string reply_line(const Reply& reply);

std::string base64_encode(const std::vector<std::uint8_t>& data);

}  // namespace lyrafold
