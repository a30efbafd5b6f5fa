// The whole engine on the simulated host, driven as the page drives it: audio_start, then
// audio_status until the run is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/calibrate.h"
#include "audio/sim.host.h"
#include "audio/wall_clock.h"
#include "testing/fixtures.h"
#include "media/decode.h"
#include "media/takes.h"
#include "base/uuid.h"
#include "shell/commands.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestDirs;

// Ids that pass the start checks, which refuse malformed ids such as "abc" or "../x"; takes saved
// by record runs are listed under this pair.
constexpr const char* kUser = "6f1c2f1e-8a4b-4c1d-9e2f-0a1b2c3d4e5f";
constexpr const char* kSession = "0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b";

// A simulated output device that, unless told otherwise, plays two channels at 48 kHz as 32-bit
// float.
SimDeviceSpec output(const char* name, StreamConfig config = {2, 48000, SampleFormat::f32}) {
    SimDeviceSpec d;
    d.name = name;
    d.output = true;
    d.config = config;
    return d;
}
// A simulated input that hears what the device at index `from` plays, `delay` seconds later; it is
// mono 48 kHz float by default.
SimDeviceSpec loopback_input(const char* name, std::size_t from, double delay,
                             StreamConfig config = {1, 48000, SampleFormat::f32}) {
    SimDeviceSpec d;
    d.name = name;
    d.input = true;
    d.config = config;
    d.loopback_from = from;
    d.loopback_delay = delay;
    return d;
}

// Headphones (0) heard by a microphone (1) 12.5 ms later.
SimHostSpec studio() {
    SimHostSpec s;
    // The microphone's loopback_from is 0, the headphones' index in this list, so the defaults and
    // the 12.5 ms echo all rest on this order.
    s.devices = {output("Kopfhörer"), loopback_input("Mikrofon", 0, 0.0125)};
    s.default_output = 0;
    s.default_input = 1;
    // Tests that need slower virtual time lower this to 4, and the failure cases raise it to 32.
    s.speed = 16;
    return s;
}

struct Engine : ::testing::Test {
    // The folder is named after the process id and the test name, so neither parallel processes
    // nor successive tests share one.
    fs::path base = fs::temp_directory_path() / ("lyra-engine-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TestDirs dirs{base, base / "Downloads"};
    AudioState state;
    CommandContext ctx{dirs, state};
    std::shared_ptr<SimHost> host;

    void SetUp() override {
        // Removes anything left by an earlier process with the same id and test name before the
        // audio folder is made.
        fs::remove_all(base);
        fs::create_directories(base / "audio");
        use_host(studio());
    }
    void TearDown() override {
        // No test leaves a run behind: wait until it is over before the host goes away.
        state.stop_flag->store(true);
        wait_idle(30s);
        use_audio_host(nullptr);
        fs::remove_all(base);
    }
    void use_host(SimHostSpec spec) {
        // Keeps `host` pointing at the host the engine now uses, so played() and streams_built()
        // read the one a case installed.
        host = SimHost::create(std::move(spec));
        use_audio_host(host);
    }

    // With no input or output named, runs use the host's default devices; lines is empty, which a
    // record run refuses.
    Json request(const char* mode, double start = 0, double end = 1'000) {
        return Json{{"mode", mode},   {"guideGain", 0},    {"startMs", start}, {"endMs", end},
                    {"latencyMs", 0}, {"userId", kUser}, {"sessionId", kSession}, {"lines", Json::array()}};
    }
    // The request goes under "request", the one key audio_start reads.
    Reply start(const Json& req) { return call_command(ctx, "audio_start", Json{{"request", req}}); }
    Json status() {
        Reply r = call_command(ctx, "audio_status", Json::object());
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value;
    }
    // Polls every 5 ms; once `limit` passes it returns the last status even if the run still goes,
    // so the caller's check fails instead of hanging.
    Json wait_idle(std::chrono::milliseconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        Json s = status();
        while (s["running"] == true && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            s = status();
        }
        return s;
    }
    // Starts a run and returns its final status; the start itself must be accepted.
    Json run(const Json& req) {
        Reply r = start(req);
        EXPECT_TRUE(r.ok) << r.value.dump();
        Json s = wait_idle();
        EXPECT_EQ(s["running"], false);
        return s;
    }

    // Returns the id that a request names as its source or guide.
    std::string prepare(const Channels& channels) { return testing::prepare_file(state.prepared, base / "audio", channels); }
};

// A click train: the click at every `every` frames from `first` on.
std::vector<float> clicks(std::size_t frames, std::size_t first, std::size_t every) {
    std::vector<float> s(frames, 0.0f);
    // The bound keeps only clicks that fit whole; clicks(192'000, 12'345, 48'000) places clicks at
    // 12,345, 60,345, 108,345 and 156,345.
    for (std::size_t p = first; p + kClickLength <= frames; p += every)
        std::copy(click().begin(), click().end(), s.begin() + static_cast<std::ptrdiff_t>(p));
    return s;
}

// Where the click lies in `signal` near `expected` (± 2,000 samples), by correlation.
double click_position(const std::vector<float>& signal, std::size_t expected) {
    double best = -1, at = 0;
    // Searches 2,000 samples either side, so expected must be at least 2,000 and the signal must
    // reach past expected + 2,000 plus one click length.
    for (std::size_t d = expected - 2'000; d < expected + 2'000; ++d) {
        double r = 0;
        for (std::size_t j = 0; j < kClickLength; ++j) r += signal[d + j] * click()[j];
        // Keeps the first offset with the largest plain dot product; nothing is normalised, so a
        // louder stretch scores higher.
        if (r > best) best = r, at = static_cast<double>(d);
    }
    return at;
}

TEST_F(Engine, StatusBeforeAnyRun) {
    // The exact dump pins the key order and the null and empty fields a page sees before any run.
    EXPECT_EQ(status().dump(),
              R"({"running":false,"phase":"","positionMs":0.0,"peak":0.0,"error":"","takes":[],"latencyMs":null,"clickLagsMs":null,)"
              R"("songZeroAtMs":null,"pitch":[]})");
    // Stopping with nothing running succeeds and leaves the phase empty.
    EXPECT_TRUE(call_command(ctx, "audio_stop", Json::object()).ok);
    EXPECT_EQ(status()["phase"], "");
}

TEST_F(Engine, StartChecksInOrder) {
    std::string instrumental = prepare({std::vector<float>(4'800, 0.1f)});
    std::string take_id = new_uuid();
    std::vector<float> take(4'800, 0.1f);
    // A take stored under another user id, so that a preview naming it meets the ownership check.
    Take other{1, take_id, "11111111-2222-4333-8444-555555555555", kSession, "l", 4'800, 0, 0};
    ASSERT_TRUE(save_take(take, other, base / "audio" / (take_id + ".wav"), base / "audio" / (take_id + ".json")).ok());

    struct Case {
        const char* name;
        std::function<Json(Json)> change;
        const char* error;
    };
    // with(key, value) yields a changer that sets one key on its copy of the request.
    auto with = [](const char* key, Json value) {
        return [key, value](Json r) {
            r[key] = value;
            return r;
        };
    };
    // Each case changes a meter request and expects the first failing check's text; the case that
    // breaks both the user id and the range shows the id check comes first.
    const Case cases[] = {
        {"user id", with("userId", "abc"), "Ungültige Audio-ID."},
        {"session id", with("sessionId", "../x"), "Ungültige Audio-ID."},
        {"range before ids? no: ids first",
         [](Json r) { r["userId"] = "x", r["startMs"] = 5; return r; }, "Ungültige Audio-ID."},
        {"unknown mode", with("mode", "Record"), "Ungültiger Aufnahmebereich."},
        {"lines in record", with("mode", "record"), "Ungültige Aufnahmezeilen."},
        // The moment's distance is measured from the wall clock as the request arrives.
        {"moment two minutes ahead",
         [&](Json r) { r["mode"] = "listen", r["source"] = instrumental, r["scheduled"] = true, r["startAtMs"] = wall_now_ms() + 120'000; return r; },
         "Reveal-Zeitpunkt ungültig."},
        {"moment as epoch seconds",
         [&](Json r) { r["mode"] = "listen", r["source"] = instrumental, r["scheduled"] = true, r["startAtMs"] = wall_now_ms() / 1000; return r; },
         "Reveal-Zeitpunkt ungültig."},
        {"preview without source", with("mode", "preview"), "Take fehlt."},
        {"preview of an unknown take", [](Json r) { r["mode"] = "preview", r["source"] = new_uuid(); return r; },
         "Take nicht gefunden."},
        {"preview of another user's take",
         [&](Json r) { r["mode"] = "preview", r["source"] = take_id; return r; },
         "Dieser Take gehört einem anderen Konto."},
        {"listen without source", with("mode", "listen"), "Instrumental fehlt."},
        {"listen with an unknown source", [](Json r) { r["mode"] = "listen", r["source"] = new_uuid(); return r; },
         "Audio bitte erneut laden."},
        {"record with an unknown guide",
         [&](Json r) {
             r["mode"] = "record", r["source"] = instrumental, r["guide"] = new_uuid();
             r["lines"] = Json::parse(R"([{"id":"l","startMs":0,"endMs":500}])");
             return r;
         },
         "Audio bitte erneut laden."},
        {"record with a guide but no source",
         [&](Json r) {
             r["mode"] = "record", r["guide"] = instrumental;
             r["lines"] = Json::parse(R"([{"id":"l","startMs":0,"endMs":500}])");
             return r;
         },
         "Instrumental fehlt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = start(c.change(request("meter")));
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.error);
    }
    // Nothing changed: no run, no device opened, the stop flag as it was.
    state.stop_flag->store(true);
    EXPECT_FALSE(start(with("mode", "listen")(request("meter"))).ok);
    EXPECT_TRUE(state.stop_flag->load());
    EXPECT_EQ(status()["phase"], "");
    // streams_built() is still 0: none of the refused starts opened a stream on the simulated
    // host.
    EXPECT_EQ(host->streams_built(), 0);

    // The bridge refuses a malformed request before the operation runs.
    Reply missing = call_command(ctx, "audio_start", Json::object());
    EXPECT_EQ(missing.value,
              "invalid args `request` for command `audio_start`: command audio_start missing required key request");
    Json no_gain = request("meter");
    no_gain.erase("guideGain");
    // A missing field fails while the request is parsed, so it comes back as an English argument
    // error, not an operation text.
    EXPECT_EQ(start(no_gain).value, "invalid args `request` for command `audio_start`: missing field `guideGain`");
}

TEST_F(Engine, StartChecksStorageAndLocks) {
    // Above the quota (a sparse file counts by its size).
    {
        // With the folder otherwise empty, a sparse file of 2,000,000,001 bytes is refused and one
        // of 2,000,000,000 lets a calibrate run through, so the limit lies between the two.
        std::ofstream(base / "audio" / "big.bin").put('x');
        fs::resize_file(base / "audio" / "big.bin", 2'000'000'001);
        EXPECT_EQ(start(request("meter")).value, "Lokaler Audiospeicher voll. Bitte alte Takes löschen.");
        fs::resize_file(base / "audio" / "big.bin", 2'000'000'000);
        Json s = run(request("calibrate"));
        EXPECT_EQ(s["phase"], "Fertig") << s.dump();
        fs::remove(base / "audio" / "big.bin");
    }
    // No data directory.
    TestDirs none{"", ""};
    // Empty paths mean no data folder; the same state is used with a context built over them.
    CommandContext no_dirs{none, state};
    EXPECT_EQ(call_command(no_dirs, "audio_start", Json{{"request", request("meter")}}).value, "Kein Datenordner.");
    // A broken prepared-source table.
    std::string id = prepare({std::vector<float>(10, 0.0f)});
    // Throwing while the prepared-table lock is held leaves the table broken, as the expected
    // refusal shows: a start that needs it then fails.
    try {
        auto held = state.prepared.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    Json listen = request("listen");
    listen["source"] = id;
    EXPECT_EQ(start(listen).value, "Audio-Speicher gesperrt.");
    // A broken status lock.
    try {
        auto held = state.status->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // With the status lock broken too, even a meter start, which names no source, gets the same
    // refusal, and audio_status fails.
    EXPECT_EQ(start(request("meter")).value, "Audio-Speicher gesperrt.");
    Reply s = call_command(ctx, "audio_status", Json::object());
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.value, "Audio-Status nicht verfügbar.");
    state.status = std::make_shared<Guarded<Status>>();  // let TearDown poll again
}

TEST_F(Engine, ListenPlaysTheSourceFromStartMs) {
    std::vector<float> left(96'000), right(96'000);
    // Left is a ramp that repeats every 1,000 samples and right is its negation, so a swapped or
    // shifted channel shows up.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = float(i % 1000) / 2000.0f, right[i] = -left[i];
    // startMs 250 at 48 kHz is frame 12,000, where the played samples must begin; the window up to
    // 1,250 ms is 48,000 frames.
    Json req = request("listen", 250, 1'250);
    req["source"] = prepare({left, right});
    ASSERT_TRUE(start(req).ok);
    // start returns while the source is still loading, so the very next status shows the loading
    // phase and a running run.
    EXPECT_EQ(status()["phase"], "Lade Audio …");
    EXPECT_EQ(status()["running"], true);
    bool saw_playback = false;
    Json s = status();
    while (s["running"] == true) {
        saw_playback = saw_playback || s["phase"] == "Wiedergabe";
        std::this_thread::sleep_for(2ms);
        s = status();
    }
    EXPECT_TRUE(saw_playback);
    EXPECT_EQ(s["phase"], "Fertig") << s.dump();
    EXPECT_EQ(s["error"], "");
    EXPECT_GT(s["positionMs"].get<double>(), 1'250 + 250);
    // A listen run reports no input peak, even though the microphone hears the headphones.
    EXPECT_EQ(s["peak"], 0.0);
    auto played = host->played(0);
    ASSERT_GE(played.size(), 2u * 48'000);
    for (std::size_t k : {0u, 1u, 777u, 47'999u}) {
        // Played samples interleave the channels by frame, so frame k sits at 2k and 2k + 1 and
        // must equal source frame 12,000 + k.
        EXPECT_EQ(played[2 * k], left[12'000 + k]) << k;
        EXPECT_EQ(played[2 * k + 1], right[12'000 + k]) << k;
    }
    EXPECT_EQ(played[2 * 48'000], 0.0f);  // silence after the buffer
}

TEST_F(Engine, ListenMixesAnOptionalGuideAtItsGain) {
    Json req = request("listen", 0, 500);
    req["source"] = prepare({std::vector<float>(48'000, 0.125f)});
    req["guide"] = prepare({std::vector<float>(48'000, 0.5f)});
    req["guideGain"] = 0.5;
    ASSERT_TRUE(start(req).ok);
    Json s = status();
    while (s["running"] == true) {
        std::this_thread::sleep_for(2ms);
        s = status();
    }
    EXPECT_EQ(s["error"], "") << s.dump();
    auto played = host->played(0);
    // 500 ms at 48 kHz is 24,000 frames.
    ASSERT_GE(played.size(), 2u * 24'000);
    for (std::size_t k : {0u, 23'999u}) {
        // A source of 0.125 plus a guide of 0.5 at gain 0.5 gives 0.375; the mono mix fills both
        // output channels.
        EXPECT_EQ(played[2 * k], 0.375f) << k;
        EXPECT_EQ(played[2 * k + 1], 0.375f) << k;
    }
    // An unknown guide id refuses the run like an unknown source.
    req["guide"] = new_uuid();
    EXPECT_EQ(start(req).value, "Audio bitte erneut laden.");
}

TEST_F(Engine, FourChannelsSampleFormatsAndRates) {
    struct Case {
        StreamConfig out;
        StreamConfig in;
    };
    const Case cases[] = {
        {{4, 48000, SampleFormat::f32}, {1, 48000, SampleFormat::f32}},
        {{1, 48000, SampleFormat::i16}, {2, 44100, SampleFormat::i16}},
        {{2, 44100, SampleFormat::u16}, {4, 48000, SampleFormat::u16}},
        {{4, 44100, SampleFormat::i16}, {1, 44100, SampleFormat::u16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.out.channels) + " out at " + std::to_string(c.out.rate) + ", " +
                     std::to_string(c.in.channels) + " in at " + std::to_string(c.in.rate));
        SimHostSpec spec = studio();
        spec.devices[0].config = c.out;
        spec.devices[1].config = c.in;
        // Input buffers of several sizes, so no case rests on one block length.
        spec.devices[1].buffer_frames = {256, 512, 384, 1024, 441};
        use_host(spec);
        Json s = run(request("calibrate"));
        ASSERT_EQ(s["phase"], "Fertig") << s.dump();
        // The microphone hears the clicks 12.5 ms late; 16-bit rounding and rate conversion
        // may move the estimate by at most one sample.
        EXPECT_NEAR(s["latencyMs"].get<double>(), 12.5, 1.0 / 48 + 1e-9);
        ASSERT_EQ(s["clickLagsMs"].size(), 3u) << s.dump();
        for (const auto& lag : s["clickLagsMs"]) EXPECT_NEAR(lag.get<double>(), 12.5, 1.0 / 48 + 1e-9);
        // Exact sample values are compared only for float output; 16-bit output rounds them.
        if (c.out.channels == 4 && c.out.format == SampleFormat::f32) {
            auto played = host->played(0);
            // Frame 48,005 is sample 5 of the first click, which these checks place at frame
            // 48,000; with four channels, that frame's samples start at index 4 × 48,005.
            std::size_t f = 48'000 + 5;  // inside the first click
            EXPECT_EQ(played[4 * f], click()[5]);
            EXPECT_EQ(played[4 * f + 1], click()[5]);
            EXPECT_EQ(played[4 * f + 3], click()[5]);
        }
    }
}

TEST_F(Engine, FourChannelOutputPlaysLeftRightRightRight) {
    SimHostSpec spec = studio();
    spec.devices[0].config = {4, 48000, SampleFormat::f32};
    use_host(spec);
    Json req = request("listen", 0, 200);
    req["source"] = prepare({std::vector<float>(9'600, 0.25f), std::vector<float>(9'600, -0.5f)});
    EXPECT_EQ(run(req)["phase"], "Fertig");
    auto played = host->played(0);
    ASSERT_GE(played.size(), 4u * 9'600);
    // Index 400 is frame 100 of the four-channel stream: the left value, then the right value on
    // the remaining three channels.
    EXPECT_EQ(std::vector<float>(played.begin() + 400, played.begin() + 404),
              (std::vector<float>{0.25f, -0.5f, -0.5f, -0.5f}));
}

// 44.1 kHz microphone, 48 kHz output, clocks 100 ppm apart either way, jittery stamps and
// uneven buffers: a click lands within one sample of where it was played.
TEST_F(Engine, DriftingClocksAlignToTheSample) {
    // The two devices drift 100 ppm in opposite directions, so the clocks are 200 ppm apart, first
    // one way and then the other.
    for (double ppm : {100.0, -100.0}) {
        SCOPED_TRACE(ppm);
        SimHostSpec spec = studio();
        spec.devices[0].ppm = ppm;
        spec.devices[0].jitter = 5e-6;
        spec.devices[0].buffer_frames = {480, 512, 256};
        // A stereo 44.1 kHz microphone with no echo delay, so the calibrated latency must come out
        // within one 48 kHz sample of 0.
        spec.devices[1] = loopback_input("Mikrofon", 0, 0.0, {2, 44100, SampleFormat::f32});
        spec.devices[1].ppm = -ppm;
        spec.devices[1].jitter = 5e-6;
        spec.devices[1].buffer_frames = {441, 1024, 300};
        use_host(spec);
        Json s = run(request("calibrate"));
        ASSERT_EQ(s["phase"], "Fertig") << s.dump();
        EXPECT_LE(std::fabs(s["latencyMs"].get<double>()), 1.0 / 48 + 1e-9);

        // The same through a record run: the take holds the clicks where the song has them.
        std::size_t frames = 48'000 * 4;
        Json req = request("record", 0, 4'000);
        // Clicks at 12,345 and every 48,000 frames after; the checks look for the ones at 60,345,
        // 108,345 and 156,345.
        req["source"] = prepare({clicks(frames, 12'345, 48'000)});
        req["lines"] = Json::parse(R"([{"id":"l","startMs":1000,"endMs":3000}])");
        s = run(req);
        ASSERT_EQ(s["phase"], "Fertig") << s.dump();
        ASSERT_EQ(s["takes"].size(), 1u);
        Take t = *take_from_json(s["takes"][0]);
        auto wav = decode(base / "audio" / (t.id + ".wav"));
        ASSERT_TRUE(wav.ok()) << wav.error();
        for (std::size_t song_pos : {60'345u, 108'345u, 156'345u}) {
            // Take sample i is song sample songStartSample + i, so the search starts at the song
            // position minus that offset and the result is shifted back by it.
            double found = click_position((*wav)[0], song_pos - static_cast<std::size_t>(t.songStartSample));
            EXPECT_NEAR(found + static_cast<double>(t.songStartSample), double(song_pos), 1.0) << song_pos;
        }
    }
}

TEST_F(Engine, RecordStoresOneTakePerLine) {
    SimHostSpec spec = studio();
    // With no echo and latencyMs 0, the take must hold the song itself.
    spec.devices[1].loopback_delay = 0.0;
    use_host(spec);
    std::vector<float> song(48'000 * 3);
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = 0.5f * std::sin(0.01f * float(i));
    // startMs -500 begins the run half a second before song time 0, so a take can reach into that
    // lead-in.
    Json req = request("record", -500, 2'500);
    req["source"] = prepare({song});
    req["guide"] = prepare({std::vector<float>(48'000 * 3, 0.0f)});
    req["guideGain"] = 0.5;
    req["latencyMs"] = 0;
    req["lines"] = Json::parse(R"([{"id":"a","startMs":0,"endMs":800},{"id":"b","startMs":1000,"endMs":2000}])");
    Json s = run(req);
    ASSERT_EQ(s["phase"], "Fertig") << s.dump();
    ASSERT_EQ(s["takes"].size(), 2u);
    EXPECT_EQ(s["latencyMs"], nullptr);
    // audio_takes finds the same two takes in the folder by user and session id.
    Json listed = call_command(ctx, "audio_takes", Json{{"userId", kUser}, {"sessionId", kSession}}).value;
    EXPECT_EQ(listed.size(), 2u);
    for (const auto& j : s["takes"]) {
        Take t = *take_from_json(j);
        auto wav = decode(base / "audio" / (t.id + ".wav"));
        ASSERT_TRUE(wav.ok());
        ASSERT_EQ((*wav)[0].size(), t.durationSamples);
        // The take holds the song from its songStartSample on (24-bit rounding aside).
        // Song time before 0 is the lead-in's silence.
        for (std::size_t i = 0; i < t.durationSamples; i += 97) {
            std::int64_t at = t.songStartSample + static_cast<std::int64_t>(i);
            float expected = at < 0 ? 0.0f : song[static_cast<std::size_t>(at)];
            ASSERT_NEAR((*wav)[0][i], expected, 2e-3) << i;
        }
    }
}

// The microphone hears the played song 150 ms late and the request says so: live frames
// and the take's score must both land where the tone lies in the song.
TEST_F(Engine, RecordReportsLivePitchAndScoresTakes) {
    SimHostSpec spec = studio();
    // The microphone hears the song 150 ms late and the request's latencyMs is 150, so the two
    // must cancel.
    spec.devices[1].loopback_delay = 0.150;
    // Slow enough that the 2 s the status keeps outlast any stall of this machine between polls.
    spec.speed = 4;
    use_host(spec);
    // The song: silence, then a voice-like 220 Hz tone from 1,000 ms on.
    std::vector<float> song(48'000 * 3, 0.0f);
    for (std::size_t i = 48'000; i < song.size(); ++i) {
        const double phase = 2 * M_PI * 220.0 * double(i) / 48'000;
        // A 220 Hz tone with its second and third harmonics at 0.5 and 0.3 of the fundamental's
        // amplitude, scaled by 0.2.
        song[i] = float(0.2 * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase)));
    }
    Json req = request("record", 0, 3'000);
    req["source"] = prepare({song});
    req["latencyMs"] = 150;
    req["lines"] = Json::parse(R"([{"id":"a","startMs":1000,"endMs":2000}])");
    std::vector<float> reference(300, 0.0f);
    // 300 reference frames at a 10 ms hop from 0 ms cover 3 s: 0 for the first 100, i.e. the first
    // second, then 220 Hz.
    std::fill(reference.begin() + 100, reference.end(), 220.0f);
    req["referencePitch"] = Json{{"hopMs", 10}, {"fromMs", 0}, {"f0Hz", reference}};
    ASSERT_TRUE(start(req).ok);

    std::vector<std::pair<double, double>> frames;  // (ms, hz), 0 Hz = unvoiced
    Json s = status();
    // Collects each poll's frames until the run ends or 20 s pass; audio_status hands out each
    // frame only once, so the polls together give the whole sequence.
    for (auto until = std::chrono::steady_clock::now() + 20s;; s = status()) {
        // A null hz, meaning unvoiced, is kept as 0.
        for (const auto& f : s["pitch"]) frames.emplace_back(f["ms"].get<double>(), f["hz"].is_null() ? 0.0 : f["hz"].get<double>());
        if (s["running"] == false || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(s["phase"], "Fertig") << s.dump();
    // A poll after the end gets no frames, since every frame was already handed out.
    EXPECT_EQ(status()["pitch"], Json::array());
    // Each frame is reported once, in song order, 10 ms apart, over the whole window.
    ASSERT_GT(frames.size(), 200u);
    // Spacing of 10 ± 2 ms means no frame was lost or repeated between polls.
    for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_NEAR(frames[i].first - frames[i - 1].first, 10.0, 2.0) << i;
    const auto first_voiced = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.second > 0; });
    ASSERT_NE(first_voiced, frames.end());
    // The first voiced frame lies within 30 ms of 1,000 ms, where the song's tone starts, so the
    // 150 ms echo was taken out.
    EXPECT_NEAR(first_voiced->first, 1'000, 30);
    for (const auto& [ms, hz] : frames) {
        if (ms < 1'050 || ms > 2'800) continue;
        ASSERT_GT(hz, 0) << ms;
        // 1,200 × log2(hz / 220) is the distance in cents from 220 Hz; the edges below 1,050 ms
        // and above 2,800 ms are skipped.
        EXPECT_NEAR(1200 * std::log2(hz / 220.0), 0, 20) << ms;
    }

    ASSERT_EQ(s["takes"].size(), 1u);
    const Json& take = s["takes"][0];
    EXPECT_GE(take["pitchAccuracy"].get<double>(), 0.95) << take.dump();
    EXPECT_NEAR(take["timingMs"].get<double>(), 0, 2) << take.dump();
}

// Nobody polls during the run: the status keeps only the newest 2 s of frames.
TEST_F(Engine, UnpolledPitchFramesKeepTheNewestTwoSeconds) {
    std::vector<float> hum(48'000 * 5);
    for (std::size_t i = 0; i < hum.size(); ++i) hum[i] = 0.3f * std::sin(2 * float(M_PI) * 150.0f * float(i) / 48'000);
    Json req = request("record", 0, 5'000);
    req["source"] = prepare({hum});
    req["latencyMs"] = 12.5;
    req["lines"] = Json::parse(R"([{"id":"a","startMs":1000,"endMs":2000}])");
    ASSERT_TRUE(start(req).ok);
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        // Reads the running flag through the status lock instead of audio_status, so no poll takes
        // any frames away.
        if (auto s = state.status->lock(); s && !(*s)->running) break;
        std::this_thread::sleep_for(5ms);
    }
    const Json pitch = status()["pitch"];
    // 2 s at 10 ms per frame is 200 frames; the newest lies past 4,900 ms and the oldest about
    // 1,990 ms before it.
    ASSERT_EQ(pitch.size(), 200u);
    EXPECT_GT(pitch.back()["ms"].get<double>(), 4'900);
    EXPECT_NEAR(pitch.back()["ms"].get<double>() - pitch.front()["ms"].get<double>(), 1'990, 2);
}

TEST_F(Engine, MeterReportsThePeak) {
    SimHostSpec spec = studio();
    // The microphone adds a 0.3 hum, so the meter's peak must come out near 0.3.
    spec.devices[1].hum = 0.3f;
    use_host(spec);
    Json req = request("meter");
    ASSERT_TRUE(start(req).ok);
    double seen = 0;
    // Polls up to 400 times, 5 ms apart, until a nonzero peak appears.
    for (int i = 0; i < 400 && seen == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        seen = status()["peak"].get<double>();
    }
    EXPECT_NEAR(seen, 0.3, 0.02);
    Json s = wait_idle();
    EXPECT_EQ(s["pitch"], Json::array());  // live pitch only while recording
    EXPECT_EQ(s["phase"], "Fertig") << s.dump();
    EXPECT_EQ(s["takes"].size(), 0u);
    EXPECT_EQ(s["latencyMs"], nullptr);
}

TEST_F(Engine, PreviewPlaysAStoredTake) {
    std::string id = new_uuid();
    std::vector<float> take(24'000);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = float(i % 480) / 960.0f;
    Take t{1, id, kUser, kSession, "l", take.size(), 1000, 0};
    ASSERT_TRUE(save_take(take, t, base / "audio" / (id + ".wav"), base / "audio" / (id + ".json")).ok());
    Json req = request("preview", 4'000, 4'500);
    req["source"] = id;
    EXPECT_EQ(run(req)["phase"], "Fertig");
    auto played = host->played(0);
    // The mono take is checked on the right channel of each played stereo frame.
    for (std::size_t k : {0u, 100u, 23'999u}) EXPECT_NEAR(played[2 * k + 1], take[k], 1e-6) << k;
}

// A scheduled listen as a delay from now or as a wall-clock moment (which wins over a delay
// sent beside it): the song is heard from the instant on, and the status tells where song
// position 0 lies.
TEST_F(Engine, ScheduledListenStartsAtTheInstant) {
    std::vector<float> ramp(48'000 * 5);
    // Each sample names its frame: frame i holds (i + 1) / 10^6, so a played value v came from
    // frame v × 10^6 − 1, and since no sample is 0, the first nonzero played sample marks where
    // the song began.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1) / 1e6f;
    std::string id = prepare({ramp});
    struct Case {
        double delay;
        bool moment;
    };
    // A delay of 2,000 ms starts the song ahead; -3,000 ms means it should already be 3 s in. In
    // the moment cases, a 30,000 ms delay is also sent, and the moment wins over it.
    for (auto [delay, moment] : {Case{2'000, false}, Case{-3'000, false}, Case{2'000, true}, Case{-3'000, true}}) {
        SCOPED_TRACE(std::to_string(delay) + (moment ? " as a moment" : " as a delay"));
        // Slower virtual time here: loading the song must take well under the 2 s lead.
        SimHostSpec spec = studio();
        spec.speed = 4;
        use_host(spec);
        // A future start needs only 500 ms; a past start needs 4,000 ms to cover the 3 s already
        // gone.
        Json req = request("listen", 0, delay > 0 ? 500 : 4'000);
        req["source"] = id;
        req["scheduled"] = true;
        const double wall_before = wall_now_ms();
        // Host time read before and after the call brackets where the scheduled instant may lie.
        const double host_before = to_seconds(host->now());
        if (moment) {
            req["startAtMs"] = wall_before + delay;
            req["delayMs"] = 30'000;
        } else {
            req["delayMs"] = delay;
        }
        ASSERT_TRUE(start(req).ok);
        const double host_after = to_seconds(host->now());
        const double wall_after = wall_now_ms();
        // The start lies in between. A moment is placed from the clocks read on arrival: up to
        // the wall time that passed before then earlier than host_before + delay.
        const double before = host_before + delay / 1000 - (moment ? (wall_after - wall_before) / 1000 : 0);
        const double after = host_after + delay / 1000;
        double lowest = 1e9;
        Json s = status();
        while (s["running"] == true) {
            // During playback, positionMs counts up from a negative value while the start is still
            // ahead, so the lowest one seen shows that lead.
            if (s["phase"] == "Wiedergabe") lowest = std::min(lowest, s["positionMs"].get<double>());
            std::this_thread::sleep_for(2ms);
            s = status();
        }
        EXPECT_EQ(s["phase"], "Fertig") << s.dump();
        EXPECT_TRUE(s["songZeroAtMs"].is_number()) << s.dump();
        // songZeroAt is read straight from the status in host time, to compare with first_played.
        auto song_zero = (*state.status->lock())->songZeroAt;
        ASSERT_TRUE(song_zero);
        auto played = host->played(0);
        double t0 = to_seconds(*host->first_played(0));
        const double frame = 1.0 / 48'000;
        {
            // The engine publishes when song frame 0 is heard: the scheduled instant.
            auto locked = state.status->lock();
            ASSERT_TRUE(locked);
            ASSERT_TRUE((*locked)->songZeroAt.has_value());
            EXPECT_GE(to_seconds(*(*locked)->songZeroAt), before - frame);
            EXPECT_LE(to_seconds(*(*locked)->songZeroAt), after + frame);
        }
        if (delay > 0) {
            EXPECT_LT(lowest, -1'000);  // counts up towards the start
            auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0.0f; });
            ASSERT_NE(first, played.end());
            EXPECT_EQ(*first, ramp[0]);
            // The sample index is halved for the stereo interleave and turned into seconds after
            // the first played frame t0.
            double heard = t0 + double((first - played.begin()) / 2) * frame;
            EXPECT_GE(heard, before - frame);
            EXPECT_LE(heard, after + frame);
            EXPECT_NEAR(to_seconds(*song_zero), heard, frame);
        } else {
            // The song is already 3 s in when the first frame is heard: the frame then heard
            // is the one that belongs to that instant.
            double playing = played[0] * 1e6 - 1;
            // The first played value decodes to song frame `playing`, which must match the time
            // between the start instant and t0 within a frame; with -3 s it exceeds 144,000
            // frames.
            EXPECT_GE(playing, (t0 - after) * 48'000 - 1);
            EXPECT_LE(playing, (t0 - before) * 48'000 + 1);
            EXPECT_GT(playing, 144'000);
            // Song zero lies `playing` frames before t0.
            EXPECT_NEAR(to_seconds(*song_zero), t0 - playing * frame, frame);
        }
    }
}

TEST_F(Engine, SecondStartWhileRunningIsRefused) {
    ASSERT_TRUE(start(request("meter")).ok);
    Json before = status();
    Reply again = start(request("calibrate"));
    EXPECT_FALSE(again.ok);
    // The second start is refused while the first run keeps going; audio_stop then cancels that
    // run without an error.
    EXPECT_EQ(again.value, "Eine Audioaufnahme läuft bereits.");
    EXPECT_EQ(status()["running"], true);
    EXPECT_TRUE(call_command(ctx, "audio_stop", Json::object()).ok);
    Json s = wait_idle(5s);
    EXPECT_EQ(s["phase"], "Abgebrochen");
    EXPECT_EQ(s["error"], "");
}

TEST_F(Engine, StopDuringLoadingOpensNoDevice) {
    Json req = request("listen", 0, 60'000);
    // Sixty seconds of stereo keeps loading going long enough for the stop sent right after start
    // to land first, so no stream is ever built.
    req["source"] = prepare({std::vector<float>(48'000 * 60, 0.1f), std::vector<float>(48'000 * 60, 0.1f)});
    ASSERT_TRUE(start(req).ok);
    call_command(ctx, "audio_stop", Json::object());
    Json s = wait_idle();
    EXPECT_EQ(s["phase"], "Abgebrochen");
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["latencyMs"], nullptr);
    EXPECT_EQ(host->streams_built(), 0);
}

TEST_F(Engine, StopDuringRecordingKeepsNoTakes) {
    Json req = request("record", 0, 20'000);
    req["source"] = prepare({std::vector<float>(48'000, 0.1f)});
    req["lines"] = Json::parse(R"([{"id":"l","startMs":0,"endMs":1000}])");
    ASSERT_TRUE(start(req).ok);
    while (status()["phase"] != "Aufnahme") std::this_thread::sleep_for(2ms);
    auto stopped = std::chrono::steady_clock::now();
    call_command(ctx, "audio_stop", Json::object());
    Json s = wait_idle();
    // Once recording is under way, a stop ends the run within 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
    EXPECT_EQ(s["phase"], "Abgebrochen");
    EXPECT_EQ(s["takes"].size(), 0u);
    // The folder also holds the prepared source, so the check is that no take's .json was written.
    EXPECT_TRUE(fs::is_empty(base / "audio") ||
                std::none_of(fs::directory_iterator(base / "audio"), fs::directory_iterator(),
                             [](const auto& e) { return e.path().extension() == ".json"; }));
}

TEST_F(Engine, StopWhileTakesAreWrittenKeepsThem) {
    Json req = request("record", 0, 3'000);
    req["source"] = prepare({std::vector<float>(48'000, 0.1f)});
    Json lines = Json::array();
    for (int i = 0; i < 300; ++i)
        lines.push_back({{"id", "l" + std::to_string(i)}, {"startMs", 0}, {"endMs", 2'000}});
    req["lines"] = lines;
    ASSERT_TRUE(start(req).ok);
    auto any_json = [&] {
        for (const auto& e : fs::directory_iterator(base / "audio"))
            if (e.path().extension() == ".json") return true;
        return false;
    };
    while (!any_json() && status()["running"] == true) std::this_thread::sleep_for(100us);
    call_command(ctx, "audio_stop", Json::object());
    Json s = wait_idle();
    EXPECT_EQ(s["phase"], "Abgebrochen");
    // A stop that arrives while takes are being written keeps all 300 of them, with no error.
    EXPECT_EQ(s["takes"].size(), 300u);
    EXPECT_EQ(s["error"], "");
}

TEST_F(Engine, FailuresEndTheRun) {
    struct Case {
        const char* name;
        std::function<void(SimHostSpec&)> change;
        const char* mode;
        Json request_output;
        const char* error;
    };
    // Each case breaks one behaviour of the simulated host or the request; the run must end in the
    // error phase with exactly this text, no takes and no latency.
    const Case cases[] = {
        {"output lost", [](SimHostSpec& s) { s.devices[0].lost_after = 20; }, "calibrate", nullptr,
         "Audio-Gerät wurde getrennt. Bitte Gerät prüfen und erneut aufnehmen."},
        {"microphone lost", [](SimHostSpec& s) { s.devices[1].lost_after = 20; }, "calibrate", nullptr,
         "Audio-Gerät wurde getrennt. Bitte Gerät prüfen und erneut aufnehmen."},
        {"queue overflows", [](SimHostSpec& s) { s.devices[0].flood_at = 10; }, "calibrate", nullptr,
         "Audio konnte nicht rechtzeitig verarbeitet werden. Bitte erneut aufnehmen."},
        {"input floods the pool", [](SimHostSpec& s) { s.devices[1].flood_at = 10; }, "calibrate", nullptr,
         "Audio konnte nicht rechtzeitig verarbeitet werden. Bitte erneut aufnehmen."},
        {"output stops requesting", [](SimHostSpec& s) { s.devices[0].stop_after = 50; }, "meter", nullptr,
         "Audio-Gerät hat die Wiedergabe unterbrochen."},
        {"microphone delivers nothing", [](SimHostSpec& s) { s.devices[1].stop_after = 0; }, "calibrate", nullptr,
         "Audio-Zeitstempel sind unterbrochen. Bitte erneut aufnehmen."},
        {"lost input buffer", [](SimHostSpec& s) { s.devices[1].drop_buffer = 100; }, "calibrate", nullptr,
         "Audiolücke über 10 ms. Bitte erneut aufnehmen."},
        {"lost output buffer", [](SimHostSpec& s) { s.devices[0].drop_buffer = 100; }, "calibrate", nullptr,
         "Audiolücke über 10 ms. Bitte erneut aufnehmen."},
        {"repeated input buffer", [](SimHostSpec& s) { s.devices[1].repeat_buffer = 100; }, "calibrate", nullptr,
         "Audio-Zeitstempel sind unterbrochen. Bitte erneut aufnehmen."},
        {"microphone starts 1.5 s late", [](SimHostSpec& s) { s.devices[1].start_delay = 1.5; }, "calibrate", nullptr,
         "Das Mikrofon hat den Aufnahmebereich nicht vollständig erfasst."},
        {"silent microphone", [](SimHostSpec& s) { s.devices[1].loopback_from.reset(); }, "calibrate", nullptr,
         "Klick nicht erkannt. Einen Kopfhörer direkt ans Mikrofon halten und erneut kalibrieren."},
        {"requested output absent", [](SimHostSpec&) {}, "meter", "USB Kopfhörer",
         "Das gewählte Gerät ist nicht mehr angeschlossen. Geräte neu laden und erneut kalibrieren."},
        {"no default output", [](SimHostSpec& s) { s.default_output.reset(); }, "meter", nullptr,
         "Kein Standard-Audiogerät gefunden."},
        {"no default input", [](SimHostSpec& s) { s.default_input.reset(); }, "meter", nullptr,
         "Kein Standard-Audiogerät gefunden."},
        {"output format", [](SimHostSpec& s) { s.devices[0].config.format = SampleFormat::other; }, "listen", nullptr,
         "Ausgabeformat nicht unterstützt. Bitte ein anderes Gerät wählen."},
        {"input format", [](SimHostSpec& s) { s.devices[1].config.format = SampleFormat::other; }, "meter", nullptr,
         "Mikrofonformat nicht unterstützt. Bitte ein anderes Gerät wählen."},
        {"output refused", [](SimHostSpec& s) { s.devices[0].build_error = "device busy"; }, "meter", nullptr,
         "Kopfhörer nicht verfügbar: device busy"},
        {"input refused", [](SimHostSpec& s) { s.devices[1].build_error = "device busy"; }, "meter", nullptr,
         "Mikrofon nicht verfügbar: device busy"},
        {"configuration unreadable", [](SimHostSpec& s) { s.devices[0].config_error = "no config"; }, "meter", nullptr,
         "no config"},
        {"start fails", [](SimHostSpec& s) { s.devices[1].start_error = "cannot start"; }, "meter", nullptr,
         "cannot start"},
        {"enumeration fails", [](SimHostSpec& s) { s.enumerate_error = "no host"; }, "meter", nullptr, "no host"},
    };
    std::string source = prepare({std::vector<float>(48'000, 0.1f)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimHostSpec spec = studio();
        spec.speed = 32;
        c.change(spec);
        use_host(spec);
        Json req = request(c.mode);
        // Only a listen run needs a source; the other modes here run on the devices alone.
        if (std::string(c.mode) == "listen") req["source"] = source;
        // A null output keeps the default device; "USB Kopfhörer" names a device this host does
        // not have.
        req["output"] = c.request_output;
        Json s = run(req);
        EXPECT_EQ(s["phase"], "Fehler");
        EXPECT_EQ(s["error"], c.error);
        EXPECT_EQ(s["takes"].size(), 0u);
        EXPECT_EQ(s["latencyMs"], nullptr);
    }
}

TEST_F(Engine, DevicesCommand) {
    SimHostSpec spec = studio();
    // A second output with the same name: the list shows both, and asking for that name by itself
    // is refused.
    spec.devices.push_back(output("Kopfhörer"));
    use_host(spec);
    Reply r = call_command(ctx, "audio_devices", Json::object());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), R"({"defaultInput":"Mikrofon","defaultOutput":"Kopfhörer","inputs":["Mikrofon"],)"
                              R"("outputs":["Kopfhörer","Kopfhörer"]})");
    Json req = request("meter");
    req["output"] = "Kopfhörer";
    EXPECT_EQ(run(req)["error"], "Mehrere Geräte heißen gleich. Bitte in den Systemeinstellungen eindeutig benennen.");
}

}  // namespace
}  // namespace lyrafold
