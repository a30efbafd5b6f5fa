/*
 * Moves microphone samples from the engine thread to a tracker thread, which publishes pitch
 * frames stamped with song positions into the shared status. push() copies each buffer into
 * 1024-sample chunks of a ring indexed by the ever-growing counters written_ and read_. Only the
 * engine thread advances written_ and only the tracker thread advances read_. The tracker sleeps
 * on wake_ until a push or the destructor bumps it.
 */
#include "audio/pitch_feed.h"

#include <algorithm>

#include "media/pitch.h"

namespace lyrafold {

// Extrapolates from the newest output stamp: with frame 48000 at time 10.0, capture at 10.5 and
// rate 48000, heard_frame is 72000, which is 1500 ms; startMs is then added and latencyMs taken
// off.
double song_ms_at(const Stamp& newest_output, std::uint32_t output_rate, double capture_time, const Request& q) {
    const double heard_frame = newest_output.frame + (capture_time - newest_output.time) * output_rate;
    return heard_frame / output_rate * 1000.0 + q.startMs - q.latencyMs;
}

PitchFeed::PitchFeed(std::uint32_t input_rate, Guarded<Status>& status)
    : rate_(input_rate), status_(status), ring_(std::make_unique<Chunk[]>(kChunks)) {
    thread_ = std::thread([this] { track(); });
}

PitchFeed::~PitchFeed() {
    stop_.store(true, std::memory_order_relaxed);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    thread_.join();
}

void PitchFeed::push(std::span<const float> samples, double first_ms) {
    std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, samples.size() - at);
        // r is read once before the loop, so space the tracker frees meanwhile goes unseen; once
        // the ring is full, the rest of this buffer is counted as dropped.
        if (w - r >= kChunks) {
            dropped_.fetch_add(samples.size() - at, std::memory_order_relaxed);
            break;
        }
        Chunk& c = ring_[w % kChunks];
        // With 2500 samples the chunks hold 1024, 1024 and 452; the second is stamped about 21.3
        // ms after first_ms at 48 kHz.
        c.first_ms = first_ms + double(at) * 1000.0 / rate_;
        c.size = std::uint32_t(n);
        std::copy_n(samples.begin() + std::ptrdiff_t(at), n, c.samples);
        ++w;
    }
    written_.store(w, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
}

void PitchFeed::track() {
    PitchTracker tracker(rate_);
    std::vector<PitchFrame> frames;
    std::vector<LivePitch> found;
    std::uint64_t pushed = 0;  // samples handed to the tracker so far
    std::uint64_t r = read_.load(std::memory_order_relaxed);
    for (;;) {
        // wake_ is read before written_, so a push that lands after the emptiness check has
        // already changed wake_, and wait() returns instead of missing it.
        const std::uint32_t seen = wake_.load(std::memory_order_acquire);
        const std::uint64_t w = written_.load(std::memory_order_acquire);
        if (w == r) {
            // Stop is honoured only once the ring is empty, so chunks written before the
            // destructor ran are still tracked.
            if (stop_.load(std::memory_order_relaxed)) return;
            wake_.wait(seen, std::memory_order_acquire);
            continue;
        }
        found.clear();
        for (; r != w; ++r) {
            const Chunk& c = ring_[r % kChunks];
            // The tracker counts samples across chunks; this chunk's stamp says where sample
            // `pushed` sits in the song, and so where every frame tracked from it does.
            const double zero_ms = c.first_ms - double(pushed) * 1000.0 / rate_;
            frames.clear();
            tracker.push(std::span<const float>(c.samples, c.size), frames);
            pushed += c.size;
            // The slot is released only after the tracker has consumed it; zero_ms and frames are
            // locals, so the producer may overwrite the chunk from here on.
            read_.store(r + 1, std::memory_order_release);
            for (const auto& f : frames)
                if (f.center >= 0) found.push_back({zero_ms + f.center * 1000.0 / rate_, f.hz});
        }
        if (found.empty()) continue;
        if (auto s = status_.lock()) {
            auto& pitch = (*s)->pitch;
            pitch.insert(pitch.end(), found.begin(), found.end());
            // Keeps the newest kPitchBacklog entries: 180 held plus 40 found gives 220, and the
            // first 20 are erased.
            if (pitch.size() > kPitchBacklog) pitch.erase(pitch.begin(), pitch.end() - std::ptrdiff_t(kPitchBacklog));
        }
    }
}

}  // namespace lyrafold
