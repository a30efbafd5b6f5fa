// Media benchmark: decode + conversion to 48 kHz against the ffmpeg command line, with where
// its time goes, peak memory of a decode against the decoded data, download throughput
// against the curl command line on loopback HTTPS, and export against cp. Prints one table.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/decode.h"
#include "media/resample.h"
#include "media/cache.h"
#include "media/export.h"
#include "testing/fixtures.h"
#include "testing/https_server.h"
#include "base/uuid.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace lyrafold;
using lyrafold::testing::run;

namespace {

constexpr int kRuns = 5;

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of ours and of the anchor, run alternately so a change in the machine's load
// affects both alike.
std::pair<double, double> medians_alternating(const std::function<void()>& ours, const std::function<void()>& anchor) {
    std::vector<double> a, b;
    for (int i = 0; i < kRuns; ++i) {
        a.push_back(seconds(ours));
        b.push_back(seconds(anchor));
    }
    return {median(a), median(b)};
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Peak resident memory (bytes) of a fresh process that only decodes `file`.
long peak_decode_memory(const fs::path& file) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string mode = "--decode-only";
    std::string path = file.string();
    char* argv[] = {self.data(), mode.data(), path.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss * 1024L;
}

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
        std::exit(1);
    }
}

// The steps of a decode one after the other, each timed alone (medians): decoding to floats
// at the file's rate on one thread, converting that to 48 kHz (resample(), a thread per
// channel), and copying the 48 kHz result once, the floor of writing it to memory.
struct Steps {
    double decode = 0, convert = 0, copy = 0;
};

Steps time_steps(const fs::path& file) {
    std::vector<double> d, c, k;
    for (int i = 0; i < kRuns; ++i) {
        Result<SourceAudio> source = fail("");
        d.push_back(seconds([&] { source = decode_at_source_rate(file); }));
        must(source.ok(), "decode at the source rate");
        Result<Channels> converted = fail("");
        c.push_back(seconds([&] { converted = resample(source->channels, source->rate, kEngineRate); }));
        must(converted.ok(), "resample");
        Channels copy;
        k.push_back(seconds([&] {
            copy.resize(converted->size());
            for (std::size_t ch = 0; ch < copy.size(); ++ch) copy[ch].assign((*converted)[ch].begin(), (*converted)[ch].end());
        }));
    }
    return {median(d), median(c), median(k)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--decode-only") == 0) return decode(argv[2]) ? 0 : 1;
    // `media_bench decode` prints the decode tables alone.
    const bool decode_only = argc == 2 && std::strcmp(argv[1], "decode") == 0;

    lyrafold::testing::TempDir dir;
    std::printf("Media benchmark (medians of %d runs, alternating with command-line anchors; ratios ours/anchor in time)\n\n", kRuns);

    // A 370 s stereo 44.1 kHz song (less 0.1 s: AAC's priming and padding frames would push a
    // full 370 s over the decoder's limit): tones with vibrato and independent noise per channel.
    const fs::path wav = dir / "song.wav";
    must(run("ffmpeg -v error -y -f lavfi -i \"aevalsrc=exprs='0.3*sin(2*PI*220*t+3*sin(2*PI*5*t))+0.15*sin(2*PI*1760*t)*sin(2*PI*0.3*t)+0.1*(random(0)-0.5)|"
             "0.3*sin(2*PI*331*t+2*sin(2*PI*4*t))+0.15*sin(2*PI*2637*t)*sin(2*PI*0.2*t)+0.1*(random(1)-0.5)':s=44100:d=369.9\" -c:a pcm_s16le " +
             q(wav)) == 0,
         "song");
    struct Format {
        const char* name;
        const char* file;
        const char* encode;
    };
    const Format formats[] = {
        {"MP3 192k", "song.mp3", "-c:a libmp3lame -b:a 192k"},
        {"FLAC", "song.flac", "-c:a flac"},
        {"AAC/M4A 192k", "song.m4a", "-c:a aac -b:a 192k"},
    };
    for (const auto& f : formats) must(run("ffmpeg -v error -y -i " + q(wav) + " " + f.encode + " " + q(dir / f.file)) == 0, f.file);

    std::printf("%-14s %10s %10s %7s %11s %12s %7s\n", "decode", "ours s", "ffmpeg s", "ratio", "peak MB", "decoded MB", "ratio");
    std::vector<std::pair<double, double>> decodes;  // ours and ffmpeg, per format
    for (const auto& f : formats) {
        const fs::path file = dir / f.file;
        std::size_t decoded_bytes = 0;
        const auto [ours, anchor] = medians_alternating(
            [&] {
                auto r = decode(file);
                must(r.ok(), "decode");
                decoded_bytes = 0;
                for (const auto& c : *r) decoded_bytes += c.size() * sizeof(float);
            },
            [&] { must(run("ffmpeg -v error -y -i " + q(file) + " -ar 48000 -f f32le /dev/null") == 0, "ffmpeg"); });
        decodes.emplace_back(ours, anchor);
        const long peak = peak_decode_memory(file);
        std::printf("%-14s %10.3f %10.3f %7.2f %11.1f %12.1f %7.2f\n", f.name, ours, anchor, ours / anchor, peak / 1e6,
                    decoded_bytes / 1e6, double(peak) / double(decoded_bytes));
    }
    std::printf("targets: decode ratio <= 0.60, memory ratio <= 1.30\n\n");

    // Where the time goes: the steps alone, one after the other, beside the decode above,
    // which overlaps decoding with converting.
    std::printf("%-14s %10s %10s %10s %10s %10s %10s\n", "steps", "decode s", "convert s", "copy s", "sum s", "decode() s",
                "ffmpeg s");
    for (std::size_t i = 0; i < std::size(formats); ++i) {
        const Format& f = formats[i];
        const Steps steps = time_steps(dir / f.file);
        const auto [ours, anchor] = decodes[i];
        std::printf("%-14s %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f\n", f.name, steps.decode, steps.convert, steps.copy,
                    steps.decode + steps.convert + steps.copy, ours, anchor);
    }
    std::printf("\n");
    if (decode_only) return 0;

    // Download: 200 MB over loopback HTTPS, against curl writing to a file on the same disk.
    constexpr std::uint64_t kBody = 200'000'000;
    auto certs = lyrafold::testing::TestCertificates::make(dir.path());
    lyrafold::testing::HttpsServer server(certs, [](const std::string&) { return lyrafold::testing::plain(200, kBody); });
    lyrafold::testing::TestDirs app(dir / "data", dir / "Downloads");
    PreparedSources prepared;
    const std::string url = server.origin() + "/storage/v1/object/sign/bench/song?token=t";
    std::string last_id;
    const auto [ours_dl, curl_dl] = medians_alternating(
        [&] {
            if (!last_id.empty()) must(release_source(prepared, last_id).ok(), "release");
            auto id = prepare_source(app, prepared, url, server.origin(), {kDownloadTimeLimit, certs.ca});
            must(id.ok(), "prepare");
            last_id = *id;
        },
        [&] {
            must(run("curl -sS --fail --cacert " + q(certs.ca) + " -o " + q(dir / "data" / "curl.out") + " '" + url + "'") == 0,
                 "curl");
        });
    std::printf("%-14s %10s %10s %7s\n", "download", "ours MB/s", "curl MB/s", "ratio");
    std::printf("%-14s %10.0f %10.0f %7.2f\n", "200 MB HTTPS", kBody / 1e6 / ours_dl, kBody / 1e6 / curl_dl, curl_dl / ours_dl);
    std::printf("target: ratio >= 0.90\n\n");

    // Export of the downloaded file against cp of the same file into the same folder.
    fs::create_directories(dir / "Downloads");
    const fs::path cache = *prepared_file(prepared, last_id);
    int n = 0;
    const auto [ours_ex, cp_ex] = medians_alternating(
        [&] { must(export_audio(app, prepared, last_id, "wav", "Bench").ok(), "export"); },
        [&] { must(run("cp " + q(cache) + " " + q(dir / "Downloads" / ("cp-" + std::to_string(n++)))) == 0, "cp"); });
    std::printf("%-14s %10s %10s %7s\n", "export", "ours MB/s", "cp MB/s", "ratio");
    std::printf("%-14s %10.0f %10.0f %7.2f\n", "200 MB copy", kBody / 1e6 / ours_ex, kBody / 1e6 / cp_ex, cp_ex / ours_ex);
    std::printf("target: ratio >= 0.90\n");
    return 0;
}
