// The engine on real audio: a private PipeWire server with a null sink, whose monitor
// source records what is played to the sink. Each test process starts the server itself
// (with its own HOME and XDG_RUNTIME_DIR) and stops what it started.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

#include "audio/audio_clock.h"
#include "audio/calibrate.h"
#include "audio/events.h"
#include "audio/stream.h"
#include "testing/fixtures.h"
#include "testing/pipewire.h"
#include "media/takes.h"
#include "shell/commands.h"
#include "shell/engine.harness.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kMonitorDevice;
using testing::kSinkDevice;
constexpr const char* kDisturbed =
    "no undisturbed run in 8 attempts: this machine's scheduler keeps stalling the sound server";
// How far calibrations and takes may move from one pair of streams to the next. The
// timestamps put a click up to about a sample away from where it was played (they carry some
// 20 µs of jitter); the click search rounds that to the nearest whole sample.
constexpr double kRunToRunSamples = 1;

// The server for the whole test process, started before the first test.
class PipeWireEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto started = server_.start();
        ASSERT_TRUE(started.ok()) << started.error();
    }
    void TearDown() override { server_.stop(); }

private:
    testing::PipeWireServer server_;
};

[[maybe_unused]] auto* const server = ::testing::AddGlobalTestEnvironment(new PipeWireEnvironment);

struct RealAudio : ::testing::Test, harness::SinkEngine {
    RealAudio() : SinkEngine("lyra-real-audio") {}

    // One run. The sound server of the test machine now and then delays a cycle, which
    // shows as a jump in the devices' timestamps; the engine then refuses the recording
    // and asks for another take, exactly as a user would be asked. So does the test, at
    // most eight times; every run that ends with a result is checked in full. A machine that
    // gives no undisturbed run in eight cannot show what the test is about: it is skipped, saying so.
    Json run(const Json& req) {
        for (int attempt = 1;; ++attempt) {
            Reply r = call_command(ctx, "audio_start", Json{{"request", req}});
            EXPECT_TRUE(r.ok) << r.value.dump();
            Json s = wait_idle();
            const std::string error = s["error"].get<std::string>();
            bool glitch = error == "Audiolücke über 10 ms. Bitte erneut aufnehmen." ||
                          error == "Audio-Zeitstempel sind unterbrochen. Bitte erneut aufnehmen.";
            if (!glitch) return s;
            if (attempt == 8) {
                disturbed = true;
                return s;
            }
            std::cout << "attempt " << attempt << ": " << error << "\n";
        }
    }
    std::optional<double> calibrate_once() {
        Json s = run(request("calibrate"));
        if (disturbed) return std::nullopt;
        EXPECT_EQ(s["phase"], "Fertig") << s.dump();
        if (!s["latencyMs"].is_number()) return std::nullopt;
        return s["latencyMs"].get<double>();
    }
    bool disturbed = false;  // eight runs in a row were refused for the sound server's stalls
    std::string prepare(const Channels& ch) { return testing::prepare_file(state.prepared, base / "audio", ch); }
};

TEST_F(RealAudio, DevicesListTheSinkAndItsMonitor) {
    Reply r = call_command(ctx, "audio_devices", Json::object());
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto has = [](const Json& list, const char* name) {
        return std::find(list.begin(), list.end(), Json(name)) != list.end();
    };
    EXPECT_TRUE(has(r.value["outputs"], kSinkDevice)) << r.value.dump();
    EXPECT_TRUE(has(r.value["inputs"], kMonitorDevice)) << r.value.dump();
    // The system default's own names ("default", "pipewire", …) are no devices of their own:
    // the page offers the system default once. A default known only by such a name is null.
    for (const char* list : {"outputs", "inputs"})
        for (const char* alias : {"default", "sysdefault", "pipewire", "pulse"})
            EXPECT_FALSE(has(r.value[list], alias)) << r.value.dump();
    for (auto [key, list] : {std::pair{"defaultOutput", "outputs"}, std::pair{"defaultInput", "inputs"}}) {
        const Json& d = r.value[key];
        EXPECT_TRUE(d.is_null() || (d.is_string() && has(r.value[list], d.get<std::string>().c_str()))) << r.value.dump();
    }
}

TEST_F(RealAudio, ThreeCalibrationsInARowAgree) {
    std::vector<double> latencies;
    for (int i = 0; i < 3; ++i) {
        auto l = calibrate_once();
        if (disturbed) GTEST_SKIP() << kDisturbed;
        ASSERT_TRUE(l.has_value());
        latencies.push_back(*l);
    }
    auto [lo, hi] = std::minmax_element(latencies.begin(), latencies.end());
    EXPECT_LE(*hi - *lo, kRunToRunSamples / 48 + 1e-9);
    std::cout << "latencies " << latencies[0] << ", " << latencies[1] << ", " << latencies[2] << " ms\n";
}

TEST_F(RealAudio, RecordedTakeMatchesTheInstrumental) {
    auto latency = calibrate_once();
    if (disturbed) GTEST_SKIP() << kDisturbed;
    ASSERT_TRUE(latency.has_value());
    const std::vector<float> noise = testing::smoothed_noise(48'000 * 4, 5);
    Json req = request("record", 500, 3'000);
    req["source"] = prepare({noise});
    req["latencyMs"] = *latency;
    req["lines"] = Json::parse(R"([{"id":"line-1","startMs":1000,"endMs":2000}])");
    Json s = run(req);
    if (disturbed) GTEST_SKIP() << kDisturbed;
    ASSERT_EQ(s["phase"], "Fertig") << s.dump();
    ASSERT_EQ(s["takes"].size(), 1u);
    Take take = *take_from_json(s["takes"][0]);
    auto wav = decode(base / "audio" / (take.id + ".wav"));
    ASSERT_TRUE(wav.ok()) << wav.error();
    const auto& got = (*wav)[0];
    ASSERT_EQ(got.size(), take.durationSamples);
    // The take, placed at its songStartSample, lines up with the instrumental: the
    // correlation peaks within the run-to-run spread of the timestamps and is close to perfect.
    const auto [best, best_r] = testing::match_take(got, noise, take.songStartSample);
    EXPECT_LE(std::abs(best), kRunToRunSamples) << "latency " << *latency << " ms";
    // Close to perfect: above 0.95 on a quiet machine. A stall of the sound server shorter
    // than the engine's 10 ms limit passes its checks and lowers it (0.93 seen on a virtual
    // machine whose scheduler stalls several times a second); a misplaced take is far below.
    EXPECT_GT(best_r, 0.9);
    std::cout << "calibrated latency " << *latency << " ms, take offset " << best << " samples, correlation " << best_r
              << "\n";
}

// A tone played through the sink comes back through its monitor during a record run: the
// live frames name its pitch and the song position where it starts.
TEST_F(RealAudio, LivePitchOfAToneThroughTheLoopback) {
    auto latency = calibrate_once();
    if (disturbed) GTEST_SKIP() << kDisturbed;
    ASSERT_TRUE(latency.has_value());
    constexpr double kHz = 330;
    std::vector<float> song(48'000 * 3, 0.0f);  // silence, then the tone from 1,000 ms on
    for (std::size_t i = 48'000; i < song.size(); ++i) {
        const double phase = 2 * M_PI * kHz * double(i) / 48'000;
        song[i] = float(0.25 * (std::sin(phase) + 0.5 * std::sin(2 * phase)));
    }
    Json req = request("record", 0, 3'000);
    req["source"] = prepare({song});
    req["latencyMs"] = *latency;
    req["lines"] = Json::parse(R"([{"id":"line-1","startMs":1000,"endMs":2000}])");
    for (int attempt = 1;; ++attempt) {
        ASSERT_TRUE(call_command(ctx, "audio_start", Json{{"request", req}}).ok);
        std::vector<std::pair<double, double>> frames;  // (ms, hz), 0 Hz = unvoiced
        Json s;
        do {
            std::this_thread::sleep_for(20ms);
            s = status();
            for (const auto& f : s["pitch"]) frames.emplace_back(f["ms"].get<double>(), f["hz"].is_null() ? 0.0 : f["hz"].get<double>());
        } while (s["running"] == true);
        // The sound server stalled: another take, as run() does.
        const std::string error = s["error"].get<std::string>();
        if (error == "Audiolücke über 10 ms. Bitte erneut aufnehmen." ||
            error == "Audio-Zeitstempel sind unterbrochen. Bitte erneut aufnehmen.") {
            if (attempt == 8) GTEST_SKIP() << kDisturbed;
            continue;
        }
        ASSERT_EQ(s["phase"], "Fertig") << s.dump();
        ASSERT_FALSE(frames.empty());
        std::size_t in_tone = 0;
        for (const auto& [ms, hz] : frames) {
            if (ms < 1'100 || ms > 2'900) continue;
            ++in_tone;
            ASSERT_GT(hz, 0) << "unvoiced at " << ms << " ms";
            EXPECT_NEAR(1200 * std::log2(hz / kHz), 0, 20) << "at " << ms << " ms";
        }
        EXPECT_GT(in_tone, 150u);
        const auto first = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.second > 0; });
        ASSERT_NE(first, frames.end());
        EXPECT_NEAR(first->first, 1'000, 30);
        ASSERT_EQ(s["takes"].size(), 1u);
        EXPECT_NEAR(s["takes"][0]["timingMs"].get<double>(), 0, 5) << s["takes"][0].dump();
        EXPECT_EQ(s["takes"][0]["pitchAccuracy"], nullptr);  // no reference sent
        std::cout << "first voiced frame at " << first->first << " ms, take timing "
                  << s["takes"][0]["timingMs"].get<double>() << " ms\n";
        return;
    }
}

// Where a scheduled listen run's click was heard, measured on our own recording of the
// monitor. Empty when the sound server delayed a cycle meanwhile (a jump in the recording's
// timestamps), which moves the playback as much as the measurement.
struct ListenMeasure {
    std::optional<double> click_at;  // the click's instant, less the calibrated delay
    double before = 0, after = 0;    // the earliest and latest instant the song may start
};

ListenMeasure measure_listen(RealAudio& t, double latency_ms) {
    ListenMeasure m;
    auto host = audio_host();
    auto inputs = host->devices(Direction::input);
    EXPECT_TRUE(inputs.ok());
    if (!inputs) return m;
    auto device = choose_device(*inputs, std::string(kMonitorDevice), nullptr);
    EXPECT_TRUE(device.ok());
    if (!device) return m;
    auto config = (*device)->default_config(Direction::input);
    EXPECT_TRUE(config.ok());
    if (!config) return m;
    auto channel = std::make_shared<EventChannel>();
    auto stream = input_stream(**device, *config, channel);
    EXPECT_TRUE(stream.ok());
    if (!stream || !(*stream)->start().ok()) return m;
    std::vector<float> captured;
    Stamps stamps;  // absolute seconds on the monotonic clock
    std::atomic<bool> done{false};
    std::thread collector([&] {
        Event e;
        while (!done.load()) {
            if (!channel->queue.try_pop(e)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (auto* ib = std::get_if<InputBuffer>(&e)) {
                stamps.push_back({double(captured.size()), to_seconds(ib->instant)});
                captured.insert(captured.end(), ib->samples.begin(), ib->samples.end());
                channel->recycle(ib->samples);
            }
        }
    });

    std::vector<float> song(48'000 * 2, 0.0f);
    std::copy(click().begin(), click().end(), song.begin() + 24'000);  // 0.5 s into the song
    Json req = t.request("listen", 0, 1'500);
    req["source"] = t.prepare({song});
    req["scheduled"] = true;
    req["delayMs"] = 1'000;
    m.before = to_seconds(host->now()) + 1.0;
    EXPECT_TRUE(call_command(t.ctx, "audio_start", Json{{"request", req}}).ok);
    m.after = to_seconds(host->now()) + 1.0;
    Json s = t.wait_idle();
    std::this_thread::sleep_for(200ms);
    done.store(true);
    collector.join();
    stream->reset();
    EXPECT_EQ(s["phase"], "Fertig") << s.dump();
    EXPECT_FALSE(channel->overrun.load());
    if (captured.size() < 48'000) return m;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        double step = stamps[i].time - stamps[i - 1].time - (stamps[i].frame - stamps[i - 1].frame) / config->rate;
        if (std::fabs(step) > 0.001) {
            std::cout << "the sound server skipped " << step * 1000 << " ms\n";
            return m;
        }
    }
    double best = 0;
    std::size_t at = 0;
    for (std::size_t d = 0; d + kClickLength < captured.size(); ++d) {
        double r = 0;
        for (std::size_t j = 0; j < kClickLength; ++j) r += captured[d + j] * click()[j];
        if (std::fabs(r) > best) best = std::fabs(r), at = d;
    }
    EXPECT_GT(best, 0.05);
    auto heard = interpolate(stamps, StampKey::frame, double(at));
    EXPECT_TRUE(heard.ok());
    if (heard) m.click_at = *heard - latency_ms / 1000.0;
    return m;
}

TEST_F(RealAudio, ScheduledListenStartsOnTime) {
    auto latency = calibrate_once();
    if (disturbed) GTEST_SKIP() << kDisturbed;
    ASSERT_TRUE(latency.has_value());
    ListenMeasure m;
    // A shared test machine may delay the sound server's cycle now and then; each such run is
    // measured again, up to a bound.
    int attempts = 0;
    for (; attempts < 8 && !m.click_at && !HasFailure(); ++attempts) m = measure_listen(*this, *latency);
    if (!m.click_at && !HasFailure()) GTEST_SKIP() << kDisturbed;
    // The click is song time 0.5 s: it must be heard 0.5 s after the scheduled instant.
    EXPECT_GE(*m.click_at, m.before + 0.5 - 0.002) << *m.click_at - (m.before + 0.5);
    EXPECT_LE(*m.click_at, m.after + 0.5 + 0.002) << *m.click_at - (m.after + 0.5);
    std::cout << "latency " << *latency << " ms; click heard " << (*m.click_at - (m.before + 0.5)) * 1000
              << " ms after the earliest possible start, " << (m.after - m.before) * 1000 << " ms window\n";
}

// The callback threads ask for real-time scheduling; root is always granted it.
TEST_F(RealAudio, CallbackThreadsGetRealTimeScheduling) {
    calibrate_once();
    auto scheduling = portaudio_callback_scheduling();
    ASSERT_TRUE(scheduling.has_value());
    std::cout << "callback thread: policy " << scheduling->policy << ", priority " << scheduling->priority << "\n";
    if (geteuid() == 0) {
        EXPECT_TRUE(scheduling->policy == SCHED_FIFO || scheduling->policy == SCHED_RR);
        EXPECT_GT(scheduling->priority, 0);
    }
}

}  // namespace
}  // namespace lyrafold
