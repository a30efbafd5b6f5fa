// Round-trip latency from three recorded clicks.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "shell/result.h"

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

// The median click lag in ms, or the text that says why there is none.
Result<double> calibrate(std::span<const float> aligned);

}  // namespace lyrafold
