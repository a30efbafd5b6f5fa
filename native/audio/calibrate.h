// Round-trip latency from three recorded clicks.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/result.h"

namespace lyrafold {

inline constexpr std::size_t kClickLength = 240;
inline constexpr std::array<std::size_t, 3> kClickPositions = {48'000, 96'000, 144'000};
inline constexpr std::size_t kCalibrateFrames = 240'000;  // 5 s at 48 kHz

// The click: a 5 ms tone of about 5.5 kHz at half scale, fading out linearly.
const std::array<float, kClickLength>& click();

// The lag (0 … 23,999) whose correlation with the click at position p has the largest
// magnitude (the smaller lag on ties), and that magnitude.
struct ClickMatch {
    std::size_t lag = 0;
    double magnitude = 0;
    bool operator==(const ClickMatch&) const = default;
};
ClickMatch find_click(std::span<const float> aligned, std::size_t position);
// The same, term by term as written down; find_click must agree with it exactly.
ClickMatch find_click_by_loop(std::span<const float> aligned, std::size_t position);

// The click's lag near `lag` (the largest |r|), to the nearest whole sample. The click is a
// narrow-band tone, so |r| has a lobe every half period (about 4.4 samples) and neighbouring
// lobes differ by only a few per cent: a click that the alignment places between two samples
// (the devices' timestamps alone carry some 20 µs of jitter) can make a lobe 4, 5 or 9 samples
// away the largest. The envelope of the correlation picks the lobe, and its phase places the
// click within it.
std::size_t refine_lag(std::span<const float> aligned, std::size_t position, std::size_t lag);

// The median click lag in ms, or the text that says why there is none.
Result<double> calibrate(std::span<const float> aligned);

}  // namespace lyrafold
