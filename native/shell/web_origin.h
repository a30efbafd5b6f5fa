// The page's origin and the security policy the page runs under.
#pragma once

#include <string_view>

namespace lyrafold {

// The embedded files are served under lyrafold://app/.
inline constexpr std::string_view kPageScheme = "lyrafold";
inline constexpr std::string_view kPageOrigin = "lyrafold://app";
inline constexpr std::string_view kPageStart = "lyrafold://app/index.html";

// Development builds load the page from the Vite dev server instead.
inline constexpr std::string_view kDevOrigin = "http://localhost:1420";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "connect-src 'self' ipc: ipc://localhost https: wss: "
    "http://localhost:54321 ws://localhost:54321 http://127.0.0.1:54321 ws://127.0.0.1:54321 "
    "http://localhost:55421 ws://localhost:55421 http://127.0.0.1:55421 ws://127.0.0.1:55421; "
    "img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; "
    "object-src 'none'; "
    "base-uri 'self'";

}  // namespace lyrafold
