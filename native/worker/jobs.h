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
    std::string singer;             // the singer's user id; empty: mixed, but in no voice file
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
    bool voice_files = true;  // each singer's voice in a file of its own beside the mix
    std::size_t threads = 2;  // takes cleaned and tuned at once; the result is the same for any count
};

// A singer's voice as it went into the mix, written to `out_dir` / `file`.
struct VoiceFile {
    std::string singer;
    std::string file;  // limits::paths::voice(singer)
};

struct MixJobOutput {
    std::int64_t duration_ms = 0;
    Loudness loudness;
    std::vector<VoiceFile> voices;
};

// The mix before its loudness step: every take cleaned, tuned and placed at its song position,
// the voices coloured by the preset over the instrumental (and the guide). With `voice_files`,
// writes each singer's voice, stereo and from song start, with the gain and preset it had in the
// mix (limits::paths::voice), so that the instrumental and the voice files add up to this mix.
// They are float WAV: before the loudness step a voice may pass full scale.
struct Premix {
    Channels mix;
    std::vector<VoiceFile> voices;
};
Result<Premix> premix(const MixJobInput& input, const std::filesystem::path& out_dir, const Progress& progress);

// The premix normalised to −14 LUFS / −1 dBTP, written as limits::paths::kMixWav and
// limits::paths::kMixMp3 into `out_dir` beside the voice files.
Result<MixJobOutput> run_mix_job(const MixJobInput& input, const std::filesystem::path& out_dir,
                                 const Progress& progress);

// The reference pitch of a chart on a 10 ms grid (empty when it has none).
std::vector<float> reference_pitch_of(const nlohmann::json& chart);

}  // namespace lyrafold::worker
