// Helpers for media tests: a private temporary folder, running the ffmpeg/sox command
// line tools, and small WAV files written byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "media/cache.h"
#include "media/resample.h"

namespace lyrafold::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The per-user folders of a test: its own directories. An empty path stands for a folder
// the platform cannot name, which fails with "Kein Datenordner.".
class TestDirs final : public AppHandle {
public:
    TestDirs(std::filesystem::path data, std::filesystem::path downloads)
        : data_(std::move(data)), downloads_(std::move(downloads)) {}
    Result<std::filesystem::path> local_data_dir() const override { return named(data_); }
    Result<std::filesystem::path> downloads_dir() const override { return named(downloads_); }

private:
    static Result<std::filesystem::path> named(const std::filesystem::path& p) {
        if (p.empty()) return fail("Kein Datenordner.");
        return p;
    }

public:

private:
    std::filesystem::path data_, downloads_;
};

// Runs a shell command; returns its exit status. Output goes to the test log.
int run(const std::string& command);
// Runs a shell command and returns what it printed on standard output.
std::string run_output(const std::string& command);

// A canonical 44-byte-header WAV: 16-bit PCM, or 32-bit float when `as_float`.
// `interleaved` holds frames × channels samples.
void write_plain_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                     std::span<const float> interleaved, bool as_float = false);

// A 32-bit float WAV file of the channels at the engine rate.
void write_float_wav(const std::filesystem::path& path, const Channels& channels);

// Writes the channels as a cache file in `root` and registers it as audio_prepare would;
// returns its prepared id.
std::string prepare_file(PreparedSources& prepared, const std::filesystem::path& root, const Channels& channels);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace lyrafold::testing
