// Per-user folders on Linux, following the XDG base-directory and user-dirs conventions.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/app_handle.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;

// Fails with its text when HOME is unset or empty; both folder methods pass that error on
// unchanged.
Result<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME ist nicht gesetzt.");
    return fs::path(home);
}

fs::path config_home(const fs::path& home) {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is ignored, so the file is looked for under ~/.config.
    if (v && *v && fs::path(v).is_absolute()) return v;
    return home / ".config";
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs: a quoted value, "$HOME/…" or an absolute path.
std::optional<fs::path> xdg_download_dir(const fs::path& home) {
    // An absolute XDG_DOWNLOAD_DIR in the environment wins over the file; a missing or unreadable
    // file ends the loop at once and gives nothing.
    if (const char* v = std::getenv("XDG_DOWNLOAD_DIR"); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    std::ifstream in(config_home(home) / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        const std::string key = "XDG_DOWNLOAD_DIR=";
        // Only the first line that sets the key decides; every other line is skipped.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() < 2 || value.front() != '"') return std::nullopt;
        auto close = value.find('"', 1);
        if (close == std::string::npos) return std::nullopt;
        value = value.substr(1, close - 1);
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            // "$HOME/Music" gives rest "/Music" and so home/Music, while "$HOMEX" is refused.
            if (!rest.empty() && rest.front() != '/') return std::nullopt;
            fs::path p = home;
            if (rest.size() > 1) p /= rest.substr(1);
            // "$HOME/" alone means the desktop has no separate Downloads folder.
            return p;
        }
        // Any other value counts only as an absolute path; otherwise downloads_dir falls back to
        // ~/Downloads.
        if (!value.empty() && value.front() == '/') return fs::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

class LinuxAppHandle final : public AppHandle {
public:
    Result<fs::path> local_data_dir() const override {
        const char* v = std::getenv("XDG_DATA_HOME");
        // An empty or relative XDG_DATA_HOME is ignored, and the folder is
        // ~/.local/share/<identifier> instead.
        if (v && *v && fs::path(v).is_absolute()) return fs::path(v) / kAppIdentifier;
        auto home = home_dir();
        if (!home) return fail(home.error());
        return *home / ".local" / "share" / kAppIdentifier;
    }

    Result<fs::path> downloads_dir() const override {
        auto home = home_dir();
        if (!home) return fail(home.error());
        if (auto dir = xdg_download_dir(*home)) return *dir;
        return *home / "Downloads";
    }
};

}  // namespace

const AppHandle& platform_app_handle() {
    // One handle, built on first use and shared by every caller.
    static const LinuxAppHandle handle;
    return handle;
}

}  // namespace lyrafold
