#include "base/units.h"
#include "worker/separate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include "worker/fft.h"

namespace lyrafold::worker {

namespace {

constexpr std::size_t kFrame = 2048;  // 43 ms at 48 kHz: resolves voice harmonics
constexpr std::size_t kHop = kFrame / 4;
constexpr std::size_t kTimeHalf = 4;  // harmonic median over 9 frames (about 100 ms)
constexpr std::size_t kTimeSpan = 2 * kTimeHalf + 1;
constexpr std::size_t kFreqHalf = 8;  // percussive median over 17 bins (about 400 Hz)
constexpr double kCentrePower = 10.0;

// Weight of a frequency for the voice: nothing below the lowest sung fundamentals, nothing
// in the air band where a voice has only breath left.
float voice_band(double hz) {
    auto ramp = [](double x, double a, double b) { return std::clamp((x - a) / (b - a), 0.0, 1.0); };
    return float(ramp(hz, 90.0, 180.0) * (1.0 - ramp(hz, 7000.0, 11000.0)));
}

float median_of(float* values, std::size_t n) {
    std::nth_element(values, values + n / 2, values + n);
    return values[n / 2];
}

}  // namespace

Stems MaskSeparator::separate(const Channels& song, const Progress& progress) const {
    const std::size_t channels = std::min<std::size_t>(song.size(), 2);
    const std::size_t length = channels ? song[0].size() : 0;
    Stems stems;
    stems.accompaniment.assign(channels, std::vector<float>(length, 0.0f));
    stems.voice.assign(1, std::vector<float>(length, 0.0f));
    if (length == 0) return stems;

    Fft fft(kFrame);
    const std::size_t bins = fft.bins();
    std::vector<float> window = hann(kFrame);
    for (float& w : window) w = std::sqrt(w);
    // Frames start kFrame − kHop samples before the song so its first samples are covered
    // by as many frames as any other.
    const std::size_t lead = kFrame - kHop;
    const std::size_t frames = (length - 1 + lead) / kHop + 1;
    auto frame_start = [&](std::size_t t) { return std::int64_t(t * kHop) - std::int64_t(lead); };

    std::vector<std::vector<std::complex<float>>> spectra(kTimeSpan * channels,
                                                          std::vector<std::complex<float>>(bins));
    std::vector<std::vector<float>> smeared(kTimeSpan, std::vector<float>(bins));
    std::vector<std::vector<float>> magnitude(kTimeSpan, std::vector<float>(bins));
    std::vector<float> buffer(kFrame), out(kFrame), mask(bins), band(bins), scratch(kTimeSpan + 2 * kFreqHalf + 1);
    std::vector<std::complex<float>> synth(bins);
    for (std::size_t b = 0; b < bins; ++b) band[b] = voice_band(double(b) * kEngineRate / double(kFrame));
    // Analysis and synthesis windows are both √Hann; Hann at a quarter-frame hop sums to 2.
    const float gain = 1.0f / (2.0f * float(kFrame));

    auto add_frame = [&](std::vector<float>& target, std::int64_t start) {
        for (std::size_t i = 0; i < kFrame; ++i) {
            const std::int64_t s = start + std::int64_t(i);
            if (s >= 0 && s < std::int64_t(length)) target[std::size_t(s)] += out[i] * window[i] * gain;
        }
    };

    for (std::size_t t = 0; t < frames + kTimeHalf; ++t) {
        if (t < frames) {
            const std::size_t slot = t % kTimeSpan;
            std::fill(magnitude[slot].begin(), magnitude[slot].end(), 0.0f);
            for (std::size_t c = 0; c < channels; ++c) {
                const std::int64_t start = frame_start(t);
                for (std::size_t i = 0; i < kFrame; ++i) {
                    const std::int64_t s = start + std::int64_t(i);
                    buffer[i] = (s >= 0 && s < std::int64_t(length)) ? song[c][std::size_t(s)] * window[i] : 0.0f;
                }
                auto& spectrum = spectra[slot * channels + c];
                fft.forward(buffer.data(), spectrum.data());
                for (std::size_t b = 0; b < bins; ++b) magnitude[slot][b] += std::abs(spectrum[b]);
            }
            // A voice's harmonics wander by a bin with vibrato; the time median looks at the
            // loudest neighbour so that such a partial still counts as steady.
            for (std::size_t b = 0; b < bins; ++b) {
                float m = magnitude[slot][b];
                if (b > 0) m = std::max(m, magnitude[slot][b - 1]);
                if (b + 1 < bins) m = std::max(m, magnitude[slot][b + 1]);
                smeared[slot][b] = m;
            }
        }
        if (t < kTimeHalf) continue;
        const std::size_t centre = t - kTimeHalf;
        const std::size_t slot = centre % kTimeSpan;
        const std::size_t first = centre >= kTimeHalf ? centre - kTimeHalf : 0;
        const std::size_t last = std::min(frames - 1, centre + kTimeHalf);

        for (std::size_t b = 0; b < bins; ++b) {
            std::size_t n = 0;
            for (std::size_t f = first; f <= last; ++f) scratch[n++] = smeared[f % kTimeSpan][b];
            const float harmonic = median_of(scratch.data(), n);
            n = 0;
            const std::size_t lo = b >= kFreqHalf ? b - kFreqHalf : 0;
            const std::size_t hi = std::min(bins - 1, b + kFreqHalf);
            for (std::size_t k = lo; k <= hi; ++k) scratch[n++] = magnitude[slot][k];
            const float percussive = median_of(scratch.data(), n);
            const float h2 = harmonic * harmonic, p2 = percussive * percussive;
            float m = band[b] * (h2 + p2 > 0.0f ? h2 / (h2 + p2) : 0.0f);
            if (channels == 2) {
                const auto l = spectra[slot * 2][b], r = spectra[slot * 2 + 1][b];
                const float energy = std::norm(l) + std::norm(r);
                const float similarity = energy > 0.0f ? 2.0f * (l * std::conj(r)).real() / energy : 0.0f;
                m *= float(std::pow(std::max(similarity, 0.0f), kCentrePower));
            }
            mask[b] = m;
        }

        const std::int64_t start = frame_start(centre);
        for (std::size_t c = 0; c < channels; ++c) {
            const auto& spectrum = spectra[slot * channels + c];
            for (std::size_t b = 0; b < bins; ++b) synth[b] = spectrum[b] * (1.0f - mask[b]);
            fft.inverse(synth.data(), out.data());
            add_frame(stems.accompaniment[c], start);
        }
        for (std::size_t b = 0; b < bins; ++b) {
            std::complex<float> mid = spectra[slot * channels][b];
            if (channels == 2) mid = (mid + spectra[slot * 2 + 1][b]) * 0.5f;
            synth[b] = mid * mask[b];
        }
        fft.inverse(synth.data(), out.data());
        add_frame(stems.voice[0], start);

        if (progress && centre % 256 == 0) progress(double(centre) / double(frames));
    }
    if (progress) progress(1.0);
    return stems;
}

}  // namespace lyrafold::worker
