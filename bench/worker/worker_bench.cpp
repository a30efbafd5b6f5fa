// The processing worker's figures: a 6-minute stereo song through the song job (wall time
// and peak memory of a fresh process), a mix of 4 voices × 40 lines (without and with the
// singers' voice files, and with pitch correction), and the separation's
// SDR beside the naive mid/side anchor. Run alone: `build/bench/worker/worker_bench`.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/decode.h"
#include "media/resample.h"
#include "worker/audio_out.h"
#include "worker/jobs.h"
#include "worker/separate.h"
#include "worker/testing/signals.h"

using namespace lyrafold;
using namespace lyrafold::worker;
namespace fs = std::filesystem;

namespace {

constexpr double kSongSeconds = 360.0;

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// The peak resident memory of this process so far, in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Runs one job in a fresh process (this program again, started anew): its wall time and its
// own peak resident memory. The peak is read by the process itself: the kernel's count for a
// child (wait4's ru_maxrss) starts from the parent's whole resident memory, even after exec.
Run in_fresh_process(const fs::path& dir, std::vector<std::string> args) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path peak_file = dir / "peak-kib";
    fs::remove(peak_file);
    args.insert(args.begin(), {self, "--job", dir.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Run run;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long kib = -1;
    std::ifstream(peak_file) >> kib;
    run.peak_mib = double(kib) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && kib > 0;
    return run;
}

std::vector<testing::SungPhrase> phrases_for(double seconds) {
    std::vector<testing::SungPhrase> out;
    const double notes[] = {220.0, 246.9, 261.6, 196.0, 293.7};
    int k = 0;
    for (double t = 2.0; t + 4.0 < seconds; t += 4.5, ++k) out.push_back({t, 3.4, notes[k % 5]});
    return out;
}

// 4 voices × 40 lines: every voice sings 40 of the song's lines, 4.05 s takes, each voice a
// few cents off. The files are written once by the parent; the jobs only list them.
std::vector<MixTake> bench_takes(const fs::path& dir, bool write) {
    std::vector<MixTake> takes;
    for (int v = 0; v < 4; ++v) {
        for (int line = 0; line < 40; ++line) {
            const double start = 2.0 + 4.5 * double((line * 2 + v) % 78) - 0.25;
            const fs::path file = dir / ("take-" + std::to_string(v) + "-" + std::to_string(line) + ".wav");
            if (write) {
                auto tone = testing::harmonic_tone(196.0 * std::pow(2.0, (v * 3 - 7) / 1200.0), 4.05, 0.2);
                if (!write_wav24(file, Channels{tone})) return {};
            }
            // Every voice its own singer, so the mix writes four voice files beside it.
            takes.push_back({file, std::int64_t(start * 48000), "00000000-0000-4000-8000-00000000000" + std::to_string(v)});
        }
    }
    return takes;
}

// One job in this (fresh) process: "decode", "song", or
// "mix <preset> <0|1 pitch correction> <0|1 voice files>".
int run_job(const fs::path& dir, const std::string& job, int argc, char** argv) {
    bool done = false;
    if (job == "decode") {
        done = bool(decode(dir / "song.mp3"));
    } else if (job == "song") {
        auto r = run_song_job({dir / "song.mp3", std::nullopt, "Bench", ""}, dir / "song", {});
        if (!r) std::fprintf(stderr, "song job: %s\n", r.error().c_str());
        done = bool(r);
    } else if (job == "mix" && argc == 3) {
        const std::string preset = argv[0];
        const bool tune = std::string(argv[1]) == "1";
        const bool voices = std::string(argv[2]) == "1";
        const fs::path out = dir / ("mix-" + preset + (tune ? "-tuned" : "") + (voices ? "-voices" : ""));
        fs::create_directories(out);
        MixJobInput in;
        in.instrumental = dir / "song" / limits::paths::kInstrumental;
        in.guide = dir / "song" / limits::paths::kVocals;
        in.chart = nlohmann::json::parse(std::ifstream(dir / "song" / limits::paths::kChart));
        in.takes = bench_takes(dir, false);
        in.preset = preset;
        in.pitch_correction = tune;
        in.strength = 0.6;
        in.guide_blend = true;
        in.voice_files = voices;
        auto r = run_mix_job(in, out, {});
        if (!r) std::fprintf(stderr, "mix job: %s\n", r.error().c_str());
        done = bool(r);
    }
    std::ofstream(dir / "peak-kib") << peak_kib() << '\n';
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--job") == 0) return run_job(argv[2], argv[3], argc - 4, argv + 4);

    char pattern[] = "/tmp/lyrafold-worker-bench-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    std::printf("making a %.0f s stereo song …\n", kSongSeconds);
    std::fflush(stdout);
    const auto voice = testing::synthetic_voice(phrases_for(kSongSeconds), kSongSeconds);
    Channels song = testing::synthetic_accompaniment(kSongSeconds);
    for (auto& ch : song) for (std::size_t i = 0; i < voice.size(); ++i) ch[i] = 0.6f * ch[i] + voice[i];
    if (!write_mp3(dir / "song.mp3", song)) return 1;
    const double decoded_mib = double(song.size() * song[0].size() * sizeof(float)) / (1 << 20);
    if (bench_takes(dir, true).empty()) return 1;

    // Anchor: decoding alone, in a fresh process, in the same run.
    const Run decode_only = in_fresh_process(dir, {"decode"});
    fs::create_directory(dir / "song");
    const Run song_job = in_fresh_process(dir, {"song"});
    const Run mix_alone = in_fresh_process(dir, {"mix", "party", "0", "0"});
    const Run mix_plain = in_fresh_process(dir, {"mix", "party", "0", "1"});
    const Run mix_tuned = in_fresh_process(dir, {"mix", "party", "1", "1"});

    // Separation quality on the whole song, against the mid/side anchor.
    Channels accompaniment = testing::synthetic_accompaniment(kSongSeconds);
    for (auto& ch : accompaniment) for (float& x : ch) x *= 0.6f;
    std::vector<float> mid(voice.size()), side(voice.size()), minus_side(voice.size());
    for (std::size_t i = 0; i < voice.size(); ++i) {
        mid[i] = 0.5f * (song[0][i] + song[1][i]);
        side[i] = 0.5f * (song[0][i] - song[1][i]);
        minus_side[i] = -side[i];
    }
    const Stems stems = MaskSeparator{}.separate(std::move(song), {});
    const double voice_sdr = testing::sdr_db(voice, stems.voice[0]), voice_anchor = testing::sdr_db(voice, mid);
    const double acc_sdr = 0.5 * (testing::sdr_db(accompaniment[0], stems.accompaniment[0]) +
                                  testing::sdr_db(accompaniment[1], stems.accompaniment[1]));
    const double acc_anchor = 0.5 * (testing::sdr_db(accompaniment[0], side) + testing::sdr_db(accompaniment[1], minus_side));

    std::printf("\n%-44s %10s %12s %s\n", "figure", "value", "target", "");
    std::printf("%-44s %9.2fs %12s  (anchor; peak %.0f MiB = %.2fx)\n", "decode 6-min MP3 alone", decode_only.seconds,
                "", decode_only.peak_mib, decode_only.peak_mib / decoded_mib);
    std::printf("%-44s %9.2fs %12s  %s\n", "song job wall time", song_job.seconds, "<= 20 s", song_job.ok ? "" : "FAILED");
    std::printf("%-44s %9.2fx %12s  (%.0f MiB of %.0f MiB decoded)\n", "song job peak memory / decoded song",
                song_job.peak_mib / decoded_mib, "<= 4x", song_job.peak_mib, decoded_mib);
    std::printf("%-44s %9.2fs %12s  %s\n", "mix 4 voices x 40 lines, party, mix alone", mix_alone.seconds, "",
                mix_alone.ok ? "" : "FAILED");
    std::printf("%-44s %9.2fs %12s  (%.2fx the mix alone) %s\n", "  same with the 4 voice files", mix_plain.seconds,
                "<= 15 s", mix_plain.seconds / mix_alone.seconds, mix_plain.ok ? "" : "FAILED");
    std::printf("%-44s %9.2fs %12s  (%.2fx the decode anchor) %s\n", "  same with pitch correction", mix_tuned.seconds,
                "<= 15 s", mix_tuned.seconds / decode_only.seconds, mix_tuned.ok ? "" : "FAILED");
    std::printf("%-44s %9.0f MiB\n", "mix peak memory (with pitch correction)", mix_tuned.peak_mib);
    std::printf("%-44s %9.2f dB %11s  (anchor L+R %.2f dB)\n", "voice SDR, 6-min song", voice_sdr, "> anchor", voice_anchor);
    std::printf("%-44s %9.2f dB %11s  (anchor L-R %.2f dB)\n", "accompaniment SDR, 6-min song", acc_sdr, "> anchor", acc_anchor);
    // Kept on request, so one job can be run again under a profiler: `worker_bench --job DIR song`.
    if (std::getenv("WORKER_BENCH_KEEP")) {
        std::printf("\nkept %s\n", dir.c_str());
    } else {
        fs::remove_all(dir);
    }
    return song_job.ok && mix_alone.ok && mix_plain.ok && mix_tuned.ok ? 0 : 1;
}
