// Keeps a scheduled listen run on its instant: song frame k is to be heard at
// start_at + k / rate on the monotonic clock, however the device and the machine behave.
//
// Every output buffer is measured: its device instant (when its first frame is heard) is
// mapped to the monotonic clock, and the song position that belongs to that instant is
// compared with the position the output is at. Two filters keep single bad buffers out:
//  - the clock offset is the smallest (now − callback time) of the recent buffers, so a
//    callback that was preempted after the host took its timestamps shifts nothing;
//  - the error is read off a straight line fitted to the recent buffers, so timestamp
//    jitter averages out and a drifting device clock is followed without lag; a
//    step larger than any jitter (a buffer the device played without us) starts it anew,
//    as does a buffer that reports an underflow.
// What is done about an error depends on what is heard:
//  - during the silent lead-in every whole frame of error is corrected at once (silence
//    has nothing to hear), so the song starts within a frame of its instant;
//  - once the song sounds, errors above half a millisecond are taken out by dropping or
//    repeating single frames, at most one in every 200 frames (0.5 %, inaudible), and
//    errors above 5 ms by a jump with a 5 ms crossfade, which bounds the step between two
//    samples by the source's own step plus 2 × peak / crossfade length. 5 ms is what
//    slipping can take out within one second.
// Constant work per buffer and per frame, no allocation, no lock: it runs in the output
// callback. Record runs have no schedule; their frames are only counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/device.h"

namespace lyrafold {

class Schedule {
public:
    static constexpr std::size_t kWindow = 64;       // buffers in each filter
    static constexpr std::int64_t kSlipEvery = 200;  // frames from one slip to the next, at least

    Schedule(DeviceInstant start_at, std::uint32_t rate);

    // Measures a buffer of `frames` frames and plans its corrections. Returns the song
    // position of the buffer's first frame (after a jump: where the jump lands).
    std::int64_t begin(const BufferInfo& info, std::size_t frames);

    // One device frame: the song frame `at`, blended with `from` while a crossfade lasts.
    struct Frame {
        std::int64_t at = 0;
        std::int64_t from = 0;
        float weight = 1.0f;  // weight of `at`; `from` gets 1 − weight
    };
    Frame next();

    // The monotonic instant at which song frame 0 is heard, as far as the measurements tell.
    DeviceInstant song_zero() const { return song_zero_; }
    // Length of a crossfade in frames.
    std::int64_t crossfade_frames() const { return crossfade_; }

private:
    // Forgets the measurements (first buffer, underflow).
    void reset_filters();

    DeviceInstant start_at_;
    double rate_;
    std::int64_t crossfade_;
    double slip_from_;  // error in frames above which slipping starts
    double jump_from_;  // error in frames above which the output jumps
    double step_;       // a change in the measured phase larger than this is a step, not jitter

    bool first_ = true;
    std::int64_t position_ = 0;     // song frame of the next device frame
    std::int64_t corrections_ = 0;  // frames added to the position by corrections so far

    // Per buffer: phase = song position due at the buffer's device instant (without the
    // clock offset) − the position the buffer would have had without corrections.
    std::array<double, kWindow> phase_{};
    std::array<double, kWindow> at_{};  // that position without corrections, per buffer
    std::size_t phase_count_ = 0, phase_next_ = 0;
    std::array<double, kWindow> offset_{};  // now − callback time, in seconds
    std::size_t offset_count_ = 0, offset_next_ = 0;

    bool slipping_ = false;
    std::int64_t slips_left_ = 0;  // signed: > 0 drops frames, < 0 repeats them
    std::int64_t since_slip_ = 0;
    std::int64_t fade_left_ = 0;
    std::int64_t fade_from_ = 0;

    DeviceInstant song_zero_;
};

}  // namespace lyrafold
