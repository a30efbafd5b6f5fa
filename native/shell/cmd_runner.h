// One line of the headless command runner: a call as JSON in, a reply as JSON out.
#pragma once

#include <string>
#include <string_view>

#include "shell/commands.h"

namespace lyrafold {

// {"ok":true,"value":…}, {"ok":true,"bytes":"<base64>"} or {"ok":false,"error":"…"}.
// The base64 form is for this text runner only; the window hands bytes to its page as bytes.
std::string run_command_line(CommandContext& ctx, std::string_view line);

// The reply as one JSON line in that same form.
std::string reply_line(const Reply& reply);

}  // namespace lyrafold
