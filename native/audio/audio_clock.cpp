#include "audio/audio_clock.h"

#include <algorithm>
#include <cmath>

namespace lyrafold {

namespace {

constexpr double kTimelineRate = 48000.0;
constexpr double kGapTolerance = 0.01;
constexpr double kEndTolerance = 0.01;
constexpr double kStartTolerance = 1.0;

constexpr const char* kTooFew = "Zu wenige Audio-Zeitstempel.";
constexpr const char* kInvalid = "Audio-Gerät liefert ungültige Zeitstempel.";
constexpr const char* kBroken = "Audio-Zeitstempel sind unterbrochen. Bitte erneut aufnehmen.";
constexpr const char* kGap = "Audiolücke über 10 ms. Bitte erneut aufnehmen.";
constexpr const char* kNotCovered = "Das Mikrofon hat den Aufnahmebereich nicht vollständig erfasst.";

double key_of(const Stamp& s, StampKey k) { return k == StampKey::frame ? s.frame : s.time; }
double other_of(const Stamp& s, StampKey k) { return k == StampKey::frame ? s.time : s.frame; }

// The segment formula shared by every lookup, so the walk and the search agree to the bit.
double on_segment(const Stamps& s, StampKey k, std::size_t j, double x) {
    double k0 = key_of(s[j - 1], k), k1 = key_of(s[j], k);
    return other_of(s[j - 1], k) + (x - k0) / (k1 - k0) * (other_of(s[j], k) - other_of(s[j - 1], k));
}

std::size_t segment_for(std::size_t partition, std::size_t length) {
    return partition == 0 ? 1 : std::min(partition, length - 1);
}

bool strictly_increasing(const Stamps& s) {
    if (s.size() < 2) return false;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (!(s[i].frame > s[i - 1].frame) || !(s[i].time > s[i - 1].time)) return false;
    return true;
}

bool steps_agree(const Stamps& s, double rate) {
    for (std::size_t i = 1; i < s.size(); ++i) {
        double dt = s[i].time - s[i - 1].time;
        double df = (s[i].frame - s[i - 1].frame) / rate;
        if (!(std::fabs(dt - df) <= kGapTolerance)) return false;
    }
    return true;
}

float sample_at(const std::vector<float>& mic, double b) {
    if (b < 0 || b + 1 >= static_cast<double>(mic.size())) return 0.0f;
    auto k = static_cast<std::size_t>(std::floor(b));
    auto frac = static_cast<float>(b - static_cast<double>(k));
    return mic[k] + frac * (mic[k + 1] - mic[k]);
}

// Checks 1 to 4 of alignment; both variants share them.
Result<Unit> check(const std::vector<float>& mic, std::uint32_t input_rate, const Stamps& in_stamps,
                   std::uint32_t output_rate, const Stamps& out_stamps, std::size_t n) {
    if (!strictly_increasing(in_stamps) || !strictly_increasing(out_stamps)) return fail(kBroken);
    if (!steps_agree(in_stamps, input_rate) || !steps_agree(out_stamps, output_rate)) return fail(kGap);
    auto t0 = interpolate(out_stamps, StampKey::frame, 0);
    if (!t0) return Error{t0.error()};
    auto t_end = interpolate(out_stamps, StampKey::frame, static_cast<double>(n) * output_rate / kTimelineRate);
    if (!t_end) return Error{t_end.error()};
    double last = mic.empty() ? 0.0 : static_cast<double>(mic.size() - 1);
    auto t_mic = interpolate(in_stamps, StampKey::frame, last * input_rate / kTimelineRate);
    if (!t_mic) return Error{t_mic.error()};
    if (*t_end > *t_mic + kEndTolerance || in_stamps.front().time - kStartTolerance > *t0) return fail(kNotCovered);
    return ok();
}

}  // namespace

Result<double> interpolate(const Stamps& stamps, StampKey key, double x) {
    if (stamps.size() < 2) return fail(kTooFew);
    auto it = std::partition_point(stamps.begin(), stamps.end(), [&](const Stamp& s) { return key_of(s, key) <= x; });
    std::size_t j = segment_for(static_cast<std::size_t>(it - stamps.begin()), stamps.size());
    if (key_of(stamps[j], key) - key_of(stamps[j - 1], key) <= 0) return fail(kInvalid);
    return on_segment(stamps, key, j, x);
}

Result<std::vector<float>> align_by_search(const std::vector<float>& mic, std::uint32_t input_rate,
                                           const Stamps& in_stamps, std::uint32_t output_rate,
                                           const Stamps& out_stamps, std::size_t n) {
    if (auto c = check(mic, input_rate, in_stamps, output_rate, out_stamps, n); !c) return Error{c.error()};
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto a = interpolate(out_stamps, StampKey::frame, static_cast<double>(i) * output_rate / kTimelineRate);
        if (!a) return Error{a.error()};
        auto f = interpolate(in_stamps, StampKey::time, *a);
        if (!f) return Error{f.error()};
        out[i] = sample_at(mic, *f * kTimelineRate / input_rate);
    }
    return out;
}

Result<std::vector<float>> align(const std::vector<float>& mic, std::uint32_t input_rate, const Stamps& in_stamps,
                                 std::uint32_t output_rate, const Stamps& out_stamps, std::size_t n) {
    if (auto c = check(mic, input_rate, in_stamps, output_rate, out_stamps, n); !c) return Error{c.error()};
    // After the checks both lists strictly increase in both columns, and the lookup keys
    // increase with i, so each partition point only moves forward: walk instead of search.
    std::vector<float> out(n);
    const std::size_t out_len = out_stamps.size(), in_len = in_stamps.size();
    std::size_t pa = 0, pf = 0;  // partition points: stamps with key ≤ the current x
    for (std::size_t i = 0; i < n; ++i) {
        double x = static_cast<double>(i) * output_rate / kTimelineRate;
        while (pa < out_len && out_stamps[pa].frame <= x) ++pa;
        double a = on_segment(out_stamps, StampKey::frame, segment_for(pa, out_len), x);
        while (pf < in_len && in_stamps[pf].time <= a) ++pf;
        // Extrapolated times below the first segment can step back only if a decreased,
        // which the increasing stamps rule out; the search fallback keeps this exact anyway.
        while (pf > 0 && in_stamps[pf - 1].time > a) --pf;
        double f = on_segment(in_stamps, StampKey::time, segment_for(pf, in_len), a);
        out[i] = sample_at(mic, f * kTimelineRate / input_rate);
    }
    return out;
}

}  // namespace lyrafold
