// The worker's two jobs as functions from input files to output files. Fetching the inputs
// and delivering the outputs is the service client's part (service_client.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/limits.h"
#include "base/result.h"
#include "worker/loudness.h"
#include "worker/progress.h"
#include "worker/separate.h"

namespace lyrafold::worker {

// Output files are named as their objects in the buckets (limits::paths), locally too.

struct SongJobInput {
    std::filesystem::path original;
    std::optional<std::string> lyrics;  // the uploader's lyric text, if any
    std::string title;
    std::string artist;
};

struct SongJobOutput {
    std::int64_t duration_ms = 0;
    nlohmann::json chart;  // also written to limits::paths::kChart
};

// Decodes the song, splits it into accompaniment and voice, and writes limits::paths::kInstrumental
// (stereo), limits::paths::kVocals (mono), limits::paths::kWaveform and limits::paths::kChart into `out_dir`.
Result<SongJobOutput> run_song_job(const SongJobInput& input, const std::filesystem::path& out_dir,
                                   const Progress& progress, const Separator& separator = MaskSeparator{});

struct MixTake {
    std::filesystem::path file;
    std::int64_t start_sample = 0;  // song position of the take's first sample
};

struct MixJobInput {
    std::filesystem::path instrumental;
    std::optional<std::filesystem::path> guide;  // the vocal stem, mixed in when `guide_blend`
    nlohmann::json chart;                        // for its reference pitch
    std::vector<MixTake> takes;
    std::string preset = "clean";
    bool pitch_correction = false;
    double strength = 0.4;
    bool guide_blend = false;
};

struct MixJobOutput {
    std::int64_t duration_ms = 0;
    Loudness loudness;
};

// Places every take at its song position over the instrumental, cleans, tunes and colours
// the voices, normalises the whole to −14 LUFS / −1 dBTP and writes limits::paths::kMixWav and
// limits::paths::kMixMp3 into `out_dir`.
Result<MixJobOutput> run_mix_job(const MixJobInput& input, const std::filesystem::path& out_dir,
                                 const Progress& progress);

// The reference pitch of a chart on a 10 ms grid (empty when it has none).
std::vector<float> reference_pitch_of(const nlohmann::json& chart);

}  // namespace lyrafold::worker
