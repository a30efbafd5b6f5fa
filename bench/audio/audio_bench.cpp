// Audio engine figures: alignment of the longest run against the floor of interpolating the
// signal alone, the click search, building the playback buffer of a 367 s song with guide,
// the live pitch tracker's CPU and its latency from singing to the status, and the peak
// memory of a 6-minute record run against the data it must hold.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_clock.h"
#include "audio/calibrate.h"
#include "audio/playback.h"
#include "audio/sim.host.h"
#include "media/pitch.h"
#include "testing/fixtures.h"
#include "shell/commands.h"

using namespace lyrafold;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The one length shared by every figure: alignment's output length, the test song's frames, and
// the record run's span of 363,000 − (−4,000) ms.
constexpr std::size_t kLongest = 17'616'000;  // 367 s at 48 kHz
constexpr double kMiB = 1024.0 * 1024.0;

// Wall-clock time on the steady clock, so it includes any waiting and time lost to other load,
// unlike the thread CPU figures further down.
double seconds_of(const std::function<void()>& f) {
    auto t = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy and sorts it. For an even count it returns the upper of the two middle values, e.g.
// index 2 of 4. Every caller here passes 3, 5 or 21 values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs of `f`, alternating with `anchor` so that load changes hit both alike.
std::pair<double, double> paired_medians(int runs, const std::function<void()>& f, const std::function<void()>& anchor) {
    // The two medians are taken separately, so they need not come from the same round.
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(seconds_of(f));
        b.push_back(seconds_of(anchor));
    }
    return {median(a), median(b)};
}

// Returns the number after a line that starts with `key` (rfind at 0 is a prefix test). For
// "VmRSS:   123456 kB", stol skips the spaces and stops at " kB", giving 123456. It returns -1
// when no line matches.
long status_kib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// Builds stamp lists as (frame, seconds) pairs every 512 frames. The output clock runs at 48 kHz ×
// 1.0001. The input clock runs at 44.1 kHz × 0.9999 and starts 2 ms later. Both carry ±20 µs of
// jitter, and random noise stands in for the microphone.
void bench_align() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> jitter(-2e-5, 2e-5);
    const double in_rate = 44'100, out_rate = 48'000;
    Stamps out, in;
    // Output stamps run 4,096 frames past the timeline's end, so the last timeline samples still
    // have stamps after them.
    for (std::size_t f = 0; f <= kLongest + 4'096; f += 512)
        out.push_back({double(f), double(f) / (out_rate * 1.0001) + jitter(rng)});
    // 17,616,000 × 44,100 / 48,000 = 16,184,700 input frames, plus 8,192 of margin, gives
    // 16,192,892.
    const std::size_t in_frames = static_cast<std::size_t>(double(kLongest) * in_rate / out_rate) + 8'192;
    for (std::size_t f = 0; f <= in_frames; f += 512)
        in.push_back({double(f), 0.002 + double(f) / (in_rate * 0.9999) + jitter(rng)});
    // The floor reads mic[k + 1] with k below kLongest × 0.99985, so kLongest samples plus the
    // margin keep every read in range.
    std::vector<float> mic(kLongest + 20'000);
    for (auto& v : mic) v = std::uniform_real_distribution<float>(-1, 1)(rng);

    const double step = 0.99985;  // the microphone position per timeline sample, roughly
    auto floor_pass = [&] {
        // Interpolating the signal alone into a new list of N samples, as align must make
        // one: one position per sample, no stamp lookups.
        std::vector<float> floor_out;
        floor_out.reserve(kLongest);
        // Grows the output 2,048 samples at a time with resize, which zero-fills each block before
        // it is written. The floor therefore pays for making a fresh list, as align does. The
        // reserve keeps reallocation out of it.
        for (std::size_t first = 0; first < kLongest; first += 2048) {
            std::size_t count = std::min<std::size_t>(2048, kLongest - first);
            floor_out.resize(first + count);
            for (std::size_t i = first; i < first + count; ++i) {
                double b = double(i) * step;
                auto k = static_cast<std::size_t>(b);
                float frac = static_cast<float>(b - double(k));
                floor_out[i] = mic[k] + frac * (mic[k + 1] - mic[k]);
            }
        }
        // Reading a result against a value that never occurs keeps the interpolation observed, so
        // it cannot be dropped as unused work.
        if (floor_out[1] == 12345.0f) std::puts("");
    };
    // Allocated once, outside the timed lambda. After the first run its pages are already in
    // memory, so later runs time the arithmetic and stores alone.
    std::vector<float> touched(kLongest);
    auto floor_touched = [&] {
        for (std::size_t i = 0; i < kLongest; ++i) {
            double b = double(i) * step;
            auto k = static_cast<std::size_t>(b);
            float frac = static_cast<float>(b - double(k));
            touched[i] = mic[k] + frac * (mic[k + 1] - mic[k]);
        }
    };
    // Sums the lengths of successful alignments. This keeps their results in use, and a zero at
    // the end means both align and align_by_search failed.
    std::size_t sink = 0;
    // In each of the 5 rounds, align runs first and the floor second.
    auto [t_align, t_floor] = paired_medians(
        5,
        [&] {
            auto r = align(mic, 44'100, in, 48'000, out, kLongest);
            sink += r.ok() ? r->size() : 0;
        },
        floor_pass);
    std::vector<double> touched_runs;
    for (int i = 0; i < 5; ++i) touched_runs.push_back(seconds_of(floor_touched));
    double t_touched = median(touched_runs);
    // The search variant is timed once, not as a median.
    double t_search = seconds_of([&] {
        auto r = align_by_search(mic, 44'100, in, 48'000, out, kLongest);
        sink += r.ok() ? r->size() : 0;
    });
    std::printf("align, N = %zu, stamps every 512 frames (44.1 kHz in, 48 kHz out), medians of 5:\n", kLongest);
    std::printf("  align (walking the stamp lists)        %7.3f s\n", t_align);
    std::printf("  floor: interpolating the signal alone  %7.3f s\n", t_floor);
    std::printf("  ratio                                  %7.2f x   (target <= 2.5 x)\n", t_align / t_floor);
    std::printf("  the floor into memory already touched  %7.3f s   (align is %.2f x that)\n", t_touched,
                t_align / t_touched);
    std::printf("  two binary searches per sample, once   %7.3f s   (%.2f x the floor)\n", t_search, t_search / t_floor);
    if (sink == 0) std::printf("  (alignment failed)\n");
}

void bench_calibrate() {
    // Noise with standard deviation 0.01, plus a half-amplitude click 5,000 frames after each
    // click position. Each position + 5,000 + kClickLength must fit within kCalibrateFrames.
    std::vector<float> a(kCalibrateFrames, 0.0f);
    std::mt19937 rng(2);
    for (auto& v : a) v = std::normal_distribution<float>(0, 0.01f)(rng);
    for (std::size_t p : kClickPositions)
        for (std::size_t j = 0; j < kClickLength; ++j) a[p + 5'000 + j] += 0.5f * click()[j];
    std::vector<double> fast, loop;
    double result = 0;
    // Dereferences calibrate's result directly, so each of the 21 runs assumes calibration
    // succeeds on this signal.
    for (int i = 0; i < 21; ++i) fast.push_back(seconds_of([&] { result = *calibrate(a); }));
    for (int i = 0; i < 3; ++i)
        loop.push_back(seconds_of([&] {
            // Multiplying by 0 keeps each search's lag in use without changing `result`.
            for (std::size_t p : kClickPositions) result += double(find_click_by_loop(a, p).lag) * 0;
        }));
    std::printf("\ncalibrate (3 clicks x 24,000 lags x 240 taps), median of 21:\n");
    std::printf("  calibrate                              %7.2f ms  (target <= 3 ms)\n", median(fast) * 1e3);
    std::printf("  the plain double loop, for reference   %7.2f ms\n", median(loop) * 1e3);
}

// Record request from −4,000 ms to end_ms with one line and guide gain 0.3. With end_ms = 363,000,
// the span is 367 s.
Request record_request(double end_ms) {
    Request q;
    q.mode = "record";
    q.startMs = -4'000;
    q.endMs = end_ms;
    q.guideGain = 0.3f;
    q.userId = "6f1c2f1e-8a4b-4c1d-9e2f-0a1b2c3d4e5f";
    q.sessionId = "0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b";
    q.lines = {{"line", 1'000, 5'000}};
    return q;
}

// A 367 s stereo song and guide at 48 kHz as float WAV files (so decoding costs little and
// the figure is the engine's own work).
void write_song(const fs::path& dir) {
    // The wrap keeps the sine's float argument below about 628: 0.01 × 62,832 and 0.013 × 48,332
    // are both about 628.3, near a multiple of 2π. Float precision therefore does not degrade over
    // 17.6 M samples.
    Channels song(2, std::vector<float>(kLongest));
    for (std::size_t i = 0; i < kLongest; ++i) {
        song[0][i] = 0.3f * std::sin(0.01f * float(i % 62'832));
        song[1][i] = 0.3f * std::sin(0.013f * float(i % 48'332));
    }
    testing::write_float_wav(dir / "song.wav", song);
    // The guide is the same audio as the song.
    testing::write_float_wav(dir / "guide.wav", song);
}

void bench_playback(const fs::path& dir) {
    Request q = record_request(363'000);
    std::vector<double> build, mix, copy;
    // Decoded once outside the loop and assumed to succeed. build_playback decodes both files
    // itself on every run, while the mix and copy figures reuse this buffer.
    auto decoded = decode(dir / "song.wav");
    for (int i = 0; i < 3; ++i) {
        build.push_back(seconds_of([&] { (void)build_playback(q, Mode::record, dir / "song.wav", dir / "guide.wav"); }));
        mix.push_back(seconds_of([&] { (void)mix_playback(q, Mode::record, *decoded, *decoded); }));
        copy.push_back(seconds_of([&] {
            // The anchor copies both decoded channels, allocation included.
            Channels c = *decoded;
            if (c[0][1] == 12345.0f) std::puts("");
        }));
    }
    std::printf("\nplayback buffer of a 367 s stereo song with guide (record, startMs -4000), median of 3:\n");
    std::printf("  build_playback (2 x decode 48 kHz WAV + mix)  %6.3f s\n", median(build));
    std::printf("  mixing alone (decoded source and guide)       %6.3f s\n", median(mix));
    std::printf("  anchor: copying the decoded song once         %6.3f s\n", median(copy));
}

// CPU time of the calling thread only, so sleeping and other threads' work are not counted.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A sung-like test signal: 300 ms notes of a harmonic tone stepping through a scale, with
// 100 ms pauses, over a little noise.
std::vector<float> sung_notes(double seconds) {
    std::vector<float> out(std::size_t(seconds * kEngineRate));
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    const double scale[] = {196.0, 220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0};
    double phase = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / kEngineRate;
        // Each note lasts 0.4 s and sounds for its first 0.3 s. At t = 1.35 s, note 3 (261.6 Hz)
        // sounds, since the fmod is 0.15. At t = 1.55 s, the fmod is 0.35, so it is silent. The
        // phase keeps accumulating through silences and note changes, so the tone never jumps in
        // phase. The eight-note scale repeats every 3.2 s.
        const auto note = std::size_t(t / 0.4);
        const bool sounding = std::fmod(t, 0.4) < 0.3;
        phase += 2 * M_PI * scale[note % 8] / kEngineRate;
        out[i] = noise(rng) + (sounding ? float(0.25 * (std::sin(phase) + 0.5 * std::sin(2 * phase))) : 0.0f);
    }
    return out;
}

// The tracker's CPU per second of audio, fed in 512-frame buffers as a device delivers them,
// against the copy into the feed's ring that every buffer costs anyway.
void bench_pitch_cpu() {
    const double audio_s = 60;
    const auto audio = sung_notes(audio_s);
    std::vector<double> track, copy;
    std::size_t voiced = 0;
    for (int run = 0; run < 3; ++run) {
        PitchTracker tracker;
        std::vector<PitchFrame> frames;
        // Reserving one frame per hop keeps the growth of the output vector out of the timed loop.
        frames.reserve(audio.size() / kPitchHop + 1);
        double t = thread_cpu_seconds();
        // The last buffer is shorter when the length is not a multiple of 512.
        for (std::size_t at = 0; at < audio.size(); at += 512)
            tracker.push(std::span(audio).subspan(at, std::min<std::size_t>(512, audio.size() - at)), frames);
        track.push_back(thread_cpu_seconds() - t);
        // Counts frames with a positive pitch from the latest run only.
        voiced = std::size_t(std::count_if(frames.begin(), frames.end(), [](const PitchFrame& f) { return f.hz > 0; }));

        // Holds 524,288 floats. `w` always advances by a full 512, and the ring is a multiple of
        // 512, so a copy never crosses the ring's end.
        std::vector<float> ring(512 * 1024);
        t = thread_cpu_seconds();
        std::size_t w = 0;
        for (std::size_t at = 0; at < audio.size(); at += 512) {
            const std::size_t n = std::min<std::size_t>(512, audio.size() - at);
            std::memcpy(ring.data() + w, audio.data() + at, n * sizeof(float));
            w = (w + 512) % ring.size();
        }
        copy.push_back(thread_cpu_seconds() - t);
        if (ring[w / 2] == 12345.0f) std::printf(" ");  // keeps the copy
    }
    // Fraction of one core per second of audio. For example, 0.3 s of CPU over 60 s of audio is
    // 0.5 %.
    const double per_s = median(track) / audio_s, copy_per_s = median(copy) / audio_s;
    std::printf("\nlive pitch tracker, 60 s of sung notes in 512-frame buffers, thread CPU, median of 3:\n");
    std::printf("  tracker                                %7.3f %% of one core  (%zu voiced frames)\n", per_s * 100, voiced);
    std::printf("  anchor: copying the samples into a ring %6.4f %% of one core\n", copy_per_s * 100);
    // The floor of 1e-12 avoids dividing by zero when the copy measures no CPU time.
    std::printf("  ratio                                  %7.0f x\n", per_s / std::max(copy_per_s, 1e-12));
}

// From singing to the status: devices at real speed (512-frame buffers, a microphone that
// hears the output 20 ms late), the song a row of notes. For each note, the time from the
// moment the singer sang the song position of its first voiced frame (when that position was
// heard) to the audio_status call that first returned that frame, polled every 5 ms. Anchor:
// the round trip a calibration run measures on the same devices.
void bench_pitch_latency() {
    // The simulated microphone hears output device 0 with a 20 ms delay. use_audio_host installs
    // this host for the engine's commands until it is reset to nullptr further down.
    SimHostSpec spec;
    SimDeviceSpec out, mic;
    out.name = "out";
    out.output = true;
    mic.name = "mic";
    mic.input = true;
    mic.config = {1, 48000, SampleFormat::f32};
    mic.loopback_from = 0;
    mic.loopback_delay = 0.020;
    spec.devices = {out, mic};
    spec.default_output = 0;
    spec.default_input = 1;
    auto host = SimHost::create(spec);
    use_audio_host(host);
    const fs::path dir = fs::temp_directory_path() / ("lyra-pitch-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "audio");
    testing::TestDirs dirs(dir, dir / "Downloads");
    AudioState state;
    CommandContext ctx{dirs, state};
    // Starts a run, then polls every 5 ms until the status says it is no longer running. The poll
    // callback also sees the final status.
    auto run = [&](Json req, const std::function<void(const Json&)>& poll) {
        Json s = call_command(ctx, "audio_start", Json{{"request", req}}).value;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            s = call_command(ctx, "audio_status", Json::object()).value;
            if (poll) poll(s);
        } while (s["running"] == true);
        return s;
    };
    // The same Json is later turned into the record request by overwriting mode, endMs, latencyMs,
    // source and lines.
    Json req = {{"mode", "calibrate"},   {"guideGain", 0}, {"startMs", 0}, {"endMs", 1000},
                {"latencyMs", 0},        {"userId", "6f1c2f1e-8a4b-4c1d-9e2f-0a1b2c3d4e5f"},
                {"sessionId", "0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b"}, {"lines", Json::array()}};
    Json calibrated = run(req, nullptr);
    if (!calibrated["latencyMs"].is_number()) {
        std::printf("\nlive pitch latency: calibration failed: %s\n", calibrated.dump().c_str());
        return;
    }
    const double round_trip_ms = calibrated["latencyMs"].get<double>();

    const double song_s = 12;
    req["mode"] = "record";
    req["endMs"] = song_s * 1000;
    req["latencyMs"] = round_trip_ms;
    req["source"] = testing::prepare_file(state.prepared, dir / "audio", {sung_notes(song_s)});
    req["lines"] = Json::parse(R"([{"id":"l","startMs":1000,"endMs":2000}])");
    std::vector<double> latencies;
    // Starting at SIZE_MAX ensures the first voiced note is always counted.
    std::size_t last_note = SIZE_MAX;
    Json done = run(req, [&](const Json& s) {
        const DeviceInstant now = host->now();
        const auto first = host->first_played(0);
        if (!first) return;
        // Unvoiced frames, frames in a note's pause, and notes already counted are skipped, so
        // each note yields one latency from its first voiced frame seen. The first played instant
        // is taken as song position 0. If output started at T and the poll runs at T + 1.52 s, a
        // frame at 1,400 ms gives 120 ms.
        for (const auto& f : s["pitch"]) {
            if (f["hz"].is_null()) continue;
            const double ms = f["ms"].get<double>();
            const auto note = std::size_t(ms / 400);
            if (note == last_note || std::fmod(ms, 400) > 300) continue;
            last_note = note;
            latencies.push_back(lyrafold::seconds(now, *first) * 1000 - ms);
        }
    });
    fs::remove_all(dir);
    use_audio_host(nullptr);
    if (latencies.empty()) {
        std::printf("\nlive pitch latency: no voiced frame seen (%s)\n", done.dump().c_str());
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    // The p95 index is floor(n × 0.95), capped at n − 1. With 30 notes, that is index 28.
    const double med = latencies[latencies.size() / 2];
    const double p95 = latencies[std::min(latencies.size() - 1, std::size_t(double(latencies.size()) * 0.95))];
    std::printf("\nlive pitch latency, sung -> audio_status (simulated devices at real speed, %zu notes, polled every 5 ms):\n",
                latencies.size());
    std::printf("  median                                 %7.1f ms\n", med);
    std::printf("  p95                                    %7.1f ms\n", p95);
    std::printf("  anchor: device round trip (calibrated) %7.1f ms\n", round_trip_ms);
    std::printf("  ratio median / round trip              %7.2f x   (the page polls every 100 ms: add 0-100 ms)\n",
                med / round_trip_ms);
}

// Child process: one record run of the longest length on the simulated host at 48 kHz,
// printing its peak resident memory.
int record_run(const fs::path& dir) {
    // Speed 60 runs the 367 s span in about six seconds. This microphone has a hum and no
    // loopback, and keep_played is off.
    SimHostSpec spec;
    SimDeviceSpec out;
    out.name = "out";
    out.output = true;
    SimDeviceSpec mic;
    mic.name = "mic";
    mic.input = true;
    mic.config = {1, 48000, SampleFormat::f32};
    mic.hum = 0.2f;
    spec.devices = {out, mic};
    spec.default_output = 0;
    spec.default_input = 1;
    spec.speed = 60;
    spec.keep_played = false;
    use_audio_host(SimHost::create(spec));

    testing::TestDirs dirs(dir / "data", dir / "data" / "Downloads");
    fs::create_directories(dir / "data" / "audio");
    // The prepared table is filled directly with the files the parent wrote, so the request can
    // name them by id. Those files must exist before this process starts.
    AudioState state;
    (*state.prepared.lock())->emplace("6e0c3d5a-0a0b-4c0d-8e0f-000000000001", dir / "song.wav");
    (*state.prepared.lock())->emplace("6e0c3d5a-0a0b-4c0d-8e0f-000000000002", dir / "guide.wav");
    CommandContext ctx{dirs, state};
    // VmRSS is taken after setup but before the run. VmHWM later gives the process's peak since it
    // began, so their difference is the growth during the run.
    long baseline = status_kib("VmRSS:");
    Json req = {{"mode", "record"},
                {"source", "6e0c3d5a-0a0b-4c0d-8e0f-000000000001"},
                {"guide", "6e0c3d5a-0a0b-4c0d-8e0f-000000000002"},
                {"guideGain", 0.3},
                {"startMs", -4'000},
                {"endMs", 363'000},
                {"latencyMs", 0},
                {"userId", "6f1c2f1e-8a4b-4c1d-9e2f-0a1b2c3d4e5f"},
                {"sessionId", "0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b"},
                {"lines", Json::parse(R"([{"id":"line","startMs":1000,"endMs":5000}])")}};
    auto t = Clock::now();
    Reply r = call_command(ctx, "audio_start", Json{{"request", req}});
    if (!r.ok) {
        std::printf("  record run refused: %s\n", r.value.dump().c_str());
        return 1;
    }
    Json s;
    // Polls every 50 ms; the run itself lasts a few seconds at 60x.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s = call_command(ctx, "audio_status", Json::object()).value;
    } while (s["running"] == true);
    double took = std::chrono::duration<double>(Clock::now() - t).count();
    long peak = status_kib("VmHWM:");
    // Stereo playback plus mono capture, 4-byte floats: 3 × 17,616,000 × 4 = 211,392,000 bytes,
    // about 201.6 MiB.
    const double must_hold = (2.0 * kLongest + double(kLongest)) * 4 / kMiB;  // playback + capture
    std::printf("\npeak memory of a record run of 367 s (48 kHz devices, simulated at 60x, %.1f s):\n", took);
    // Assumes the final status carries both phase and error as strings.
    std::printf("  run ended with phase %s %s\n", s["phase"].get<std::string>().c_str(),
                s["error"].get<std::string>().c_str());
    std::printf("  peak RSS of the process                      %7.1f MiB\n", double(peak) / 1024);
    std::printf("  peak RSS above the process before the run    %7.1f MiB\n", double(peak - baseline) / 1024);
    std::printf("  data it must hold (playback + capture)       %7.1f MiB\n", must_hold);
    std::printf("  ratio (above the process before the run)     %7.2f x\n", double(peak - baseline) / 1024 / must_hold);
    return 0;
}

}  // namespace

// The child path returns before the directory is created and uses the directory passed in argv[2].
int main(int argc, char** argv) {
    fs::path dir = fs::temp_directory_path() / ("lyra-audio-bench-" + std::to_string(::getpid()));
    if (argc == 3 && std::string(argv[1]) == "--record-run") return record_run(argv[2]);
    fs::create_directories(dir);
    std::printf("Audio engine benchmark (one thread each; the machine may be shared, anchors run alongside)\n\n");
    bench_align();
    bench_calibrate();
    // Written before the playback figure and before the fork, because both bench_playback and the
    // child read song.wav and guide.wav.
    write_song(dir);
    bench_playback(dir);
    bench_pitch_cpu();
    bench_pitch_latency();
    // Flushing before the fork makes the parent's output appear before the child's. Otherwise,
    // text still buffered in the parent could print after the child's lines.
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // Re-running the same binary gives the child a fresh process, so its VmHWM covers only the
        // record run and not the earlier benches' peaks. _exit(127) ends the child without the
        // parent's cleanup if exec fails.
        execl("/proc/self/exe", argv[0], "--record-run", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    fs::remove_all(dir);
    // Passes the child's exit code on, or 1 if it did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
