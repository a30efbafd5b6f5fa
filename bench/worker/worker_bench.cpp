// The processing worker's figures: a 6-minute stereo song through the song job (wall time
// and peak memory of a fresh process), a mix of 4 voices × 40 lines, and the separation's
// SDR beside the naive mid/side anchor. Run alone: `build/bench/worker/worker_bench`.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "media/decode.h"
#include "media/resample.h"
#include "media/wav_writer.h"
#include "worker/audio_out.h"
#include "worker/jobs.h"
#include "worker/separate.h"
#include "worker/testing/signals.h"

using namespace lyrafold;
using namespace lyrafold::worker;
namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs `work` in a fresh child process: its wall time and its own peak resident memory.
Run in_child(const std::function<bool()>& work) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_mib = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

std::vector<testing::SungPhrase> phrases_for(double seconds) {
    std::vector<testing::SungPhrase> out;
    const double notes[] = {220.0, 246.9, 261.6, 196.0, 293.7};
    int k = 0;
    for (double t = 2.0; t + 4.0 < seconds; t += 4.5, ++k) out.push_back({t, 3.4, notes[k % 5]});
    return out;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/lyrafold-worker-bench-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    const double length = 360.0;
    std::printf("making a %.0f s stereo song …\n", length);
    const auto voice = testing::synthetic_voice(phrases_for(length), length);
    Channels song = testing::synthetic_accompaniment(length);
    for (auto& ch : song) for (std::size_t i = 0; i < voice.size(); ++i) ch[i] = 0.6f * ch[i] + voice[i];
    if (!write_mp3(dir / "song.mp3", song)) return 1;
    const double decoded_mib = double(song.size() * song[0].size() * sizeof(float)) / (1 << 20);

    // Anchor: decoding alone, in a fresh process, in the same run.
    const Run decode_only = in_child([&] { return bool(decode(dir / "song.mp3")); });
    fs::create_directory(dir / "song");
    const Run song_job = in_child([&] {
        auto r = run_song_job({dir / "song.mp3", std::nullopt, "Bench", ""}, dir / "song", {});
        if (!r) std::fprintf(stderr, "song job: %s\n", r.error().c_str());
        return bool(r);
    });

    // 4 voices × 40 lines: every voice sings 40 of the song's lines, 4.05 s takes.
    std::vector<MixTake> takes;
    for (int v = 0; v < 4; ++v) {
        for (int line = 0; line < 40; ++line) {
            const double start = 2.0 + 4.5 * double((line * 2 + v) % 78) - 0.25;
            const fs::path file = dir / ("take-" + std::to_string(v) + "-" + std::to_string(line) + ".wav");
            auto tone = testing::harmonic_tone(196.0 * std::pow(2.0, (v * 3 - 7) / 1200.0), 4.05, 0.2);
            if (!write_wav24(file, Channels{tone})) return 1;
            takes.push_back({file, std::int64_t(start * 48000)});
        }
    }
    auto mix_run = [&](bool tune, const char* preset) {
        const fs::path out = dir / ("mix-" + std::string(preset) + (tune ? "-tuned" : ""));
        fs::create_directory(out);
        MixJobInput in;
        in.instrumental = dir / "song" / kInstrumentalFile;
        in.guide = dir / "song" / kVocalsFile;
        in.chart = nlohmann::json::parse(std::ifstream(dir / "song" / kChartFile));
        in.takes = takes;
        in.preset = preset;
        in.pitch_correction = tune;
        in.strength = 0.6;
        in.guide_blend = true;
        return in_child([&] {
            auto r = run_mix_job(in, out, {});
            if (!r) std::fprintf(stderr, "mix job: %s\n", r.error().c_str());
            return bool(r);
        });
    };
    const Run mix_plain = mix_run(false, "party");
    const Run mix_tuned = mix_run(true, "party");

    // Separation quality on the whole song, against the mid/side anchor.
    Channels accompaniment = testing::synthetic_accompaniment(length);
    for (auto& ch : accompaniment) for (float& x : ch) x *= 0.6f;
    const Stems stems = MaskSeparator{}.separate(song, {});
    std::vector<float> mid(voice.size()), side(voice.size()), minus_side(voice.size());
    for (std::size_t i = 0; i < voice.size(); ++i) {
        mid[i] = 0.5f * (song[0][i] + song[1][i]);
        side[i] = 0.5f * (song[0][i] - song[1][i]);
        minus_side[i] = -side[i];
    }
    const double voice_sdr = testing::sdr_db(voice, stems.voice[0]), voice_anchor = testing::sdr_db(voice, mid);
    const double acc_sdr = 0.5 * (testing::sdr_db(accompaniment[0], stems.accompaniment[0]) +
                                  testing::sdr_db(accompaniment[1], stems.accompaniment[1]));
    const double acc_anchor = 0.5 * (testing::sdr_db(accompaniment[0], side) + testing::sdr_db(accompaniment[1], minus_side));

    std::printf("\n%-44s %10s %12s %s\n", "figure", "value", "target", "");
    std::printf("%-44s %9.2fs %12s  (anchor; peak %.0f MiB)\n", "decode 6-min MP3 alone", decode_only.seconds, "",
                decode_only.peak_mib);
    std::printf("%-44s %9.2fs %12s  %s\n", "song job wall time", song_job.seconds, "<= 20 s", song_job.ok ? "" : "FAILED");
    std::printf("%-44s %9.2fx %12s  (%.0f MiB of %.0f MiB decoded)\n", "song job peak memory / decoded song",
                song_job.peak_mib / decoded_mib, "<= 4x", song_job.peak_mib, decoded_mib);
    std::printf("%-44s %9.2fs %12s  %s\n", "mix 4 voices x 40 lines, party", mix_plain.seconds, "<= 15 s",
                mix_plain.ok ? "" : "FAILED");
    std::printf("%-44s %9.2fs %12s  %s\n", "  same with pitch correction", mix_tuned.seconds, "<= 15 s",
                mix_tuned.ok ? "" : "FAILED");
    std::printf("%-44s %9.0f MiB\n", "mix peak memory (with pitch correction)", mix_tuned.peak_mib);
    std::printf("%-44s %9.2f dB %11s  (anchor L+R %.2f dB)\n", "voice SDR, 6-min song", voice_sdr, "> anchor", voice_anchor);
    std::printf("%-44s %9.2f dB %11s  (anchor L-R %.2f dB)\n", "accompaniment SDR, 6-min song", acc_sdr, "> anchor", acc_anchor);
    fs::remove_all(dir);
    return song_job.ok && mix_plain.ok && mix_tuned.ok ? 0 : 1;
}
