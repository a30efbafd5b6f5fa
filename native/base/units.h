// The engine rate and the two units the native side counts time in: samples at the engine
// rate (what is stored and exchanged) and milliseconds (what the page sends). Conversions
// go through these, never through a bare 48.
#pragma once

#include <cstdint>

namespace lyrafold {

// Every stored or exchanged sample count is counted at this rate.
inline constexpr std::uint32_t kEngineRate = 48000;
inline constexpr double kSamplesPerMs = kEngineRate / 1000.0;

// A time in milliseconds, as the page's requests carry it.
struct Millis {
    double value = 0;
};

// A position or length in samples at the engine rate, not yet rounded.
struct SampleTime {
    double value = 0;
};

constexpr SampleTime to_samples(Millis ms) { return {ms.value * kSamplesPerMs}; }
constexpr Millis to_millis(SampleTime s) { return {s.value / kSamplesPerMs}; }

}  // namespace lyrafold
