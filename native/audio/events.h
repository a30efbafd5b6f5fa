// Buffer events from the device callbacks to the engine thread.
//
// The queue is bounded and lock-free for several producers (the input and the output
// callback run on different threads) and one consumer. All memory is allocated when a run
// sets it up; sending and receiving only move values between pre-built cells.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "audio/device.h"

namespace lyrafold {

struct InputBuffer {
    std::vector<float> samples;  // one value per frame (mean of the channels)
    DeviceInstant instant;       // capture instant of the first frame
};
struct OutputBuffer {
    std::int64_t position = 0;  // frame position of the buffer's first frame
    DeviceInstant instant;      // playback instant of that frame
    // The monotonic instant at which playback frame 0 is heard, as the output believes.
    std::optional<DeviceInstant> song_zero;
};
struct DeviceLost {};

using Event = std::variant<InputBuffer, OutputBuffer, DeviceLost>;

// Bounded queue after D. Vyukov: each cell carries a sequence number that tells producers
// and the consumer whose turn it is, so no lock is needed. Capacity must be a power of two.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : cells_(capacity), mask_(capacity - 1) {
        for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    std::size_t capacity() const { return cells_.size(); }

    // Never blocks; false when the queue is full (the value is left untouched).
    bool try_push(T& value) {
        Cell* cell;
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            cell = &cells_[pos & mask_];
            std::size_t seq = cell->seq.load(std::memory_order_acquire);
            auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
        cell->value = std::move(value);
        cell->seq.store(pos + 1, std::memory_order_release);
        return true;
    }

    bool try_pop(T& out) {
        Cell* cell;
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            cell = &cells_[pos & mask_];
            std::size_t seq = cell->seq.load(std::memory_order_acquire);
            auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
        out = std::move(cell->value);
        cell->seq.store(pos + mask_ + 1, std::memory_order_release);
        return true;
    }

private:
    struct Cell {
        std::atomic<std::size_t> seq;
        T value;
    };
    std::vector<Cell> cells_;
    std::size_t mask_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

// With the 10 ms buffers of a recording on both streams, 512 events (and as many sample
// lists) last through 2.5 s in which the engine thread does not run; a 50 ms stall uses 10.
inline constexpr std::size_t kEventQueueCapacity = 512;

// Everything a run's callbacks share with its engine thread: the event queue, a pool of
// sample lists for input buffers (so the input callback need not allocate) and `overrun`.
struct EventChannel {
    // frames_hint: the pool's lists are reserved for buffers of this many frames; a longer
    // buffer makes its list grow, which allocates once.
    explicit EventChannel(std::size_t frames_hint = 4096)
        : queue(kEventQueueCapacity), pool(kEventQueueCapacity) {
        for (std::size_t i = 0; i < kEventQueueCapacity; ++i) {
            std::vector<float> v;
            v.reserve(frames_hint);
            pool.try_push(v);
        }
    }

    // Non-blocking send from a data callback: a full queue sets `overrun`.
    void send(Event& event) {
        if (!queue.try_push(event)) overrun.store(true, std::memory_order_relaxed);
    }
    // Hands a received input list back to the pool (engine thread).
    void recycle(std::vector<float>& samples) {
        samples.clear();
        pool.try_push(samples);
    }

    BoundedQueue<Event> queue;
    BoundedQueue<std::vector<float>> pool;
    std::atomic<bool> overrun{false};
};

}  // namespace lyrafold
