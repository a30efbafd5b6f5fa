// Helpers shared by the engine's tests: a private data directory and source files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "media/audio_codec.h"
#include "media/uuid.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"

namespace lyrafold::test_support {

class TempDirs final : public AppHandle {
public:
    explicit TempDirs(std::filesystem::path base) : base_(std::move(base)) {}
    Result<std::filesystem::path> local_data_dir() const override { return base_; }
    Result<std::filesystem::path> downloads_dir() const override { return base_ / "Downloads"; }

private:
    std::filesystem::path base_;
};

// A 32-bit float WAV file of the channels at 48 kHz.
inline void write_float_wav(const std::filesystem::path& path, const Channels& ch) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto c = static_cast<std::uint16_t>(ch.size());
    const auto frames = static_cast<std::uint32_t>(ch[0].size());
    f.write("RIFF", 4);
    u32(36 + frames * c * 4);
    f.write("WAVEfmt ", 8);
    u32(16), u16(3), u16(c), u32(48000), u32(48000 * c * 4), u16(c * 4), u16(32);
    f.write("data", 4);
    u32(frames * c * 4);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (const auto& chan : ch) f.write(reinterpret_cast<const char*>(&chan[i]), 4);
}

// Registers a source file in the prepared table as audio_prepare would, and returns its id.
inline std::string prepare(AudioState& state, const std::filesystem::path& root, const Channels& channels) {
    std::string id = new_uuid();
    std::filesystem::path path = root / ("cache-" + id + ".audio");
    write_float_wav(path, channels);
    (*state.prepared.lock())->emplace(id, path);
    return id;
}

}  // namespace lyrafold::test_support
