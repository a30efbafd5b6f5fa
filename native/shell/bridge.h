// Which pages may use the command bridge: the app's own, and the dev server's in development
// builds. The window back end asks before it runs a call or a window function.
#pragma once

namespace lyrafold {

// Whether a page address lies on the app's origin (or the dev server's in development builds).
bool on_app_origin(const char* uri, bool dev_server);

}  // namespace lyrafold
