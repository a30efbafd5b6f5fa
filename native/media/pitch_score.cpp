#include "media/pitch_score.h"

#include <algorithm>
#include <cmath>

#include "base/units.h"
#include "media/pitch.h"

namespace lyrafold {

namespace {

constexpr double kFrameMs = 10.0;  // one kPitchHop at 48 kHz
constexpr double kInTuneCents = 50.0;
// Below this level (−50 dBFS, the tracker's silence gate) a take holds no voice.
constexpr float kSilentPeak = 0.00316f;

// Cents from the reference to the sung pitch, folded into one octave around the reference,
// so a voice singing an octave below or above counts as in tune.
double folded_cents(double sung_hz, double reference_hz) {
    const double cents = 1200.0 * std::log2(sung_hz / reference_hz);
    return cents - 1200.0 * std::round(cents / 1200.0);
}

// The first sample at which the voice is there: the first voiced frame fixes the region (a
// breath or a click well before it does not count), the signal's rise above a tenth of the
// take's peak gives the sample. Without a voiced frame the rise alone decides.
std::optional<std::size_t> onset_sample(std::span<const float> take, const std::vector<float>& f0) {
    float peak = 0.0f;
    for (float x : take) peak = std::max(peak, std::fabs(x));
    if (!(peak >= kSilentPeak)) return std::nullopt;
    const float threshold = 0.1f * peak;
    std::size_t from = 0, to = take.size();
    const auto voiced = std::find_if(f0.begin(), f0.end(), [](float hz) { return hz > 0.0f; });
    if (voiced != f0.end()) {
        // The tracker may call the onset voiced up to three frames late or one early.
        const std::size_t at = std::size_t(voiced - f0.begin()) * kPitchHop;
        from = at > 10 * kPitchHop ? at - 10 * kPitchHop : 0;
        to = std::min(take.size(), at + 3 * kPitchHop);
    }
    for (std::size_t i = from; i < to; ++i)
        if (std::fabs(take[i]) >= threshold) return i;
    if (voiced != f0.end()) return std::size_t(voiced - f0.begin()) * kPitchHop;
    return std::nullopt;
}

}  // namespace

bool valid_reference(const ReferencePitch& r) {
    if (!(std::isfinite(r.hopMs) && r.hopMs >= 1 && r.hopMs <= 1000)) return false;
    if (!(std::isfinite(r.fromMs) && r.fromMs >= 0)) return false;
    if (r.f0Hz.size() > kMaxReferenceValues) return false;
    return std::all_of(r.f0Hz.begin(), r.f0Hz.end(), [](float hz) { return hz >= 0.0f && hz <= 20'000.0f; });
}

float reference_at(const ReferencePitch& r, double song_ms) {
    const double index = std::round((song_ms - r.fromMs) / r.hopMs);
    if (!(index >= 0) || index >= double(r.f0Hz.size())) return 0.0f;
    return r.f0Hz[std::size_t(index)];
}

TakeScore score_take(std::span<const float> take, double take_start_ms, double line_start_ms, double line_end_ms,
                     const ReferencePitch* reference) {
    TakeScore score;
    const std::vector<float> f0 = pitch_track(take);
    if (auto onset = onset_sample(take, f0))
        score.timingMs = take_start_ms + to_millis(SampleTime{double(*onset)}).value - line_start_ms;

    if (!reference) return score;
    const bool sung = std::any_of(f0.begin(), f0.end(), [](float hz) { return hz > 0.0f; });
    std::size_t counted = 0, in_tune = 0;
    for (double t = line_start_ms; t < line_end_ms; t += kFrameMs) {
        const float ref = reference_at(*reference, t);
        if (ref <= 0.0f) continue;
        ++counted;
        const double frame = std::round((t - take_start_ms) / kFrameMs);
        if (!(frame >= 0) || frame >= double(f0.size())) continue;
        const float hz = f0[std::size_t(frame)];
        if (hz > 0.0f && std::fabs(folded_cents(hz, ref)) <= kInTuneCents) ++in_tune;
    }
    if (counted > 0 && sung) score.pitchAccuracy = double(in_tune) / double(counted);
    return score;
}

}  // namespace lyrafold
