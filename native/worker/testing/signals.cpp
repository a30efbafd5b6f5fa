/*
 * Builds test audio with known content at the engine rate: phrases of sung syllables with vibrato,
 * a stereo backing of panned chords, hi-hats, bass and kick, and a steady harmonic tone. sdr_db
 * and median_pitch measure results against that audio; median_pitch works through pitch_track's
 * voiced hops.
 */
#include "base/units.h"
#include "worker/testing/signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "worker/analysis.h"

namespace lyrafold::worker::testing {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kRate = kEngineRate;
}  // namespace

std::vector<float> synthetic_voice(std::span<const SungPhrase> phrases, double seconds, double level) {
    std::vector<float> out(std::size_t(seconds * kRate), 0.0f);
    for (const auto& p : phrases) {
        const std::size_t from = std::size_t(p.start_s * kRate);
        const std::size_t to = std::min(out.size(), std::size_t((p.start_s + p.length_s) * kRate));
        // The phase is added up sample by sample because the frequency moves with the vibrato; sin
        // of 2π·hz·t would jump whenever hz changes.
        double phase = 0.0;
        for (std::size_t i = from; i < to; ++i) {
            const double t = double(i - from) / kRate;
            // Syllables of 250 ms with a 40 ms gap, soft edges; ±30 cents of vibrato at 5.5 Hz.
            const double in_syllable = std::fmod(t, 0.29);
            // Each syllable ramps up and down over 20 ms. At 10 ms into it env is 0.5, from 20 to
            // 230 ms it is 1, and from 250 to 290 ms it is 0.
            double env = in_syllable < 0.25 ? std::min({1.0, in_syllable / 0.02, (0.25 - in_syllable) / 0.02}) : 0.0;
            env = std::max(env, 0.0);
            const double hz = p.hz * std::pow(2.0, 0.3 / 12.0 * std::sin(kTwoPi * 5.5 * t));
            phase += kTwoPi * hz / kRate;
            double s = 0.0;
            for (int k = 1; k <= 12; ++k) {
                // Harmonics above 10 kHz are left out: a momentary 1000 Hz keeps ten harmonics,
                // and 220 Hz keeps all twelve.
                if (hz * k > 10000.0) break;
                s += std::sin(phase * k) / k;
            }
            out[i] += float(level * env * s * 0.6);
        }
    }
    return out;
}

Channels synthetic_accompaniment(double seconds, std::uint32_t seed) {
    const std::size_t n = std::size_t(seconds * kRate);
    Channels out(2, std::vector<float>(n, 0.0f));
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // Chords change every 2 s: A minor, F, C, G.
    static constexpr double chords[4][3] = {{220.0, 261.63, 329.63}, {174.61, 220.0, 261.63},
                                            {261.63, 329.63, 392.0}, {196.0, 246.94, 293.66}};
    static constexpr double bass[4] = {55.0, 43.65, 65.41, 49.0};
    const double beat = 0.5;  // 120 bpm
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        // The chord index is t/2 mod 4, so at t = 5 s it picks the third chord, C, and the cycle
        // repeats every 8 s.
        const auto& chord = chords[std::size_t(t / 2.0) % 4];
        double left = 0.0, right = 0.0;
        for (int k = 0; k < 3; ++k) {
            // A plucked-string colour: a few harmonics.
            double tone = 0.0;
            for (int h = 1; h <= 4; ++h) tone += std::sin(kTwoPi * chord[k] * h * t) / (h * h);
            (k == 1 ? right : left) += 0.06 * tone;
            if (k == 2) right += 0.05 * tone;
        }
        const double in_beat = std::fmod(t, beat);
        // Each beat starts a hi-hat that decays with a 10 ms time constant. One seeded generator
        // feeds both sides, so a seed always gives the same output.
        const double hat = std::exp(-in_beat / 0.01);
        left += 0.05 * hat * noise(rng);
        right += 0.05 * hat * noise(rng);
        // Bass and kick are the same in both channels. The kick is a 50 Hz sine restarted on each
        // beat with a 40 ms decay.
        const double centre = 0.12 * std::sin(kTwoPi * bass[std::size_t(t / 2.0) % 4] * t) +
                              0.3 * std::exp(-in_beat / 0.04) * std::sin(kTwoPi * 50.0 * in_beat);
        out[0][i] = float(left + centre);
        out[1][i] = float(right + centre);
    }
    return out;
}

std::vector<float> harmonic_tone(double hz, double seconds, double level) {
    std::vector<float> out(std::size_t(seconds * kRate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double s = 0.0;
        for (int k = 1; k <= 8; ++k) s += std::sin(kTwoPi * hz * k * double(i) / kRate) / k;
        out[i] = float(level * s * 0.5);
    }
    return out;
}

double sdr_db(std::span<const float> truth, std::span<const float> estimate) {
    double signal = 0.0, error = 0.0;
    for (std::size_t i = 0; i < truth.size() && i < estimate.size(); ++i) {
        signal += double(truth[i]) * truth[i];
        const double e = double(truth[i]) - estimate[i];
        error += e * e;
    }
    // An identical estimate gives a large finite value because of the error floor; an all-zero
    // truth gives minus infinity.
    return 10.0 * std::log10(signal / std::max(error, 1e-20));
}

double median_pitch(std::span<const float> mono) {
    std::vector<float> f0 = pitch_track(mono);
    std::erase_if(f0, [](float hz) { return hz <= 0.0f; });
    if (f0.empty()) return 0.0;
    // For an even count this takes the upper middle value: of four pitches, the third smallest.
    std::nth_element(f0.begin(), f0.begin() + std::ptrdiff_t(f0.size() / 2), f0.end());
    return f0[f0.size() / 2];
}

std::vector<SungPhrase> test_song_phrases() {
    // The first phrase ends at 3.3 s, 0.5 s before the second; the last phrase ends at 20.9 s.
    return {{1.0, 2.3, 220.0},  {3.8, 1.7, 246.9}, {6.2, 2.0, 261.6}, {8.9, 1.4, 220.0},
            {10.9, 2.5, 196.0}, {14.1, 1.8, 220.0}, {16.5, 2.1, 246.9}, {19.3, 1.6, 261.6}};
}

}  // namespace lyrafold::worker::testing
