// What the shell puts into the page: the runtime script injected before the page's own
// scripts (the desktop flag, the close protocol, the command call) and the security policy
// the page's files are served with.
#pragma once

#include <optional>
#include <string>

namespace lyrafold {

// The runtime script, with the service the program was started with (or none).
std::string page_runtime(const std::optional<std::string>& default_service);

// The fixed policy, widened by a plain-http service on this machine where one was given.
std::string page_policy(const std::optional<std::string>& default_service);

}  // namespace lyrafold
