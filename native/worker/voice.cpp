#include "base/units.h"
#include "worker/voice.h"

#include <rubberband/RubberBandStretcher.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "worker/analysis.h"

namespace lyrafold::worker {

std::vector<float> denoise(std::span<const float> take) {
    constexpr int frame = 480;
    std::unique_ptr<SpeexPreprocessState, void (*)(SpeexPreprocessState*)> state(
        speex_preprocess_state_init(frame, int(kEngineRate)), speex_preprocess_state_destroy);
    int on = 1, suppress_db = -25;
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db);
    // The preprocessor hands each frame back one frame late (it overlaps its windows), so the
    // take runs one frame longer and its first output frame is dropped: a sample keeps its
    // place, as the mix's placement needs.
    std::vector<float> out(take.size());
    spx_int16_t block[frame];
    for (std::size_t at = 0; at < take.size() + frame; at += frame) {
        for (std::size_t i = 0; i < std::size_t(frame); ++i) {
            const float x = at + i < take.size() ? std::clamp(take[at + i], -1.0f, 1.0f) : 0.0f;
            block[i] = spx_int16_t(std::lround(x * 32767.0f));
        }
        speex_preprocess_run(state.get(), block);
        for (std::size_t i = 0; i < std::size_t(frame); ++i) {
            if (at + i >= std::size_t(frame) && at + i - frame < out.size()) out[at + i - frame] = float(block[i]) / 32767.0f;
        }
    }
    return out;
}

double pitch_correction_cents(double from_hz, double reference_hz) {
    const double semitone_target = 440.0 * std::pow(2.0, std::round(12.0 * std::log2(from_hz / 440.0)) / 12.0);
    if (reference_hz > 0.0) {
        // The reference in the singer's own octave.
        const double octaves = std::round(std::log2(from_hz / reference_hz));
        const double target = reference_hz * std::pow(2.0, octaves);
        const double cents = 1200.0 * std::log2(target / from_hz);
        if (std::fabs(cents) <= 300.0) return cents;
    }
    return 1200.0 * std::log2(semitone_target / from_hz);
}

namespace {

// Corrections below this are not heard; a stretch of a take that needs none is left as sung.
constexpr double kInTuneCents = 3.0;
// Hops run through the stretcher before and after a stretch that is corrected (100 ms).
constexpr std::size_t kMarginHops = 10;

// A segment shifted by `cents` per hop (kPitchHop samples), as long as the segment and in place.
std::vector<float> shift_pitch(std::span<const float> segment, std::span<const double> cents) {
    using RB = RubberBand::RubberBandStretcher;
    RB stretcher(kEngineRate, 1,
                 RB::OptionProcessRealTime | RB::OptionEngineFaster | RB::OptionPitchHighConsistency |
                     RB::OptionFormantPreserved | RB::OptionTransientsSmooth);
    stretcher.setMaxProcessSize(kPitchHop);
    std::vector<float> pad(stretcher.getPreferredStartPad(), 0.0f);
    std::size_t to_skip = stretcher.getStartDelay();
    std::vector<float> result;
    result.reserve(segment.size());
    std::vector<float> chunk(kPitchHop);
    auto drain = [&] {
        while (stretcher.available() > 0) {
            const std::size_t n = std::min<std::size_t>(std::size_t(stretcher.available()), chunk.size());
            float* channel = chunk.data();
            stretcher.retrieve(&channel, n);
            std::size_t from = std::min(n, to_skip);
            to_skip -= from;
            result.insert(result.end(), chunk.begin() + std::ptrdiff_t(from), chunk.begin() + std::ptrdiff_t(n));
        }
    };
    auto cents_at = [&](std::size_t hop) { return cents.empty() ? 0.0 : cents[std::min(hop, cents.size() - 1)]; };
    double applied = cents_at(0);
    stretcher.setPitchScale(std::pow(2.0, applied / 1200.0));
    for (std::size_t at = 0; at < pad.size(); at += kPitchHop) {
        const float* channel = pad.data() + at;
        stretcher.process(&channel, std::min(kPitchHop, pad.size() - at), false);
        drain();
    }
    for (std::size_t i = 0; i * kPitchHop < segment.size(); ++i) {
        const double want = cents_at(i);
        // Every new ratio costs the stretcher's resampler a new filter table: the ratio
        // follows the wanted one in steps of the in-tune tolerance.
        if (std::fabs(want - applied) >= kInTuneCents) {
            applied = want;
            stretcher.setPitchScale(std::pow(2.0, applied / 1200.0));
        }
        const std::size_t at = i * kPitchHop;
        const float* channel = segment.data() + at;
        stretcher.process(&channel, std::min(kPitchHop, segment.size() - at), false);
        drain();
    }
    // Flush with silence until the whole segment has come out.
    std::vector<float> silence(kPitchHop, 0.0f);
    for (int guard = 0; result.size() < segment.size() && guard < 1000; ++guard) {
        const float* channel = silence.data();
        stretcher.process(&channel, silence.size(), false);
        drain();
    }
    result.resize(segment.size(), 0.0f);
    return result;
}

}  // namespace

std::vector<float> correct_pitch(std::span<const float> take, std::int64_t song_start_sample,
                                 std::span<const float> reference_hz, double strength) {
    std::vector<float> out(take.begin(), take.end());
    strength = std::clamp(strength, 0.0, 1.0);
    const std::vector<float> f0 = pitch_track(take);
    if (strength == 0.0 || std::none_of(f0.begin(), f0.end(), [](float hz) { return hz > 0.0f; })) return out;

    // Correction per hop: voiced hops by the rule, a lone voiced or unvoiced hop follows its
    // neighbours (median of 5), then a 50 ms moving average so the shift glides.
    std::vector<double> cents(f0.size(), 0.0);
    for (std::size_t i = 0; i < f0.size(); ++i) {
        if (f0[i] <= 0.0f) continue;
        const std::int64_t song_hop = (song_start_sample + std::int64_t(i * kPitchHop)) / std::int64_t(kPitchHop);
        const double ref = song_hop >= 0 && std::size_t(song_hop) < reference_hz.size() ? reference_hz[std::size_t(song_hop)] : 0.0;
        cents[i] = strength * pitch_correction_cents(f0[i], ref);
    }
    std::vector<double> median(cents.size()), smooth(cents.size());
    for (std::size_t i = 0; i < cents.size(); ++i) {
        double window[5];
        std::size_t n = 0;
        for (std::size_t k = i >= 2 ? i - 2 : 0; k <= std::min(cents.size() - 1, i + 2); ++k) window[n++] = cents[k];
        std::nth_element(window, window + n / 2, window + n);
        median[i] = window[n / 2];
    }
    for (std::size_t i = 0; i < cents.size(); ++i) {
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t k = i >= 2 ? i - 2 : 0; k <= std::min(cents.size() - 1, i + 2); ++k, ++n) sum += median[k];
        smooth[i] = sum / double(n);
    }

    // Only the stretches that need a correction go through the stretcher (the costly part of
    // the mix); each with a margin either side, where the stretcher settles and its output
    // fades in from and out to the take.
    const std::size_t hops = (take.size() + kPitchHop - 1) / kPitchHop;
    auto cents_at = [&](std::size_t hop) { return smooth.empty() ? 0.0 : smooth[std::min(hop, smooth.size() - 1)]; };
    std::vector<std::pair<std::size_t, std::size_t>> stretches;  // hops [from, to)
    for (std::size_t i = 0; i < hops; ++i) {
        if (std::fabs(cents_at(i)) < kInTuneCents) continue;
        const std::size_t from = i > kMarginHops ? i - kMarginHops : 0, to = std::min(hops, i + 1 + kMarginHops);
        if (!stretches.empty() && from <= stretches.back().second + kMarginHops) {
            stretches.back().second = to;
        } else {
            stretches.emplace_back(from, to);
        }
    }
    for (const auto& [from, to] : stretches) {
        const std::size_t begin = from * kPitchHop, end = std::min(take.size(), to * kPitchHop);
        std::vector<double> cents(to - from);
        for (std::size_t i = from; i < to; ++i) cents[i - from] = cents_at(i);
        const std::vector<float> shifted = shift_pitch(take.subspan(begin, end - begin), cents);
        const std::size_t fade = std::min(kMarginHops * kPitchHop / 2, (end - begin) / 4);
        for (std::size_t i = 0; i < shifted.size(); ++i) {
            double w = 1.0;
            if (begin > 0 && i < fade) w = double(i) / double(fade);
            if (end < take.size() && shifted.size() - i <= fade) w = std::min(w, double(shifted.size() - i - 1) / double(fade));
            out[begin + i] = float(take[begin + i] * (1.0 - w) + shifted[i] * w);
        }
    }
    return out;
}

}  // namespace lyrafold::worker
