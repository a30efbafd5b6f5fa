// Fundamental frequency of a voice, 10 ms at a time: one tracker for the worker's analysis of
// whole songs and takes and for the engine's live frames while recording.
//
// aubio's fast YIN over a 2048-sample window, a new frame every hop. A frame counts as voiced
// only when YIN is confident (≥ 0.8), the level is above −50 dBFS and the pitch lies in
// 50–1500 Hz, the range of sung fundamentals; every other frame is 0 (unvoiced).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/units.h"

namespace lyrafold {

inline constexpr std::size_t kPitchHop = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kPitchWindow = 2048;  // reaches down to 47 Hz, below any sung fundamental

// One tracked frame. `center` is the index of the pushed sample in the middle of the
// frame's analysis window (negative for the first frames, whose window begins before the
// first sample); `hz` is 0 when unvoiced.
struct PitchFrame {
    double center = 0;
    float hz = 0;
};

// Streaming form: push samples in pieces of any size, get one frame per completed hop.
// Not thread-safe; one owner at a time.
class PitchTracker {
public:
    // hop = rate / 100 samples (10 ms at any device rate).
    explicit PitchTracker(std::uint32_t rate = kEngineRate);
    ~PitchTracker();
    PitchTracker(const PitchTracker&) = delete;
    PitchTracker& operator=(const PitchTracker&) = delete;

    void push(std::span<const float> samples, std::vector<PitchFrame>& out);
    // Completes a partial last hop with zeros.
    void finish(std::vector<PitchFrame>& out);

    std::size_t hop() const { return hop_; }

private:
    void step(std::vector<PitchFrame>& out);

    struct Aubio;
    std::unique_ptr<Aubio> aubio_;
    std::size_t hop_;
    std::size_t filled_ = 0;
    std::uint64_t hops_ = 0;
};

// Whole-signal form at 48 kHz: value i describes the audio around sample i × kPitchHop
// (0 where unvoiced or silent); ceil(size / kPitchHop) values.
std::vector<float> pitch_track(std::span<const float> mono);

}  // namespace lyrafold
