// The streaming form of rate conversion, shared by resample() and decode(): one converter
// per channel, fed fixed blocks. Internal to the media area.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <soxr.h>

#include "base/result.h"

namespace lyrafold::resampling {

inline constexpr std::size_t kBlock = 1024;  // input frames per channel and converter call

// ---------------------------------------------------------------------------------------
// Rate conversion
//
// Every channel gets its own single-channel converter. soxr treats channels independently,
// so the result equals one multi-channel converter's, and the channels can run on their own
// threads: at most one extra thread per channel, instead of soxr's OpenMP pool, which would
// take every core (and spin on them between these small blocks) while the audio device
// callbacks need the processor.

// One channel's band-limited converter, fed blocks of kBlock frames. Its output is aligned
// to the input: soxr absorbs its filter latency by producing fewer frames at the start, so
// the delay it reports at creation (the leading frames to drop) is 0 with these settings.
class Converter {
public:
    static Result<std::unique_ptr<Converter>> create(std::uint32_t from, std::uint32_t to) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_t s = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
        if (!s) return fail(error ? error : "soxr_create failed");
        auto c = std::unique_ptr<Converter>(new Converter(s, from, to));
        c->skip_ = static_cast<std::uint64_t>(std::llround(soxr_delay(s)));
        return c;
    }
    ~Converter() { soxr_delete(soxr_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts one block of kBlock frames and appends the output, less the leading delay, to
    // `out`, never letting it grow past `limit` frames.
    Result<Unit> process(const float* block, std::vector<float>& out, std::size_t limit) {
        std::size_t in_done = 0, out_done = 0;
        const float* in[1] = {block};
        float* dst[1] = {scratch_.data()};
        soxr_error_t error = soxr_process(soxr_, in, kBlock, &in_done, dst, scratch_.size(), &out_done);
        if (error) return fail(error);
        if (in_done != kBlock) return fail("soxr consumed a partial block");
        std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, out_done));
        skip_ -= start;
        const std::size_t room = limit > out.size() ? limit - out.size() : 0;
        const std::size_t n = std::min(out_done - start, room);
        out.insert(out.end(), scratch_.data() + start, scratch_.data() + start + n);
        produced_ += out_done - start;
        return ok();
    }

    // Zero-padded blocks built from `tail` (fewer than kBlock frames, or none) and then
    // silence, until `wanted` frames have been produced; `out` ends with exactly `wanted`.
    Result<Unit> finish(std::span<const float> tail, std::vector<float>& out, std::uint64_t wanted) {
        std::vector<float> block(kBlock, 0.0f);
        std::copy_n(tail.begin(), std::min(tail.size(), kBlock), block.begin());
        while (produced_ < wanted) {
            auto r = process(block.data(), out, static_cast<std::size_t>(wanted));
            if (!r) return r;
            std::fill(block.begin(), block.end(), 0.0f);
        }
        out.resize(static_cast<std::size_t>(wanted), 0.0f);
        return ok();
    }

    std::uint64_t produced() const { return produced_; }

private:
    Converter(soxr_t s, std::uint32_t from, std::uint32_t to) : soxr_(s) {
        // Room for one block's output plus frames held back from earlier blocks.
        scratch_.resize(static_cast<std::size_t>(static_cast<std::uint64_t>(kBlock) * to / from) + 2 * kBlock);
    }

    soxr_t soxr_;
    std::vector<float> scratch_;
    std::uint64_t skip_ = 0;
    std::uint64_t produced_ = 0;
};

inline std::uint64_t wanted_frames(std::uint64_t input_frames, std::uint32_t from, std::uint32_t to) {
    return static_cast<std::uint64_t>(to) * input_frames / from;
}

}  // namespace lyrafold::resampling
