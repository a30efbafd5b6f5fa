// How well a take sings its line: pitch against the song's reference contour, and when the
// voice starts against the line's start.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace lyrafold {

inline constexpr std::size_t kMaxReferenceValues = 720'000;

// A slice of the chart's reference contour: one value per `hopMs` from song position
// `fromMs` on, 0 = unvoiced.
struct ReferencePitch {
    double hopMs = 10;
    double fromMs = 0;
    std::vector<float> f0Hz;
};

// hopMs 1–1000, fromMs ≥ 0, every value finite and 0–20,000 Hz, at most kMaxReferenceValues.
bool valid_reference(const ReferencePitch& reference);

// The reference value at a song position; 0 outside the slice.
float reference_at(const ReferencePitch& reference, double song_ms);

struct TakeScore {
    // Share of the line's 10 ms frames with a voiced reference in which the take is voiced
    // and within 50 cents of it, octaves folded. Empty without a reference, without a
    // voiced reference frame in the line or without a voiced frame in the take.
    std::optional<double> pitchAccuracy;
    // Song time of the voice's onset minus the line's start, negative = early. Empty when
    // the take holds no voice.
    std::optional<double> timingMs;
};

// `take`: the take's samples at 48 kHz, its first sample at song position `take_start_ms`.
TakeScore score_take(std::span<const float> take, double take_start_ms, double line_start_ms, double line_end_ms,
                     const ReferencePitch* reference);

}  // namespace lyrafold
