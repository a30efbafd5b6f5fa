// The application handle commands use to find per-user folders. One back end per platform.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace lyrafold {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // The application's per-user local data directory (not created here).
    virtual Result<std::filesystem::path> local_data_dir() const = 0;
    // The user's Downloads folder as the desktop names it.
    virtual Result<std::filesystem::path> downloads_dir() const = 0;
};

// The application identifier the per-user folders are named after.
inline constexpr const char* kAppIdentifier = "app.lyrafold.desktop";

// The handle for the platform the program was built for.
const AppHandle& platform_app_handle();

}  // namespace lyrafold
