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

// Weight of a frequency for the voice: nothing below the lowest sung fundamentals, nothing
// in the air band where a voice has only breath left.
float voice_band(double hz) {
    auto ramp = [](double x, double a, double b) { return std::clamp((x - a) / (b - a), 0.0, 1.0); };
    return float(ramp(hz, 90.0, 180.0) * (1.0 - ramp(hz, 7000.0, 11000.0)));
}

// How much a bin counts as centred, from the similarity of its left and right values (0 to
// 1): the tenth power, so that only what sits in the middle of the stereo image is kept.
float centre_weight(float similarity) {
    const float s2 = similarity * similarity, s4 = s2 * s2, s8 = s4 * s4;
    return s8 * s2;
}

float median_of(float* values, std::size_t n) {
    std::nth_element(values, values + n / 2, values + n);
    return values[n / 2];
}

// The median of nine values by a fixed exchange network (19 comparisons, no branches); the
// time median of almost every frame and bin.
float median_of_9(const float* in) {
    float p[9];
    std::copy_n(in, 9, p);
    auto sort2 = [&](int a, int b) {
        const float lo = std::min(p[a], p[b]);
        p[b] = std::max(p[a], p[b]);
        p[a] = lo;
    };
    sort2(1, 2); sort2(4, 5); sort2(7, 8); sort2(0, 1); sort2(3, 4); sort2(6, 7);
    sort2(1, 2); sort2(4, 5); sort2(7, 8); sort2(0, 3); sort2(5, 8); sort2(4, 7);
    sort2(3, 6); sort2(1, 4); sort2(2, 5); sort2(4, 7); sort2(4, 2); sort2(6, 4);
    sort2(4, 2);
    return p[4];
}

// A median over a window sliding along the bins: the window's values kept sorted, one value
// leaving and one entering per step.
class SlidingMedian {
public:
    void reset(const float* values, std::size_t n) {
        sorted_.assign(values, values + n);
        std::sort(sorted_.begin(), sorted_.end());
    }
    void slide(float leaving, float entering) {
        auto at = std::lower_bound(sorted_.begin(), sorted_.end(), leaving);
        sorted_.erase(at == sorted_.end() ? at - 1 : at);
        sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), entering), entering);
    }
    float median() const { return sorted_[sorted_.size() / 2]; }

private:
    std::vector<float> sorted_;
};

float magnitude_of(std::complex<float> z) { return std::sqrt(z.real() * z.real() + z.imag() * z.imag()); }

}  // namespace

Stems MaskSeparator::separate(Channels song, const Progress& progress) const {
    const std::size_t channels = std::min<std::size_t>(song.size(), 2);
    const std::size_t length = channels ? song[0].size() : 0;
    song.resize(channels);
    Stems stems;
    stems.voice.emplace_back(length, 0.0f);  // made in place: a temporary would be a second copy
    if (length == 0) {
        stems.accompaniment = std::move(song);
        return stems;
    }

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
    std::vector<float> buffer(kFrame), out(kFrame), mask(bins, 0.0f), band(bins), scratch(kTimeSpan);
    std::vector<std::complex<float>> synth(bins);
    for (std::size_t b = 0; b < bins; ++b) band[b] = voice_band(double(b) * kEngineRate / double(kFrame));
    // Bins outside the voice band keep a mask of 0: no medians are needed there.
    const std::size_t band_from = std::size_t(std::find_if(band.begin(), band.end(), [](float w) { return w > 0.0f; }) - band.begin());
    const std::size_t band_to = bins - std::size_t(std::find_if(band.rbegin(), band.rend(), [](float w) { return w > 0.0f; }) - band.rbegin());
    SlidingMedian across;
    // Analysis and synthesis windows are both √Hann; Hann at a quarter-frame hop sums to 2.
    const float gain = 1.0f / (2.0f * float(kFrame));

    // The accompaniment of the frames so far, from the current frame's start on. Samples
    // before the next frame's start are complete; they go back into the song, whose own
    // samples there have been read by every frame that needs them (the spectra run
    // kTimeHalf frames ahead, and a frame spans less than those frames' hops).
    static_assert(kFrame < (kTimeHalf + 1) * kHop);
    Channels pending(channels, std::vector<float>(kFrame, 0.0f));
    // Adds the frame starting at song sample `start` to a list whose first value is sample `origin`.
    auto add_frame = [&](float* target, std::int64_t origin, std::int64_t start) {
        for (std::size_t i = 0; i < kFrame; ++i) {
            const std::int64_t s = start + std::int64_t(i);
            if (s >= 0 && s < std::int64_t(length)) target[s - origin] += out[i] * window[i] * gain;
        }
    };
    auto store = [&](std::int64_t start, std::size_t count) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::int64_t s = start + std::int64_t(i);
                if (s >= 0 && s < std::int64_t(length)) song[c][std::size_t(s)] = pending[c][i];
            }
            std::copy(pending[c].begin() + std::ptrdiff_t(count), pending[c].end(), pending[c].begin());
            std::fill(pending[c].end() - std::ptrdiff_t(count), pending[c].end(), 0.0f);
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
                for (std::size_t b = 0; b < bins; ++b) magnitude[slot][b] += magnitude_of(spectrum[b]);
            }
            // A voice's harmonics wander by a bin with vibrato; the time median looks at the
            // loudest neighbour so that such a partial still counts as steady.
            for (std::size_t b = band_from; b < band_to; ++b) {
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
        const std::size_t span = last - first + 1;
        const std::vector<float>& row = magnitude[slot];

        for (std::size_t b = band_from; b < band_to; ++b) {
            for (std::size_t f = first, n = 0; f <= last; ++f) scratch[n++] = smeared[f % kTimeSpan][b];
            const float harmonic = span == kTimeSpan ? median_of_9(scratch.data()) : median_of(scratch.data(), span);
            const std::size_t lo = b >= kFreqHalf ? b - kFreqHalf : 0;
            const std::size_t hi = std::min(bins - 1, b + kFreqHalf);
            if (b == band_from || lo == 0 || hi - lo != 2 * kFreqHalf) {
                across.reset(row.data() + lo, hi - lo + 1);
            } else {
                across.slide(row[lo - 1], row[hi]);
            }
            const float percussive = across.median();
            const float h2 = harmonic * harmonic, p2 = percussive * percussive;
            float m = band[b] * (h2 + p2 > 0.0f ? h2 / (h2 + p2) : 0.0f);
            if (channels == 2) {
                const auto l = spectra[slot * 2][b], r = spectra[slot * 2 + 1][b];
                const float energy = l.real() * l.real() + l.imag() * l.imag() + r.real() * r.real() + r.imag() * r.imag();
                const float similarity = energy > 0.0f ? 2.0f * (l.real() * r.real() + l.imag() * r.imag()) / energy : 0.0f;
                m *= centre_weight(std::max(similarity, 0.0f));
            }
            mask[b] = m;
        }

        const std::int64_t start = frame_start(centre);
        for (std::size_t c = 0; c < channels; ++c) {
            const auto& spectrum = spectra[slot * channels + c];
            for (std::size_t b = 0; b < bins; ++b) synth[b] = spectrum[b] * (1.0f - mask[b]);
            fft.inverse(synth.data(), out.data());
            add_frame(pending[c].data(), start, start);
        }
        for (std::size_t b = 0; b < bins; ++b) {
            std::complex<float> mid = spectra[slot * channels][b];
            if (channels == 2) mid = (mid + spectra[slot * 2 + 1][b]) * 0.5f;
            synth[b] = mid * mask[b];
        }
        fft.inverse(synth.data(), out.data());
        add_frame(stems.voice[0].data(), 0, start);
        store(start, kHop);

        if (progress && centre % 256 == 0) progress(double(centre) / double(frames));
    }
    // What the last frame left beyond its first hop.
    store(frame_start(frames - 1) + std::int64_t(kHop), kFrame - kHop);
    stems.accompaniment = std::move(song);
    if (progress) progress(1.0);
    return stems;
}

}  // namespace lyrafold::worker
