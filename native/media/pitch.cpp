/*
 * Wraps aubio's fast YIN detector in a streaming tracker. push fills a hop-sized input vector from
 * pieces of any size and calls step whenever it is full. step runs aubio, gates the result,
 * records the frame's window center and resets the fill count. finish pads a partial hop with
 * zeros. pitch_track runs one tracker over a whole 48 kHz signal and shifts the values into place.
 */
#include "media/pitch.h"

#include <aubio/aubio.h>

#include <algorithm>

namespace lyrafold {

namespace {

constexpr float kTolerance = 0.15f;
constexpr float kSilenceDb = -50.0f;
constexpr float kMinConfidence = 0.8f;
constexpr float kLowestHz = 50.0f;
constexpr float kHighestHz = 1500.0f;

}  // namespace

struct PitchTracker::Aubio {
    aubio_pitch_t* pitch = nullptr;
    fvec_t* in = nullptr;
    fvec_t* out = nullptr;
    ~Aubio() {
        if (pitch) del_aubio_pitch(pitch);
        if (in) del_fvec(in);
        if (out) del_fvec(out);
    }
};

// The hop is rate / 100 with a floor of 1: 48,000 gives 480, 44,100 gives 441.
PitchTracker::PitchTracker(std::uint32_t rate) : aubio_(std::make_unique<Aubio>()), hop_(std::max<std::size_t>(1, rate / 100)) {
    aubio_->pitch = new_aubio_pitch("yinfast", kPitchWindow, uint_t(hop_), rate);
    aubio_->in = new_fvec(uint_t(hop_));
    aubio_->out = new_fvec(1);
    // aubio_ is already a constructed member, so throwing here still runs ~Aubio on whatever was
    // created.
    if (!aubio_->pitch || !aubio_->in || !aubio_->out) throw std::bad_alloc();
    aubio_pitch_set_unit(aubio_->pitch, "Hz");
    aubio_pitch_set_tolerance(aubio_->pitch, kTolerance);
    aubio_pitch_set_silence(aubio_->pitch, kSilenceDb);
}

PitchTracker::~PitchTracker() = default;

void PitchTracker::step(std::vector<PitchFrame>& out) {
    aubio_pitch_do(aubio_->pitch, aubio_->in, aubio_->out);
    float hz = aubio_->out->data[0];
    // The negated form also rejects a NaN pitch.
    if (!(hz >= kLowestHz && hz <= kHighestHz) || aubio_pitch_get_confidence(aubio_->pitch) < kMinConfidence) hz = 0.0f;
    ++hops_;
    // aubio's window ends with the newest hop.
    const double center = double(hops_ * hop_) - double(kPitchWindow) / 2.0;
    out.push_back({center, hz});
    filled_ = 0;
}

void PitchTracker::push(std::span<const float> samples, std::vector<PitchFrame>& out) {
    while (!samples.empty()) {
        const std::size_t n = std::min(hop_ - filled_, samples.size());
        std::copy_n(samples.begin(), n, aubio_->in->data + filled_);
        filled_ += n;
        samples = samples.subspan(n);
        if (filled_ == hop_) step(out);
    }
}

void PitchTracker::finish(std::vector<PitchFrame>& out) {
    if (filled_ == 0) return;
    std::fill(aubio_->in->data + filled_, aubio_->in->data + hop_, 0.0f);
    step(out);
}

std::vector<float> pitch_track(std::span<const float> mono) {
    PitchTracker tracker(kEngineRate);
    std::vector<PitchFrame> frames;
    frames.reserve(mono.size() / kPitchHop + 1);
    tracker.push(mono, frames);
    tracker.finish(frames);
    std::vector<float> f0(frames.size());
    std::transform(frames.begin(), frames.end(), f0.begin(), [](const PitchFrame& f) { return f.hz; });
    // Frame k's window ends at (k + 1) × hop; shifting back by half the window less one hop
    // puts value i around i × hop.
    const std::size_t shift = (kPitchWindow / 2 - kPitchHop) / kPitchHop;
    // With one frame or none there is nothing to shift.
    if (f0.size() > shift) {
        f0.erase(f0.begin(), f0.begin() + std::ptrdiff_t(shift));
        f0.resize(f0.size() + shift, 0.0f);
    }
    return f0;
}

}  // namespace lyrafold
