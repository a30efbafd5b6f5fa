// The program's start arguments: --service <origin> (or --service=<origin>) names the
// service the page offers first; --automation lets a WebDriver client drive the web view;
// --version prints the version and ends the program without opening a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lyrafold {

// Exit status of a refused start argument (the text goes to standard error).
inline constexpr int kBadStartArgument = 2;

struct StartArgs {
    // scheme://host[:port], https anywhere or http on this machine; absent when not given.
    std::optional<std::string> service;
    // Test automation: the web view answers WebKitWebDriver's sessions. Only a start argument
    // turns it on; nothing in the page can.
    bool automation = false;
    // Print the version and exit; needs no display.
    bool version = false;
};

// Reads the arguments after the program name. An unknown argument, a missing value or an
// origin that is not allowed fails with the text to print.
Result<StartArgs> read_start_args(const std::vector<std::string>& args);

// The origin as the page gets it (lower-case scheme and host, port only when given), or
// nothing when `text` is not the origin of an https service or of an http one on a
// loopback host (127.0.0.0/8, [::1], localhost), or carries a path, query or fragment.
std::optional<std::string> service_origin(const std::string& text);

}  // namespace lyrafold
