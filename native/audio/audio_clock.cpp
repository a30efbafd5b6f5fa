#include "audio/audio_clock.h"

#include <algorithm>
#include <cmath>

#include "base/units.h"

namespace lyrafold {

namespace {

constexpr double kTimelineRate = kEngineRate;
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
    auto k = static_cast<std::size_t>(b);  // b ≥ 0 here, so this is floor(b)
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

namespace {

// The lookups of align over a block of samples, vectorised: the same operations in the same
// order as on_segment and the mapping to the 48 kHz microphone position, so the results
// are bit for bit those of the per-sample searches.
__attribute__((target_clones("avx2", "default"))) void timeline_positions(double* x, std::size_t first,
                                                                          std::size_t count, double rate) {
    if (rate == kTimelineRate) {
        // i × 48000 is exact in a double (i < 2^37), so dividing by 48000 gives i exactly.
        for (std::size_t j = 0; j < count; ++j) x[j] = static_cast<double>(first + j);
        return;
    }
    for (std::size_t j = 0; j < count; ++j) x[j] = static_cast<double>(first + j) * rate / kTimelineRate;
}

__attribute__((target_clones("avx2", "default"))) void map_segment(const double* in, double* out, std::size_t count,
                                                                   double k0, double den, double o0, double diff) {
    for (std::size_t j = 0; j < count; ++j) out[j] = o0 + (in[j] - k0) / den * diff;
}

// The input frame at each time, turned into the position in the 48 kHz microphone signal.
__attribute__((target_clones("avx2", "default"))) void map_segment_to_mic(const double* in, double* out,
                                                                          std::size_t count, double k0, double den,
                                                                          double o0, double diff, double input_rate) {
    for (std::size_t j = 0; j < count; ++j) out[j] = (o0 + (in[j] - k0) / den * diff) * kTimelineRate / input_rate;
}

// Maps keys[0..count) through the stamps' piecewise-linear segments. `p` is the partition
// point carried from the previous block. The keys are sorted within each piece that ends at
// an entry of `sorted_ends`; between pieces they may step back by a rounding step. The ends
// of the runs that used one segment are appended to `runs` (within a run the results are
// sorted, as every operation of the mapping is monotonic). With `input_rate` the results
// are turned into 48 kHz microphone positions as well.
void map_block(const Stamps& s, StampKey key, const double* keys, double* out, std::size_t count, std::size_t& p,
               const std::vector<std::size_t>& sorted_ends, std::vector<std::size_t>& runs, double input_rate = 0) {
    const std::size_t len = s.size();
    runs.clear();
    std::size_t j = 0;
    for (std::size_t piece_end : sorted_ends) {
        while (j < piece_end) {
            while (p < len && key_of(s[p], key) <= keys[j]) ++p;
            while (p > 0 && key_of(s[p - 1], key) > keys[j]) --p;
            const std::size_t seg = segment_for(p, len);
            // The keys that share this partition point: sorted here, so found by bisection.
            const double upper = p < len ? key_of(s[p], key) : INFINITY;
            const auto end = static_cast<std::size_t>(
                std::partition_point(keys + j + 1, keys + piece_end, [&](double k) { return k < upper; }) - keys);
            const double k0 = key_of(s[seg - 1], key);
            const double den = key_of(s[seg], key) - k0;
            const double o0 = other_of(s[seg - 1], key);
            const double diff = other_of(s[seg], key) - o0;
            if (input_rate > 0)
                map_segment_to_mic(keys + j, out + j, end - j, k0, den, o0, diff, input_rate);
            else
                map_segment(keys + j, out + j, end - j, k0, den, o0, diff);
            runs.push_back(end);
            j = end;
        }
    }
}

}  // namespace

Result<std::vector<float>> align(const std::vector<float>& mic, std::uint32_t input_rate, const Stamps& in_stamps,
                                 std::uint32_t output_rate, const Stamps& out_stamps, std::size_t n) {
    if (auto c = check(mic, input_rate, in_stamps, output_rate, out_stamps, n); !c) return Error{c.error()};
    // After the checks both lists strictly increase in both columns and the lookup keys
    // increase with i (up to a rounding step at segment ends), so the partition points are
    // walked forward block by block instead of searched for every sample.
    std::vector<float> out;
    out.reserve(n);  // filled in order below; no need to clear 70 MB first
    constexpr std::size_t kBlock = 2048;
    std::vector<double> x(kBlock), a(kBlock), f(kBlock);
    std::size_t pa = 0, pf = 0;
    std::vector<std::size_t> whole(1), out_runs, in_runs;
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t count = std::min(kBlock, n - first);
        timeline_positions(x.data(), first, count, output_rate);  // strictly increasing
        whole[0] = count;
        map_block(out_stamps, StampKey::frame, x.data(), a.data(), count, pa, whole, out_runs);
        map_block(in_stamps, StampKey::time, a.data(), f.data(), count, pf, out_runs, in_runs, input_rate);
        out.resize(first + count);  // a block at a time: the zeroing stays in the cache
        float* dst = out.data() + first;
        const double* pos = f.data();
        for (std::size_t j = 0; j < count; ++j) dst[j] = sample_at(mic, pos[j]);
    }
    return out;
}

}  // namespace lyrafold
