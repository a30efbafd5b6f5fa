/*
 * Derives tempo, key and an audio fingerprint from mono audio at the engine rate, with mono_mix
 * averaging channels into that input. estimate_bpm feeds aubio's tempo tracker in 512-sample hops.
 * estimate_key sums windowed FFT magnitudes into a 12-class pitch profile and picks the
 * best-correlating major or minor key. fingerprint hands up to two minutes of 16-bit samples to
 * Chromaprint. Library objects are held by unique_ptr with their delete functions, so early
 * returns free them.
 */
#include "base/units.h"
#include "worker/analysis.h"

#include <memory>
#include <aubio/aubio.h>
#include <chromaprint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numeric>

#include "worker/fft.h"

namespace lyrafold::worker {

namespace {

// aubio objects freed on every path.
struct FvecDeleter { void operator()(fvec_t* v) const { del_fvec(v); } };
using Fvec = std::unique_ptr<fvec_t, FvecDeleter>;

// Feeds the signal hop by hop into an aubio object; the last partial hop is padded with zeros.
template <typename Step>
void for_each_hop(std::span<const float> mono, std::size_t hop, fvec_t* in, Step step) {
    // A 1000-sample signal with hop 512 gives two steps: 512 samples, then 488 followed by 24
    // zeros.
    for (std::size_t at = 0; at < mono.size(); at += hop) {
        const std::size_t n = std::min(hop, mono.size() - at);
        // in must hold at least hop floats; the zero fill clears what the previous hop left
        // behind.
        std::copy_n(mono.begin() + std::ptrdiff_t(at), n, in->data);
        std::fill(in->data + n, in->data + hop, 0.0f);
        step();
    }
}

}  // namespace

std::vector<float> mono_mix(const Channels& audio) {
    if (audio.empty()) return {};
    // The mix has the first channel's length; longer channels are cut to it, and shorter ones add
    // nothing past their end.
    std::vector<float> mono(audio[0].size(), 0.0f);
    // Channels are weighted equally: stereo gives 0.5 L + 0.5 R.
    const float share = 1.0f / float(audio.size());
    for (const auto& channel : audio) {
        for (std::size_t i = 0; i < mono.size() && i < channel.size(); ++i) mono[i] += channel[i] * share;
    }
    return mono;
}

double estimate_bpm(std::span<const float> mono) {
    constexpr std::size_t hop = 512;
    std::unique_ptr<aubio_tempo_t, void (*)(aubio_tempo_t*)> tempo(
        new_aubio_tempo("default", 1024, hop, kEngineRate), del_aubio_tempo);
    Fvec in(new_fvec(hop)), out(new_fvec(1));
    for_each_hop(mono, hop, in.get(), [&] { aubio_tempo_do(tempo.get(), in.get(), out.get()); });
    double bpm = aubio_tempo_get_bpm(tempo.get());
    // A tracker that found no tempo (0 or NaN) gives 120.
    if (!(bpm > 0.0)) return 120.0;
    while (bpm < 60.0) bpm *= 2.0;
    while (bpm > 200.0) bpm /= 2.0;
    // Doubled or halved into 60–200 before rounding to 0.1: a reading of 45.3 becomes 90.6, and
    // 250 becomes 125.
    return std::round(bpm * 10.0) / 10.0;
}

std::string estimate_key(std::span<const float> mono) {
    // Krumhansl–Kessler key profiles, tonic first.
    static constexpr std::array<double, 12> major = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                     2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
    static constexpr std::array<double, 12> minor = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                     2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
    static constexpr std::array<const char*, 12> major_names = {"C", "Des", "D", "Es", "E", "F",
                                                                "Fis", "G", "As", "A", "B", "H"};
    static constexpr std::array<const char*, 12> minor_names = {"C", "Cis", "D", "Es", "E", "F",
                                                                "Fis", "G", "Gis", "A", "B", "H"};
    constexpr std::size_t frame = 8192;  // 5.9 Hz bins: semitones apart from 60 Hz upwards
    Fft fft(frame);
    const std::vector<float> window = hann(frame);
    std::vector<float> buffer(frame);
    std::vector<std::complex<float>> spectrum(fft.bins());
    std::array<double, 12> chroma{};
    // Each bin's pitch class, precomputed; bins outside 60 Hz to 2 kHz take no part.
    std::vector<int> pitch_class(fft.bins(), -1);
    for (std::size_t b = 1; b < fft.bins(); ++b) {
        // Bin b lies at b × kEngineRate / 8192 Hz; with the 5.9 Hz spacing, bin 11 sits near 64.5
        // Hz.
        const double hz = double(b) * kEngineRate / double(frame);
        if (hz < 60.0 || hz > 2000.0) continue;
        // Nearest MIDI note with A4 = 440 Hz as note 69, so note 60 gives class 0 and the classes
        // line up with the name tables, C first.
        const long midi = std::lround(69.0 + 12.0 * std::log2(hz / 440.0));
        pitch_class[b] = int(((midi % 12) + 12) % 12);
    }
    // Frames overlap by half; audio shorter than one 8192-sample frame leaves chroma at zero, and
    // every correlation is then 0, giving C-Dur.
    for (std::size_t at = 0; at + frame <= mono.size(); at += frame / 2) {
        for (std::size_t i = 0; i < frame; ++i) buffer[i] = mono[at + i] * window[i];
        fft.forward(buffer.data(), spectrum.data());
        std::array<double, 12> frame_chroma{};
        double total = 0.0;
        for (std::size_t b = 1; b < fft.bins(); ++b) {
            if (pitch_class[b] < 0) continue;
            const double m = std::abs(spectrum[b]);
            frame_chroma[std::size_t(pitch_class[b])] += m;
            total += m;
        }
        // Each frame counts by its shape, not its loudness.
        if (total > 1e-6) {
            for (std::size_t k = 0; k < 12; ++k) chroma[k] += frame_chroma[k] / total;
        }
    }
    // Pearson correlation between the profile and the chroma rotated so that index tonic meets the
    // profile's tonic weight; tonic 7 compares the G class with it.
    auto correlation = [&](const std::array<double, 12>& profile, std::size_t tonic) {
        const double mc = std::accumulate(chroma.begin(), chroma.end(), 0.0) / 12.0;
        const double mp = std::accumulate(profile.begin(), profile.end(), 0.0) / 12.0;
        double num = 0.0, dc = 0.0, dp = 0.0;
        for (std::size_t k = 0; k < 12; ++k) {
            const double c = chroma[(k + tonic) % 12] - mc, p = profile[k] - mp;
            num += c * p;
            dc += c * c;
            dp += p * p;
        }
        return dc > 0.0 ? num / std::sqrt(dc * dp) : 0.0;
    };
    double best = -2.0;
    std::string name = "C-Dur";
    // Major is tried before minor at each tonic, and only a strictly higher correlation replaces
    // the choice, so ties go to the earlier candidate.
    for (std::size_t tonic = 0; tonic < 12; ++tonic) {
        if (const double r = correlation(major, tonic); r > best) {
            best = r;
            name = std::string(major_names[tonic]) + "-Dur";
        }
        if (const double r = correlation(minor, tonic); r > best) {
            best = r;
            name = std::string(minor_names[tonic]) + "-Moll";
        }
    }
    return name;
}

std::optional<std::string> fingerprint(std::span<const float> mono) {
    // At most 120 s of audio is fingerprinted, and anything under 3 s gives none.
    const std::size_t length = std::min<std::size_t>(mono.size(), 120 * kEngineRate);
    if (length < 3 * kEngineRate) return std::nullopt;
    std::unique_ptr<ChromaprintContext, void (*)(ChromaprintContext*)> context(
        chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT), chromaprint_free);
    // One channel at the engine rate, matching the mono input.
    if (!context || !chromaprint_start(context.get(), int(kEngineRate), 1)) return std::nullopt;
    std::vector<std::int16_t> block;
    // Fed in 48000-sample blocks of clamped 16-bit samples: 130000 samples go in as 48000, 48000
    // and 34000.
    for (std::size_t at = 0; at < length; at += 48000) {
        const std::size_t n = std::min<std::size_t>(48000, length - at);
        block.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            block[i] = std::int16_t(std::lround(std::clamp(mono[at + i], -1.0f, 1.0f) * 32767.0f));
        }
        if (!chromaprint_feed(context.get(), block.data(), int(n))) return std::nullopt;
    }
    char* text = nullptr;
    if (!chromaprint_finish(context.get()) || !chromaprint_get_fingerprint(context.get(), &text) || !text) {
        return std::nullopt;
    }
    std::string result(text);
    // The text is allocated by Chromaprint and is handed back to it once copied.
    chromaprint_dealloc(text);
    // An empty fingerprint, or one over 4096 characters, counts as none.
    if (result.empty() || result.size() > 4096) return std::nullopt;
    return result;
}

}  // namespace lyrafold::worker
