#include "base/units.h"
#include "worker/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <memory>
#include <span>

namespace lyrafold::worker {

namespace {

using State = std::unique_ptr<ebur128_state, void (*)(ebur128_state*)>;

// Feeds the listed channels of `audio` to a fresh meter; null when the meter fails.
State meter(const Channels& audio, std::span<const std::size_t> channels, int mode) {
    State state(ebur128_init(unsigned(channels.size()), kEngineRate, mode), [](ebur128_state* s) { ebur128_destroy(&s); });
    if (!state) return state;
    const std::size_t length = audio[0].size(), width = channels.size();
    constexpr std::size_t block = 48000;
    std::vector<float> interleaved(block * width);
    for (std::size_t at = 0; at < length; at += block) {
        const std::size_t n = std::min(block, length - at);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < width; ++c) interleaved[i * width + c] = audio[channels[c]][at + i];
        }
        if (ebur128_add_frames_float(state.get(), interleaved.data(), n) != EBUR128_SUCCESS) {
            return State(nullptr, [](ebur128_state*) {});
        }
    }
    return state;
}

// The integrated loudness over all channels and, with `true_peak`, the loudest
// channel's true peak. The true peak (four times oversampled) costs several times the
// loudness; each channel's is its own, so each is measured on a thread of its own beside the
// loudness, with the same figures as one meter over all channels.
Result<double> measure(const Channels& audio, bool true_peak, Loudness& out) {
    const std::size_t channels = audio.size();
    if (channels == 0) return fail("Der Mix ist leer.");
    std::vector<std::future<double>> peaks;  // linear, −1 when the meter failed
    if (true_peak) {
        for (std::size_t c = 0; c < channels; ++c) {
            peaks.push_back(std::async(std::launch::async, [&audio, c] {
                const std::size_t only[] = {c};
                State state = meter(audio, only, EBUR128_MODE_TRUE_PEAK);
                double p = -1.0;
                if (state && ebur128_true_peak(state.get(), 0, &p) != EBUR128_SUCCESS) p = -1.0;
                return p;
            }));
        }
    }
    std::vector<std::size_t> all(channels);
    for (std::size_t c = 0; c < channels; ++c) all[c] = c;
    const State loudness = meter(audio, all, EBUR128_MODE_I);
    bool measured = bool(loudness);
    if (loudness) ebur128_loudness_global(loudness.get(), &out.integrated_lufs);
    double peak = 0.0;
    for (auto& p : peaks) {
        const double value = p.get();
        measured = measured && value >= 0.0;
        peak = std::max(peak, value);
    }
    if (!measured) return fail("Die Lautheit konnte nicht gemessen werden.");
    if (true_peak) out.true_peak_dbtp = 20.0 * std::log10(peak + 1e-12);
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
    if (auto r = measure(audio, true, out); !r) return Error{r.error()};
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
    // The window is a queue of indices with rising gains in a ring of 128 (more than the
    // window's 97); each held gain overwrites the gain it replaces, which no later window
    // needs: expired indices leave the queue before the next one enters.
    constexpr std::size_t ring = 128;
    std::array<std::size_t, ring> window{};
    std::size_t front = 0, back = 0;  // counters; an entry sits at counter % ring
    double release = 1.0;
    for (std::size_t i = 0; i < length + lookahead; ++i) {
        const std::size_t n = i - lookahead;  // wraps while i < lookahead, unused then
        if (i >= lookahead) {
            while (front < back && window[front % ring] < n) ++front;
        }
        if (i < length) {
            while (back > front && gain[window[(back - 1) % ring]] >= gain[i]) --back;
            window[back++ % ring] = i;
        }
        if (i < lookahead) continue;
        release = std::min<double>(gain[window[front % ring]], release * recover + (1.0 - recover));
        gain[n] = float(release);
    }
    const std::vector<float>& held = gain;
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
    if (auto r = measure(audio, false, level); !r) return Error{r.error()};
    if (!std::isfinite(level.integrated_lufs)) return measure_loudness(audio);
    const Channels original = audio;
    double gain_db = target_lufs - level.integrated_lufs;
    // Sample peaks sit a little below the true peak between them: start half a dB under the
    // ceiling and lower the limit by what the true peak still exceeds it.
    double limit_db = ceiling_dbtp - 0.5;
    Loudness result;
    for (int round = 0; round < 6; ++round) {
        const double gain = std::pow(10.0, gain_db / 20.0);
        for (std::size_t c = 0; c < audio.size(); ++c) {
            for (std::size_t i = 0; i < audio[c].size(); ++i) audio[c][i] = float(original[c][i] * gain);
        }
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
