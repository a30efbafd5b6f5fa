// Synthetic audio with known truth for the worker's tests and benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/resample.h"
#include "worker/chart_builder.h"

namespace lyrafold::worker::testing {

// A sung line: a harmonic tone with vibrato, its syllables separated by short gaps.
struct SungPhrase {
    double start_s;
    double length_s;
    double hz;
};

// The voice alone, 48 kHz mono: every phrase as syllables of about 250 ms with 40 ms gaps.
std::vector<float> synthetic_voice(std::span<const SungPhrase> phrases, double seconds, double level = 0.25);

// A wide stereo accompaniment: chords panned hard left and right, independent noise
// hi-hats per side, and a centred bass line and kick.
Channels synthetic_accompaniment(double seconds, std::uint32_t seed = 1);

// A steady harmonic tone (fundamental plus harmonics falling at 1/k).
std::vector<float> harmonic_tone(double hz, double seconds, double level = 0.3);

// Signal-to-distortion ratio in dB of an estimate against the truth (same length).
double sdr_db(std::span<const float> truth, std::span<const float> estimate);

// Median detected pitch (Hz) over the voiced hops of a signal.
double median_pitch(std::span<const float> mono);

// The phrases of a typical test song: eight lines with pauses of 0.5 to 1.2 s.
std::vector<SungPhrase> test_song_phrases();

}  // namespace lyrafold::worker::testing
