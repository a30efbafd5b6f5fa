// The engine's pure parts: alignment, calibration, the playback buffer, take cutting and
// request checks, all without devices.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "audio/audio_clock.h"
#include "audio/calibrate.h"
#include "audio/playback.h"
#include "audio/request.h"
#include "audio/wall_clock.h"
#include "media/takes.h"
#include "media/wav_writer.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;

// align and align_by_search must both return these messages, compared verbatim, so any change to
// the engine's wording has to be made here too.
constexpr const char* kBroken = "Audio-Zeitstempel sind unterbrochen. Bitte erneut aufnehmen.";
constexpr const char* kGap = "Audiolücke über 10 ms. Bitte erneut aufnehmen.";
constexpr const char* kNotCovered = "Das Mikrofon hat den Aufnahmebereich nicht vollständig erfasst.";

// Stamps of a device at `rate` whose buffers of `frames` start at time `t0`.
Stamps regular(double rate, std::size_t frames, std::size_t count, double t0 = 0) {
    Stamps s;
    // Stamp i sits at frame i*frames and time t0 + i*frames/rate; with rate 48,000 and frames 512,
    // stamp 1 is frame 512 at about 10.67 ms, an ideal clock with no drift or jitter.
    for (std::size_t i = 0; i < count; ++i) s.push_back({double(i * frames), t0 + double(i * frames) / rate});
    return s;
}

// Two stamps define a line of 0.01 s per 480 frames. Frames 960 and -480 lie outside them and are
// extrapolated along it, and the time key runs the line backwards, so 5 ms gives frame 240. Fewer
// than two stamps, or two stamps with the same frame, are refused with different messages.
TEST(Interpolate, ExtrapolatesAndRefuses) {
    Stamps two{{0, 0.0}, {480, 0.01}};
    EXPECT_DOUBLE_EQ(*interpolate(two, StampKey::frame, 960), 0.02);
    EXPECT_DOUBLE_EQ(*interpolate(two, StampKey::frame, -480), -0.01);
    EXPECT_DOUBLE_EQ(*interpolate(two, StampKey::time, 0.005), 240);
    EXPECT_EQ(interpolate(Stamps{{0, 0}}, StampKey::frame, 0).error(), "Zu wenige Audio-Zeitstempel.");
    EXPECT_EQ(interpolate(Stamps{}, StampKey::frame, 0).error(), "Zu wenige Audio-Zeitstempel.");
    EXPECT_EQ(interpolate(Stamps{{0, 0}, {0, 1}}, StampKey::frame, 5).error(),
              "Audio-Gerät liefert ungültige Zeitstempel.");
}

// Each case breaks the stamps or the microphone in one way while the rest stays valid. The
// search-based aligner must refuse with the same message as align. n is one second at 48 kHz,
// within the 66,560 frames of 130 stamps of 512.
TEST(Align, RefusalsInOrder) {
    const std::size_t n = 48'000;
    std::vector<float> mic(60'000, 0.25f);
    Stamps good = regular(48'000, 512, 130);
    struct Case {
        const char* name;
        Stamps in, out;
        const char* error;
    };
    Stamps equal_times = good;
    // Stamp 5 gets the time of stamp 4, so time no longer strictly rises; used as either input or
    // output, this must read as broken timestamps.
    equal_times[5].time = equal_times[4].time;
    Stamps gap = good;  // 512 frames apart, 25 ms apart
    // Shifting every stamp from 5 on keeps the later spacing regular, so the only fault is one 25
    // ms step where 512 frames take about 10.67 ms.
    for (std::size_t i = 5; i < gap.size(); ++i) gap[i].time += 0.025 - 512.0 / 48'000;
    // Input stamps start 1.5 s in, after the one-second output run has already ended.
    Stamps late = regular(48'000, 512, 130, 1.5);
    // 60 stamps of 512 frames end at frame 30,720, about 0.64 s, short of the 48,000 frames asked
    // for.
    Stamps short_in = regular(48'000, 512, 60);
    const Case cases[] = {
        {"one input stamp", Stamps{{0, 0}}, good, kBroken},
        {"equal times", equal_times, good, kBroken},
        {"output not increasing", good, equal_times, kBroken},
        {"input gap", gap, good, kGap},
        {"output gap", good, gap, kGap},
        {"microphone 1.5 s late", late, good, kNotCovered},
        {"microphone ended early", short_in, good, kNotCovered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> m = mic;
        // This case also cuts the samples to 30,000, so neither the stamps nor the audio reach the
        // end of the run.
        if (std::string(c.name) == "microphone ended early") m.resize(30'000);
        auto r = align(m, 48'000, c.in, 48'000, c.out, n);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(align_by_search(m, 48'000, c.in, 48'000, c.out, n).error(), c.error);
    }
}

TEST(Align, IdenticalStampsCopyTheMicrophone) {
    std::vector<float> mic(20'000);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = std::sin(0.01f * float(i));
    Stamps s = regular(48'000, 480, 42);
    // With the same stamps on both sides, output frame i maps to microphone frame i exactly, so
    // each sample comes back unchanged; 42 stamps of 480 frames (20,160) cover all 20,000 frames.
    auto r = align(mic, 48'000, s, 48'000, s, mic.size());
    ASSERT_TRUE(r.ok()) << r.error();
    for (std::size_t i = 0; i + 1 < mic.size(); ++i) ASSERT_FLOAT_EQ((*r)[i], mic[i]) << i;
    EXPECT_EQ(r->back(), 0.0f);  // its following sample is missing
}

TEST(Align, LateMicrophoneStartsWithSilence) {
    std::vector<float> mic(48'000 * 2, 0.5f);
    Stamps out = regular(48'000, 512, 200);
    // The microphone's frame 0 is stamped at 0.5 s, so output frame 24,000 is the first to meet
    // microphone audio; the frames before it have no source and stay zero.
    Stamps in = regular(48'000, 512, 200, 0.5);
    auto r = align(mic, 48'000, in, 48'000, out, 48'000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[23'999], 0.0f);
    EXPECT_EQ((*r)[24'001], 0.5f);
}

// A microphone at 44.1 kHz and an output at 48 kHz with drift and jitter: the walk gives the
// very samples of the two searches per sample, and exactly N of them.
TEST(Align, WalkMatchesSearchExactly) {
    // Both output rates are run, so the walk is checked with equal and with unequal device rates;
    // the fixed seed makes the drift and jitter repeat on every run.
    for (double out_rate : {48'000.0, 44'100.0}) {
        SCOPED_TRACE(out_rate);
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> jitter(-2e-5, 2e-5);
        const std::size_t n = 96'000;
        Stamps out, in;
        // Output stamps come every 441 frames from a clock 0.01% fast, each moved by up to ±20 µs;
        // 260 of them cover 114,660 frames, more than the 96,000 asked for.
        for (std::size_t i = 0; i < 260; ++i)
            out.push_back({double(i * 441), double(i * 441) / (out_rate * 1.0001) + jitter(rng)});
        for (std::size_t i = 0; i < 240; ++i)
            in.push_back({double(i * 512), 0.003 + double(i * 512) / (44'100 * 0.9999) + jitter(rng)});
        std::vector<float> mic(2 * 48'000 + 5'000);
        for (auto& v : mic) v = std::uniform_real_distribution<float>(-1, 1)(rng);
        auto rate = static_cast<std::uint32_t>(out_rate);
        auto fast = align(mic, 44'100, in, rate, out, n);
        auto slow = align_by_search(mic, 44'100, in, rate, out, n);
        ASSERT_TRUE(fast.ok()) << fast.error();
        ASSERT_TRUE(slow.ok());
        ASSERT_EQ(fast->size(), n);
        // memcmp compares bit patterns, so even values that == treats as equal, such as 0.0 and
        // -0.0, must match exactly.
        EXPECT_TRUE(std::equal(fast->begin(), fast->end(), slow->begin(),
                               [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
    }
}

// A 5 s recording with the click at each position, `lags` samples late, times `gain`.
std::vector<float> clicks_at(std::array<std::size_t, 3> lags, float gain = 1.0f) {
    std::vector<float> a(kCalibrateFrames, 0.0f);
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t j = 0; j < kClickLength; ++j) a[kClickPositions[k] + lags[k] + j] += gain * click()[j];
    return a;
}

TEST(Calibrate, Cases) {
    struct Case {
        const char* name;
        std::vector<float> signal;
        std::optional<double> latency;
        const char* error;
    };
    std::mt19937 rng(3);
    // Lags of 5,760, 5,808 and 6,000 samples are 120, 121 and 125 ms at 48 samples per ms; at gain
    // 0.3 with Gaussian noise of deviation 0.01, 121 ms must still come out.
    std::vector<float> noisy = clicks_at({5'760, 5'808, 6'000}, 0.3f);
    for (auto& v : noisy) v += std::normal_distribution<float>(0, 0.01f)(rng);
    // These cases show that the result is the middle of the three lags in any order and that a
    // reversed click is still found. They also show that a 5 ms spread (120 to 125) passes while
    // an 11 ms spread (120 to 131) is refused.
    const Case cases[] = {
        {"no delay", clicks_at({0, 0, 0}), 0.0, nullptr},
        {"120, 121, 125 ms", clicks_at({5'760, 5'808, 6'000}), 121.0, nullptr},
        {"order does not matter", clicks_at({6'000, 5'760, 5'808}), 121.0, nullptr},
        {"quiet and noisy", noisy, 121.0, nullptr},
        {"reversed polarity", clicks_at({480, 480, 480}, -1.0f), 10.0, nullptr},
        {"120, 121, 131 ms", clicks_at({5'760, 5'808, 6'288}), std::nullopt,
         "Kalibrierung schwankt zu stark. Ruhiger testen oder Offset manuell einstellen."},
        {"silence", std::vector<float>(kCalibrateFrames, 0.0f), std::nullopt,
         "Klick nicht erkannt. Einen Kopfhörer direkt ans Mikrofon halten und erneut kalibrieren."},
        {"too short", std::vector<float>(191'999, 0.0f), std::nullopt, "Kalibrieraufnahme ist zu kurz."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = calibrate(c.signal);
        if (c.latency) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_DOUBLE_EQ(*r, *c.latency);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Calibrate, ReportsTheThreeLagsInClickOrder) {
    auto r = calibrate_clicks(clicks_at({6'000, 5'760, 5'808}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_DOUBLE_EQ(r->latencyMs, 121.0);
    // lagsMs keeps the order of the clicks in the recording (6,000, 5,760 and 5,808 samples),
    // while latencyMs is their middle value.
    EXPECT_EQ(r->lagsMs, (std::array<double, 3>{125.0, 120.0, 121.0}));
}

// A click between two samples, as alignment leaves it when the devices' timestamps put it
// there: the linear interpolation of the click at `at` (fractional). The largest |r| alone is
// then often a neighbouring lobe of the tone, 4 to 9 samples away; the latency must be the
// nearest whole sample all the same, for either polarity and with the click near lag 0.
TEST(Calibrate, ClickBetweenSamplesGivesTheNearestSample) {
    auto clicks_between = [](double at, float gain) {
        std::vector<float> a(kCalibrateFrames, 0.0f);
        // Indices outside the click read as zero, so interpolating across either end fades the
        // click out instead of reading out of range.
        auto c = [](long i) { return i < 0 || i >= long(kClickLength) ? 0.0f : click()[std::size_t(i)]; };
        for (std::size_t p : kClickPositions)
            for (long i = 0; i < 300; ++i) {
                // x is i less the fractional part of at, so each sample is the click taken a
                // fraction of a sample earlier; for at = 1.25, i = 0 gives x = -0.25, k = -1, f =
                // 0.75 and the value 0.75 times click()[0].
                double x = double(i) - (at - std::floor(at));
                long k = long(std::floor(x));
                float f = float(x - double(k));
                // Writing from p plus the whole part of at places the shifted click there, and 300
                // samples take in its shifted tail.
                a[p + std::size_t(std::floor(at)) + std::size_t(i)] = gain * (c(k) + f * (c(k + 1) - c(k)));
            }
        return a;
    };
    // No fraction is exactly 0.5, so round(at) always names one nearest sample. Base 1 puts the
    // click right after lag 0, and base 4,800 puts it at 100 ms.
    for (double base : {1.0, 4'800.0})
        for (double frac : {0.1, 0.25, 0.4, 0.45, 0.55, 0.6, 0.75, 0.9})
            for (float gain : {1.0f, -0.5f}) {
                const double at = base + frac;
                SCOPED_TRACE(testing::Message() << "click at " << at << ", gain " << gain);
                auto r = calibrate(clicks_between(at, gain));
                ASSERT_TRUE(r.ok()) << r.error();
                // The latency in ms times 48 is the lag in samples, so at = 1.45 must give 1 and
                // at = 1.55 must give 2, at gain -0.5 as well as at gain 1.
                EXPECT_DOUBLE_EQ(*r * 48, std::round(at));
            }
}

// The fast search finds the same lag and magnitude as the term-by-term loop, on clean clicks,
// noise, near-silence and a periodic signal full of near-ties.
TEST(Calibrate, FastSearchMatchesLoop) {
    std::mt19937 rng(11);
    std::vector<std::vector<float>> signals;
    // Lags 100, 23,000 and 7 at gain 0.7 give clean clicks at differing offsets, one of them just
    // past lag 0.
    signals.push_back(clicks_at({100, 23'000, 7}, 0.7f));
    std::vector<float> noise(kCalibrateFrames);
    for (auto& v : noise) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    signals.push_back(noise);
    std::vector<float> faint(kCalibrateFrames);
    // Noise no larger than 1e-6 checks that the two searches agree when every product is tiny.
    for (auto& v : faint) v = std::uniform_real_distribution<float>(-1e-6f, 1e-6f)(rng);
    signals.push_back(faint);
    std::vector<float> tone(kCalibrateFrames);
    // A step of 0.72 radians repeats the sine about every 8.7 samples.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(0.72f * float(i));
    signals.push_back(tone);
    for (std::size_t s = 0; s < signals.size(); ++s)
        for (std::size_t p : kClickPositions) {
            SCOPED_TRACE(s);
            // Whole results are compared, so the lag and the magnitude must both agree for every
            // signal at every click position.
            EXPECT_EQ(find_click(signals[s], p), find_click_by_loop(signals[s], p));
        }
}

// Builds a request in the given mode and range with two well-formed hyphenated UUIDs that pass
// check_request; every other field keeps its default.
Request request(const char* mode, double start, double end) {
    Request q;
    q.mode = mode;
    q.startMs = start;
    q.endMs = end;
    q.userId = "6f1c2f1e-8a4b-4c1d-9e2f-0a1b2c3d4e5f";
    q.sessionId = "0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b";
    return q;
}

TEST(Playback, LeadInSourceAndGuide) {
    // Song time -4,000 to 1,000 ms gives a 5 s buffer of 240,000 frames at 48 kHz, and its first
    // 192,000 frames are lead-in before song time 0.
    Request q = request("record", -4'000, 1'000);
    q.guideGain = 0.5f;
    Channels source{std::vector<float>(48'000, 0.25f), std::vector<float>(48'000, -0.25f)};
    Channels guide{std::vector<float>(96'000, 0.4f)};  // mono guide: both channels
    Channels p = mix_playback(q, Mode::record, source, guide);
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(p[0].size(), 240'000u);
    EXPECT_EQ(p[0][191'999], 0.0f);  // 4 s of silence before song time 0
    // At song time 0 the left channel is the source's 0.25 plus the guide's 0.4 at gain 0.5, which
    // is 0.45; the right is -0.25 + 0.2 = -0.05.
    EXPECT_FLOAT_EQ(p[0][192'000], 0.45f);
    EXPECT_FLOAT_EQ(p[1][192'000], -0.05f);
    // With a louder source the sum is clamped.
    Channels loud{std::vector<float>(48'000, 0.9f)};
    // A mono source fills both channels, so the right channel at frame 200,000 sums 0.9 and 0.2 to
    // 1.1, clamped to 1.0.
    EXPECT_EQ(mix_playback(q, Mode::record, loud, guide)[1][200'000], 1.0f);
}

TEST(Playback, OffsetsPerMode) {
    Channels source{std::vector<float>(96'000)};
    for (std::size_t i = 0; i < source[0].size(); ++i) source[0][i] = float(i) / 96'000;
    Request q = request("listen", 500, 1'000);
    // Listening from 500 ms starts at source frame 24,000 (500 ms times 48), and it does so on the
    // second channel too.
    EXPECT_EQ(mix_playback(q, Mode::listen, source, {})[1][0], source[0][24'000]);
    q.mode = "preview";
    // Preview starts at the source's first frame, although startMs is still 500.
    EXPECT_EQ(mix_playback(q, Mode::preview, source, {})[0][0], source[0][0]);
    // Past the end of the source the buffer stays silent.
    Request long_run = request("listen", 1'000, 3'000);
    // Listening from 1,000 ms starts at source frame 48,000, so buffer frame 48,001 would need
    // frame 96,001 of a 96,000-frame source.
    EXPECT_EQ(mix_playback(long_run, Mode::listen, source, {})[0][48'001], 0.0f);
}

TEST(Playback, CalibrateClicksAndMeterSilence) {
    Request q = request("calibrate", 0, 1);
    // Calibrate mode ignores the request's range: the buffer is 5 s, 240,000 frames, built with no
    // source or guide.
    Channels p = mix_playback(q, Mode::calibrate, {}, {});
    ASSERT_EQ(p[0].size(), 240'000u);
    for (auto& ch : p)
        for (std::size_t pos : kClickPositions) {
            EXPECT_EQ(ch[pos + 1], click()[1]);
            EXPECT_EQ(ch[pos + 239], click()[239]);
            EXPECT_EQ(ch[pos + 240], 0.0f);
        }
    Channels m = mix_playback(request("meter", 0, 1), Mode::meter, {}, {});
    // Meter mode gives 10 s, 480,000 frames, all of them zero.
    EXPECT_EQ(m[0].size(), 480'000u);
    EXPECT_TRUE(std::all_of(m[1].begin(), m[1].end(), [](float v) { return v == 0.0f; }));
}

TEST(Playback, DecodesFilesIntoTheBuffer) {
    // The process id in the directory name keeps test runs that happen at the same time from
    // sharing files.
    fs::path dir = fs::temp_directory_path() / ("lyra-playback-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<float> ramp(48'000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i % 100) / 200.0f;
    ASSERT_TRUE(write_wav(dir / "s.wav", ramp).ok());
    Request q = request("record", 0, 1'000);
    q.guideGain = 0.25f;
    // The same mono file serves as both source and guide, so the built buffer must equal the
    // result of mixing the decoded file directly.
    auto built = build_playback(q, Mode::record, dir / "s.wav", dir / "s.wav");
    ASSERT_TRUE(built.ok()) << built.error();
    auto decoded = decode(dir / "s.wav");
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*built, mix_playback(q, Mode::record, *decoded, *decoded));
    // A missing source file is reported as an error; no guide is given here.
    auto missing = build_playback(q, Mode::record, dir / "nope.wav", std::nullopt);
    EXPECT_EQ(missing.error(), "Audiodatei kann nicht geöffnet werden.");
    fs::remove_all(dir);
}

TEST(Cut, WorkedExample) {
    // The run begins at song time 6,000 ms, so the line's 10,000 ms is 4,000 ms into the
    // recording.
    Request q = request("record", 6'000, 14'000);
    q.latencyMs = 100;
    Line line{"l1", 10'000, 12'000};
    Cut c = cut_for(q, line);
    // The cut starts 250 ms before the line and ends 300 ms after it, both moved later by the 100
    // ms latency: (4,000 - 250 + 100) x 48 = 184,800 and (6,000 + 300 + 100) x 48 = 307,200.
    EXPECT_EQ(c.start, 184'800u);
    EXPECT_EQ(c.end, 307'200u);
    Take t = take_for(q, line, c);
    // The take is placed at song time 10,000 - 250 = 9,750 ms, which is 468,000 samples. Its
    // length is 307,200 - 184,800, and the 100 ms latency is kept as 4,800 samples.
    EXPECT_EQ(t.songStartSample, 468'000);
    EXPECT_EQ(t.durationSamples, 122'400u);
    EXPECT_EQ(t.latencyOffsetSamples, 4'800);
    EXPECT_EQ(t.lineId, "l1");
    // A negative latency moves the cut earlier, down to the first sample.
    q.latencyMs = -2'000;
    // This line sits 2,250 ms into the run, and 2,250 - 250 - 2,000 leaves the cut starting at
    // sample 0.
    EXPECT_EQ(cut_for(q, Line{"l2", 8'250, 9'000}).start, 0u);
}

TEST(Cut, StoresTakesAndStopsAtTheFirstBadLine) {
    fs::path root = fs::temp_directory_path() / ("lyra-cut-" + std::to_string(::getpid()));
    fs::create_directories(root);
    Request q = request("record", 0, 3'000);
    q.lines = {{"a", 500, 1'000}, {"b", 1'000, 2'000}};
    // 144,000 samples are exactly the 3 s run at 48 kHz.
    std::vector<float> aligned(144'000);
    for (std::size_t i = 0; i < aligned.size(); ++i) aligned[i] = float(i % 1000) / 2000.0f;
    auto takes = cut_takes(q, aligned, root);
    ASSERT_TRUE(takes.ok()) << takes.error();
    ASSERT_EQ(takes->size(), 2u);
    const Take& a = (*takes)[0];
    EXPECT_EQ(a.lineId, "a");
    // Line a runs from 500 to 1,000 ms, so its take spans 250 to 1,300 ms: 1,050 ms, or 50,400
    // samples, starting at song sample 12,000.
    EXPECT_EQ(a.durationSamples, std::uint64_t((1'000 + 300 - 250) * 48));
    EXPECT_EQ(a.songStartSample, 250 * 48);
    // 36 characters is the length of a hyphenated UUID, and the two takes get different ids.
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_NE(a.id, (*takes)[1].id);
    EXPECT_TRUE(fs::exists(root / (a.id + ".wav")));
    std::ifstream json(root / (a.id + ".json"));
    std::string text((std::istreambuf_iterator<char>(json)), {});
    // The JSON written beside the WAV must read back as the same Take.
    EXPECT_EQ(*take_from_json(Json::parse(text)), a);

    // The second line needs samples past the end: the first take stays stored.
    fs::remove_all(root);
    fs::create_directories(root);
    // Line late ends at 3,000 ms, so its cut would run to 3,300 ms, 158,400 samples, past the
    // 144,000 recorded.
    q.lines = {{"a", 500, 1'000}, {"late", 2'500, 3'000}};
    auto failed = cut_takes(q, aligned, root);
    EXPECT_EQ(failed.error(), "Aufnahmeende fehlt nach Latenzkorrektur. Bitte erneut aufnehmen.");
    // Two files remain, the first take's WAV and JSON, so takes stored before a failing line are
    // kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
    // A line that ends before the latency-corrected start is not covered.
    q.latencyMs = -2'000;
    q.lines = {{"early", 0, 1'000}};
    // With -2,000 ms latency, this line's cut would end at 1,000 + 300 - 2,000 = -700 ms, before
    // the recording starts.
    EXPECT_EQ(cut_takes(q, aligned, root).error(), "Aufnahme deckt die Zeile nicht ab.");
    fs::remove_all(root);
}

// The checked request's arrival in epoch milliseconds; the startAtMs cases are set relative to it.
constexpr double kArrived = 1.7e12;

// Each case changes one field of a valid record request. The accepted cases sit on the inclusive
// limits: start -4,000, end 363,000, 2,000 lines, 64-byte ids, and a start moment 60,000 ms ahead
// or 363,000 ms back. The refused cases lie just beyond them.
TEST(RequestCheck, Table) {
    struct Case {
        const char* name;
        std::function<void(Request&)> change;
        const char* error;  // nullptr: accepted
    };
    const char* kId = "Ungültige Audio-ID.";
    const char* kRange = "Ungültiger Aufnahmebereich.";
    const char* kLines = "Ungültige Aufnahmezeilen.";
    const char* kMoment = kBadStartMoment;
    // The start moment is checked against the request's arrival, here 1.7e12 ms.
    const Case cases[] = {
        {"as given", [](Request&) {}, nullptr},
        {"upper-case id", [](Request& q) { q.userId = "6F1C2F1E-8A4B-4C1D-9E2F-0A1B2C3D4E5F"; }, nullptr},
        {"id without hyphens", [](Request& q) { q.userId = "6f1c2f1e8a4b4c1d9e2f0a1b2c3d4e5f"; }, nullptr},
        {"braced id", [](Request& q) { q.sessionId = "{0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b}"; }, nullptr},
        {"urn id", [](Request& q) { q.sessionId = "urn:uuid:0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b"; }, nullptr},
        {"three letters", [](Request& q) { q.userId = "abc"; }, kId},
        {"path in id", [](Request& q) { q.sessionId = "../x"; }, kId},
        {"widest range", [](Request& q) { q.startMs = -4'000, q.endMs = 363'000, q.lines = {{"l", -4'000, 363'000}}; }, nullptr},
        {"start too early", [](Request& q) { q.startMs = -4'000.1; }, kRange},
        {"end too late", [](Request& q) { q.endMs = 363'000.1; }, kRange},
        {"empty range", [](Request& q) { q.endMs = q.startMs; }, kRange},
        {"guide too loud", [](Request& q) { q.guideGain = 0.55f; }, kRange},
        {"guide negative", [](Request& q) { q.guideGain = -0.01f; }, kRange},
        {"unknown mode", [](Request& q) { q.mode = "Record"; }, kRange},
        {"delay too far back", [](Request& q) { q.mode = "listen", q.delayMs = -1'000'000; }, kRange},
        {"delay too far ahead", [](Request& q) { q.delayMs = 60'000.5; }, kRange},
        {"latency too large", [](Request& q) { q.latencyMs = -2'000.5; }, kRange},
        {"infinite end", [](Request& q) { q.endMs = INFINITY; }, kRange},
        {"moment a minute ahead", [](Request& q) { q.startAtMs = kArrived + 60'000; }, nullptr},
        {"moment just over a minute ahead", [](Request& q) { q.startAtMs = kArrived + 60'000.5; }, kMoment},
        {"moment a song's length back", [](Request& q) { q.startAtMs = kArrived - 363'000; }, nullptr},
        {"moment further back", [](Request& q) { q.startAtMs = kArrived - 363'000.5; }, kMoment},
        {"moment in seconds, not ms", [](Request& q) { q.startAtMs = kArrived / 1000; }, kMoment},
        {"moment not a number", [](Request& q) { q.startAtMs = NAN; }, kMoment},
        {"moment infinite", [](Request& q) { q.startAtMs = INFINITY; }, kMoment},
        {"bad range reported first", [](Request& q) { q.endMs = INFINITY, q.startAtMs = NAN; }, kRange},
        {"no lines", [](Request& q) { q.lines.clear(); }, kLines},
        {"2,001 lines", [](Request& q) { q.lines.assign(2'001, Line{"l", 0, 1}); }, kLines},
        {"2,000 lines", [](Request& q) { q.lines.assign(2'000, Line{"l", 0, 1}); }, nullptr},
        {"65-byte id", [](Request& q) { q.lines[0].id = std::string(65, 'x'); }, kLines},
        {"64-byte id", [](Request& q) { q.lines[0].id = std::string(64, 'x'); }, nullptr},
        {"empty id", [](Request& q) { q.lines[0].id = ""; }, kLines},
        {"line after end", [](Request& q) { q.lines[0].endMs = 10'001; }, kLines},
        {"line before start", [](Request& q) { q.lines[0].startMs = -1; }, kLines},
        {"line whole range", [](Request& q) { q.lines[0] = {"l", 0, 10'000}; }, nullptr},
        {"other modes ignore lines", [](Request& q) { q.mode = "meter", q.lines.clear(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Base request: record mode over 0 to 10,000 ms with one line inside, accepted as given.
        Request q = request("record", 0, 10'000);
        q.lines = {{"l", 1'000, 2'000}};
        c.change(q);
        auto r = check_request(q, kArrived);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r.ok()) << r.error();
        }
    }
}

// Wall-clock moments to host instants and back through one pair; the host clock here has its
// nanoseconds near the wrap, so a carry in either direction shows.
TEST(WallClock, MapsThroughOnePair) {
    // The host instant's second part carries into the first at 1,000,000,000. Starting at
    // 999,900,000, adding 0.1 ms (100,000) reaches the carry and gives {5,001, 0}.
    const ClockPair pair{1'765'000'000'123.25, DeviceInstant{5'000, 999'900'000}};
    struct Case {
        double wallMs;
        DeviceInstant host;
    };
    // Adding 2,000.5 ms adds 2 to the first part and 500,000 to the second, carrying once to
    // {5,003, 400,000}; subtracting 363,000 ms takes 363 from the first part only.
    const Case cases[] = {
        {pair.wallMs, pair.host},
        {pair.wallMs + 0.1, {5'001, 0}},
        {pair.wallMs + 2'000.5, {5'003, 400'000}},
        {pair.wallMs - 0.4, {5'000, 999'500'000}},
        {pair.wallMs - 363'000, {4'637, 999'900'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wallMs - pair.wallMs);
        auto mapped = host_instant(pair, c.wallMs);
        ASSERT_TRUE(mapped);
        // Epoch milliseconds as doubles resolve about a quarter microsecond.
        EXPECT_NEAR(seconds(*mapped, c.host), 0, 1e-6);
        // Mapping back to wall time must land within 1 µs (1e-3 ms) of the moment.
        EXPECT_NEAR(wall_ms(pair, c.host), c.wallMs, 1e-3);
    }
    // A moment that is NaN or infinite gives no host instant.
    EXPECT_FALSE(host_instant(pair, NAN));
    EXPECT_FALSE(host_instant(pair, INFINITY));
}

// The pair is read at one moment: its wall time lies within the wall readings around it, and its
// host instant is the host's reading.
TEST(WallClock, PairsOneReadingOfEachClock) {
    // A host whose clock always reads {42, 7} and which offers no devices, so the host half of the
    // pair is known exactly.
    struct FixedHost : Host {
        Result<std::vector<DevicePtr>> devices(Direction) override { return std::vector<DevicePtr>{}; }
        DevicePtr default_device(Direction) override { return nullptr; }
        DeviceInstant now() const override { return {42, 7}; }
    } host;
    double before = wall_now_ms();
    ClockPair pair = read_clock_pair(host);
    double after = wall_now_ms();
    EXPECT_EQ(pair.host, (DeviceInstant{42, 7}));
    // The pair's wall time must lie between wall readings taken just before and just after the
    // call, so it was read during the call.
    EXPECT_GE(pair.wallMs, before);
    EXPECT_LE(pair.wallMs, after);
    // Epoch milliseconds of this century, not seconds or microseconds.
    EXPECT_GT(pair.wallMs, 1.5e12);
    EXPECT_LT(pair.wallMs, 4.2e12);
}

}  // namespace
}  // namespace lyrafold
