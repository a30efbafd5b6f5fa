/*
 * Tests the pitch tracker and take scoring on synthetic signals whose pitch is known. voice()
 * builds a harmonic tone that follows a pitch curve. The tracker tests check frame errors within
 * 20 cents, no voiced frames in noise or silence, independence from buffer sizes, and
 * pitch_track's agreement with the streaming frames. The score tests use TakeFixture and
 * line_reference to check pitch accuracy, onset timing and the cases that must stay empty. They
 * also check valid_reference's boundaries.
 */
#include "media/pitch.h"
#include "media/pitch_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>

namespace lyrafold {
namespace {

constexpr double kRate = kEngineRate;

// A voice-like tone: fundamental plus five harmonics falling at 1/k, following the pitch
// curve hz(t) (t in seconds from the first sample); 0 Hz gives silence.
std::vector<float> voice(double seconds, const std::function<double(double)>& hz, double level = 0.3) {
    // The sample count truncates seconds × rate.
    std::vector<float> out(std::size_t(seconds * kRate));
    double phase = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double f = hz(double(i) / kRate);
        // Accumulating phase, rather than computing it from t, keeps a changing pitch free of
        // jumps. Harmonic k runs at k × phase.
        phase += 2 * std::numbers::pi * f / kRate;
        double x = 0;
        for (int k = 1; k <= 6; ++k) x += std::sin(k * phase) / k;
        // 1 + 1/2 + … + 1/6 = 2.45 bounds |x|, so samples stay within ±level.
        out[i] = f > 0 ? float(level * x / 2.45) : 0.0f;
    }
    return out;
}

// Signed interval from b to a, e.g. cents(440, 220) = 1200.
double cents(double a, double b) { return 1200.0 * std::log2(a / b); }

TEST(PitchTracker, SyntheticVoicesWithKnownPitch) {
    struct Case {
        const char* name;
        std::function<double(double)> hz;  // the truth; 0 = no voice
    };
    const Case voiced[] = {
        {"82 Hz, a voice an octave below 165 Hz", [](double) { return 82.4; }},
        {"steady 110 Hz", [](double) { return 110.0; }},
        {"steady 220 Hz", [](double) { return 220.0; }},
        {"steady 440 Hz", [](double) { return 440.0; }},
        {"steady 880 Hz", [](double) { return 880.0; }},
        {"5 Hz vibrato ±50 cents around 300 Hz",
         [](double t) { return 300.0 * std::pow(2.0, 50.0 / 1200.0 * std::sin(2 * std::numbers::pi * 5 * t)); }},
        {"glide 200 to 400 Hz in 1.5 s", [](double t) { return 200.0 * std::pow(2.0, t / 1.5); }},
    };
    double worst = 0;
    for (const auto& c : voiced) {
        SCOPED_TRACE(c.name);
        const auto audio = voice(1.5, c.hz);
        std::vector<PitchFrame> frames;
        // Default rate is the engine rate. Without finish only full hops yield frames.
        PitchTracker tracker;
        tracker.push(audio, frames);
        std::size_t judged = 0, found = 0;
        for (const auto& f : frames) {
            // Frames whose window reaches past either end of the voice are not judged.
            if (f.center < double(kPitchWindow) / 2 || f.center + double(kPitchWindow) / 2 > double(audio.size())) continue;
            ++judged;
            if (f.hz <= 0) continue;
            ++found;
            // The truth is taken at the frame center's time, which matters for the vibrato and the
            // glide.
            const double err = std::fabs(cents(f.hz, c.hz(f.center / kRate)));
            worst = std::max(worst, err);
            EXPECT_LE(err, 20.0) << "at " << f.center / kRate << " s: " << f.hz << " Hz";
        }
        EXPECT_GT(judged, 100u);
        // At least 95% of judged frames must be voiced, so the gates may drop a few frames but not
        // many.
        EXPECT_GE(double(found), 0.95 * double(judged));
    }
    std::printf("largest frame error over the voiced cases: %.2f cents\n", worst);

    // A fixed seed makes the noise the same on every run.
    std::mt19937 random(7);
    std::normal_distribution<float> gauss(0.0f, 0.2f);
    std::vector<float> noise(std::size_t(1.5 * kRate));
    for (float& x : noise) x = gauss(random);
    std::vector<float> silence(std::size_t(1.5 * kRate), 0.0f);
    // Noise at σ 0.2 lies far above the −50 dBFS level, so only the confidence and range checks
    // can reject it. Silence tests the level gate.
    for (const std::vector<float>* unvoiced : {&noise, &silence}) {
        const auto f0 = pitch_track(*unvoiced);
        EXPECT_EQ(std::count_if(f0.begin(), f0.end(), [](float hz) { return hz > 0; }), 0);
    }
}

// The live tracker gets buffers of whatever size the device delivers: the frames must not
// depend on how the signal was cut, and the whole-signal form must agree with it.
TEST(PitchTracker, FramesDoNotDependOnBufferSizes) {
    // Half a second of silence, then 196 Hz, so the comparison covers unvoiced and voiced frames.
    const auto audio = voice(1.0, [](double t) { return t < 0.5 ? 0.0 : 196.0; });
    std::vector<PitchFrame> whole, pieces;
    PitchTracker a, b;
    a.push(audio, whole);
    a.finish(whole);
    std::mt19937 random(3);
    for (std::size_t at = 0; at < audio.size();) {
        // Random piece sizes of 1 to 1,500 are smaller and larger than the 480 hop and rarely
        // aligned with it.
        const std::size_t n = std::min(audio.size() - at, std::size_t(random() % 1500 + 1));
        b.push(std::span(audio).subspan(at, n), pieces);
        at += n;
    }
    b.finish(pieces);
    ASSERT_EQ(whole.size(), pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // Exact equality: each hop reaches aubio with identical samples however the input was cut,
        // so results must match bit for bit.
        EXPECT_EQ(whole[i].center, pieces[i].center);
        EXPECT_EQ(whole[i].hz, pieces[i].hz);
    }
    const auto f0 = pitch_track(audio);
    // One second is exactly 100 hops, so finish adds no frame, and pitch_track yields the same
    // count.
    ASSERT_EQ(f0.size(), whole.size());
    // Value i describes the audio around i × hop: frame i + 1 of the stream.
    for (std::size_t i = 0; i + 1 < whole.size(); ++i) EXPECT_EQ(f0[i], whole[i + 1].hz);
}

// --- scores ---------------------------------------------------------------------------------

// A take cut like the engine cuts it: 250 ms before the line's start, 300 ms after its end.
// The singer starts `early_ms` before the line (negative: late) and sings `hz` to its end.
struct TakeFixture {
    // The take covers 9,750 to 12,300 ms of song time, 2.55 s in all.
    double line_start = 10'000, line_end = 12'000;
    double take_start = line_start - 250;
    std::vector<float> take;
    TakeFixture(double hz, double early_ms = 0) {
        // Example: early_ms 12 starts the voice at 0.238 s into the take, song time 9,988 ms, so
        // the expected timing is −12.
        const double from = (250 - early_ms) / 1000, to = 250.0 / 1000 + (line_end - line_start) / 1000;
        take = voice(0.25 + 2.0 + 0.3, [=](double t) { return t >= from && t < to ? hz : 0.0; });
    }
};

ReferencePitch line_reference(double hz) {
    // 5 ms hops from 9 s, voiced only inside the line.
    ReferencePitch r{5, 9'000, std::vector<float>(1000, 0.0f)};
    for (std::size_t i = 200; i < 600; ++i) r.f0Hz[i] = float(hz);
    return r;
}

TEST(TakeScore, PitchAccuracyAgainstTheReference) {
    const auto reference = line_reference(220);
    auto accuracy = [&](double sung_hz) {
        TakeFixture f(sung_hz);
        return score_take(f.take, f.take_start, f.line_start, f.line_end, &reference).pitchAccuracy;
    };
    const auto in_tune = accuracy(220);
    // 60 cents lies outside the 50 cent band. An octave below folds onto the reference, so it must
    // score like in tune.
    const auto sharp = accuracy(220 * std::pow(2.0, 60.0 / 1200));
    const auto octave_below = accuracy(110);
    ASSERT_TRUE(in_tune && sharp && octave_below);
    std::printf("accuracy: in tune %.3f, 60 cents sharp %.3f, octave below %.3f\n", *in_tune, *sharp, *octave_below);
    EXPECT_GE(*in_tune, 0.95);
    EXPECT_LE(*sharp, 0.20);
    EXPECT_NEAR(*octave_below, *in_tune, 0.02);
    // 40 cents flat is still within the 50 cent band.
    EXPECT_GE(*accuracy(220 * std::pow(2.0, -40.0 / 1200)), 0.9);
}

TEST(TakeScore, TimingOfTheOnset) {
    // 200 ms early still starts 50 ms after the take's first sample. 80 ms late starts at 330 ms.
    for (double early : {12.0, 0.0, -80.0, 200.0}) {
        SCOPED_TRACE(early);
        TakeFixture f(262, early);
        const auto score = score_take(f.take, f.take_start, f.line_start, f.line_end, nullptr);
        ASSERT_TRUE(score.timingMs);
        // timingMs is onset minus line start, so singing early gives −early.
        EXPECT_NEAR(*score.timingMs, -early, 1.0);
    }
}

TEST(TakeScore, EmptyWhereNothingCanBeJudged) {
    TakeFixture sung(220);
    // Silence stays below kSilentPeak and holds no voiced frame, so neither score may be set.
    const std::vector<float> silent(sung.take.size(), 0.0f);
    const auto reference = line_reference(220);
    ReferencePitch unvoiced = reference;
    std::fill(unvoiced.f0Hz.begin(), unvoiced.f0Hz.end(), 0.0f);
    // This slice starts at 60 s, so reference_at returns 0 across the whole line and no frame is
    // counted.
    ReferencePitch elsewhere{10, 60'000, std::vector<float>(100, 220.0f)};

    const auto no_reference = score_take(sung.take, sung.take_start, sung.line_start, sung.line_end, nullptr);
    EXPECT_FALSE(no_reference.pitchAccuracy);
    // Timing needs no reference, only a voice in the take.
    EXPECT_TRUE(no_reference.timingMs);
    for (const auto* r : {&unvoiced, &elsewhere}) {
        EXPECT_FALSE(score_take(sung.take, sung.take_start, sung.line_start, sung.line_end, r).pitchAccuracy);
    }
    const auto nothing_sung = score_take(silent, sung.take_start, sung.line_start, sung.line_end, &reference);
    EXPECT_FALSE(nothing_sung.pitchAccuracy);
    EXPECT_FALSE(nothing_sung.timingMs);
}

TEST(ReferencePitch, Checks) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        ReferencePitch r;
        bool valid;
    };
    // Boundaries: hopMs 1 and 1000 and values 0 and 20,000 are inclusive. NaN and infinity fail.
    // Exactly kMaxReferenceValues passes, one more fails.
    const Case cases[] = {
        {{10, 0, {0, 220, 20'000}}, true},
        {{1, 0, {}}, true},
        {{1000, 5, {440}}, true},
        {{0.5, 0, {220}}, false},
        {{1001, 0, {220}}, false},
        {{std::nan(""), 0, {220}}, false},
        {{10, -1, {220}}, false},
        {{10, std::numeric_limits<double>::infinity(), {220}}, false},
        {{10, 0, {-1}}, false},
        {{10, 0, {20'001}}, false},
        {{10, 0, {nan}}, false},
        {{10, 0, {inf}}, false},
        {{10, 0, std::vector<float>(kMaxReferenceValues, 0.0f)}, true},
        {{10, 0, std::vector<float>(kMaxReferenceValues + 1, 0.0f)}, false},
    };
    // The index in the message identifies which case failed.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(valid_reference(cases[i].r), cases[i].valid) << "case " << i;
}

}  // namespace
}  // namespace lyrafold
