// Live pitch while recording: the engine thread hands each microphone buffer to a tracker
// thread of its own, which publishes one frame per 10 ms into the status, placed at the song
// position the singer was at when they sang it.
//
// The engine thread must never wait here: push() copies into a bounded single-producer /
// single-consumer ring allocated when the feed is built, and drops (and counts) what does not
// fit when the tracker falls behind. Frames are display data; a dropped buffer costs a gap
// in the lane, never the recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "audio/audio_clock.h"
#include "audio/request.h"
#include "audio/status.h"
#include "base/guarded.h"

namespace lyrafold {

// The newest frames the status keeps when nobody polls: 2 s.
inline constexpr std::size_t kPitchBacklog = 200;

// Song position (ms) of a captured frame at `capture_time` (seconds since the run's clock
// origin): the playback position heard then, from the newest output stamp at the output
// rate, less the microphone latency of the request.
double song_ms_at(const Stamp& newest_output, std::uint32_t output_rate, double capture_time, const Request& request);

class PitchFeed {
public:
    // Starts the tracker thread for input at `input_rate`.
    PitchFeed(std::uint32_t input_rate, Guarded<Status>& status);
    // Stops and joins the tracker thread; frames still queued are dropped.
    ~PitchFeed();
    PitchFeed(const PitchFeed&) = delete;
    PitchFeed& operator=(const PitchFeed&) = delete;

    // Engine thread: one input buffer whose first sample lies at song position `first_ms`.
    void push(std::span<const float> samples, double first_ms);

    // Samples that found the ring full.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kChunk = 1024;
    static constexpr std::size_t kChunks = 512;  // about 11 s at 48 kHz
    struct Chunk {
        double first_ms = 0;
        std::uint32_t size = 0;
        float samples[kChunk];
    };

    void track();

    std::uint32_t rate_;
    Guarded<Status>& status_;
    std::unique_ptr<Chunk[]> ring_;
    alignas(64) std::atomic<std::uint64_t> written_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
    // Bumped by every push and by the stop, so a waiting tracker thread wakes for either.
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace lyrafold
