#include "base/units.h"
#include "worker/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

namespace lyrafold::worker {

namespace {

Result<double> measure(const Channels& audio, int mode, Loudness& out) {
    const std::size_t channels = audio.size(), length = channels ? audio[0].size() : 0;
    if (channels == 0) return fail("Der Mix ist leer.");
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> state(
        ebur128_init(unsigned(channels), kEngineRate, mode), [](ebur128_state* s) { ebur128_destroy(&s); });
    if (!state) return fail("Die Lautheit konnte nicht gemessen werden.");
    std::vector<float> interleaved;
    constexpr std::size_t block = 48000;
    interleaved.resize(block * channels);
    for (std::size_t at = 0; at < length; at += block) {
        const std::size_t n = std::min(block, length - at);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = audio[c][at + i];
        }
        if (ebur128_add_frames_float(state.get(), interleaved.data(), n) != EBUR128_SUCCESS) {
            return fail("Die Lautheit konnte nicht gemessen werden.");
        }
    }
    if (mode & EBUR128_MODE_I) ebur128_loudness_global(state.get(), &out.integrated_lufs);
    if (mode & EBUR128_MODE_TRUE_PEAK) {
        double peak = 0.0;
        for (unsigned c = 0; c < channels; ++c) {
            double p = 0.0;
            ebur128_true_peak(state.get(), c, &p);
            peak = std::max(peak, p);
        }
        out.true_peak_dbtp = 20.0 * std::log10(peak + 1e-12);
    }
    return 0.0;
}

void scale(Channels& audio, double gain) {
    for (auto& ch : audio) {
        for (float& x : ch) x = float(x * gain);
    }
}

}  // namespace

Result<Loudness> measure_loudness(const Channels& audio) {
    Loudness out;
    if (auto r = measure(audio, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK, out); !r) return Error{r.error()};
    return out;
}

void limit_peaks(Channels& audio, double ceiling) {
    if (audio.empty()) return;
    const std::size_t length = audio[0].size();
    constexpr std::size_t lookahead = 96;  // 2 ms
    const double recover = std::exp(-1.0 / (0.08 * kEngineRate));
    // Gain each sample needs on its own.
    std::vector<float> gain(length, 1.0f);
    for (std::size_t i = 0; i < length; ++i) {
        double peak = 0.0;
        for (const auto& ch : audio) peak = std::max(peak, double(std::fabs(ch[i])));
        if (peak > ceiling) gain[i] = float(ceiling / peak);
    }
    // The least gain of the next `lookahead` samples (a sliding minimum), held and released
    // slowly, then averaged over `lookahead` samples: the average at a peak only includes
    // values already at or below that peak's own gain, so the ceiling holds.
    std::vector<float> held(length);
    std::deque<std::size_t> window;
    double release = 1.0;
    for (std::size_t i = 0; i < length + lookahead; ++i) {
        if (i < length) {
            while (!window.empty() && gain[window.back()] >= gain[i]) window.pop_back();
            window.push_back(i);
        }
        if (i < lookahead) continue;
        const std::size_t n = i - lookahead;
        while (window.front() < n) window.pop_front();
        release = std::min<double>(gain[window.front()], release * recover + (1.0 - recover));
        held[n] = float(release);
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        sum += held[i];
        if (i >= lookahead) sum -= held[i - lookahead];
        const double g = sum / double(std::min(i + 1, lookahead));
        for (auto& ch : audio) ch[i] = float(ch[i] * g);
    }
}

Result<Loudness> normalise_loudness(Channels& audio, double target_lufs, double ceiling_dbtp) {
    Loudness level;
    if (auto r = measure(audio, EBUR128_MODE_I, level); !r) return Error{r.error()};
    if (!std::isfinite(level.integrated_lufs)) return measure_loudness(audio);
    const Channels original = audio;
    double gain_db = target_lufs - level.integrated_lufs;
    // Sample peaks sit a little below the true peak between them: start half a dB under the
    // ceiling and lower the limit by what the true peak still exceeds it.
    double limit_db = ceiling_dbtp - 0.5;
    Loudness result;
    for (int round = 0; round < 6; ++round) {
        audio = original;
        scale(audio, std::pow(10.0, gain_db / 20.0));
        limit_peaks(audio, std::pow(10.0, limit_db / 20.0));
        auto measured = measure_loudness(audio);
        if (!measured) return measured;
        result = *measured;
        const double loudness_error = target_lufs - result.integrated_lufs;
        const double peak_excess = result.true_peak_dbtp - ceiling_dbtp;
        if (std::fabs(loudness_error) <= 0.1 && peak_excess <= 0.0) break;
        // Limiting takes loudness away; give it back through the gain, within reason.
        gain_db += std::clamp(loudness_error, -6.0, 6.0);
        if (peak_excess > 0.0) limit_db -= peak_excess + 0.05;
    }
    // Should the rounds run out above the ceiling, a last plain gain step keeps the promise
    // of the ceiling at the cost of a little loudness.
    if (result.true_peak_dbtp > ceiling_dbtp) {
        scale(audio, std::pow(10.0, (ceiling_dbtp - result.true_peak_dbtp - 0.01) / 20.0));
        return measure_loudness(audio);
    }
    return result;
}

}  // namespace lyrafold::worker
