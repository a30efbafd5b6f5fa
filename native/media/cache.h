// The audio root directory, the download of prepared sources into it and the table of
// prepared sources. Cache files are named cache-<id>.audio and hold the bytes exactly as
// the service sent them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "shell/app_state.h"
#include "shell/result.h"

namespace lyrafold {

inline constexpr std::uint64_t kMaxSourceBytes = 220'000'000;
inline constexpr std::chrono::milliseconds kDownloadTimeLimit{180'000};

// Texts for an id that is not in the prepared-source table; the caller picks its own.
inline constexpr const char* kPreparedMissingForRun = "Audio bitte erneut laden.";
inline constexpr const char* kPreparedMissingForExport = "Audio bitte zuerst laden.";

// The folder "audio" in the per-user local data directory: created on demand and set to
// owner-only (0700) on every call.
Result<std::filesystem::path> root(const AppHandle& app);

// Start-up clean-up: deletes cache files older than 24 hours and take recordings without
// metadata older than one hour. Fails only when the root cannot be made or listed.
Result<Unit> cleanup_cache(const AppHandle& app);

struct DownloadOptions {
    // The whole exchange, connection and body included.
    std::chrono::milliseconds time_limit = kDownloadTimeLimit;
    // Trust only the authorities in this PEM file instead of the system's public roots.
    // Empty in the program; tests set it to their own authority.
    std::filesystem::path ca_file;
};

// Checks that `url` is an address of the service at `origin` below its signed-object
// download path, https (plain http only on a loopback host, a service on this machine),
// and carries no credentials. Makes no network request.
Result<Unit> check_source_address(const std::string& url, const std::string& origin);

// audio_prepare: downloads the signed address into a new cache file and registers it.
// Returns the prepared id. Safe to run on any number of threads at once.
Result<std::string> prepare_source(const AppHandle& app, AudioState& state, const std::string& url,
                                   const std::string& origin, const DownloadOptions& options = {});

// audio_release: forgets the id and deletes its file. Unknown ids succeed.
Result<Unit> release_source(AudioState& state, const std::string& id);

// The cache file registered for a prepared id; the entry stays. `missing` is the text for
// an id that is not in the table.
Result<std::filesystem::path> prepared_file(AudioState& state, const std::string& id,
                                            std::string_view missing = kPreparedMissingForRun);

}  // namespace lyrafold
