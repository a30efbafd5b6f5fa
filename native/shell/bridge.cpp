/*
 * Decides whether a page address is the app's origin or lies under it, and in development builds
 * also the dev server's.
 */
#include "shell/bridge.h"

#include <string_view>

#include "shell/web_origin.h"

namespace lyrafold {

bool on_app_origin(const char* uri, bool dev_server) {
    if (!uri) return false;
    std::string_view u(uri);
    auto under = [&](std::string_view origin) {
        return u == origin || (u.substr(0, origin.size()) == origin &&
                               (u[origin.size()] == '/' || u[origin.size()] == '?' || u[origin.size()] == '#'));
    };
    return under(kPageOrigin) || (dev_server && under(kDevOrigin));
}

}  // namespace lyrafold
