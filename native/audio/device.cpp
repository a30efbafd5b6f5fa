/*
 * Converts between seconds held in doubles and the second/nanosecond pairs of device instants, and
 * keeps one process-wide audio host behind a mutex. Fractions are rounded to the nearest
 * nanosecond, and a whole second produced by that rounding is carried into the seconds. The host
 * slot is filled with the PortAudio back end on first use unless use_audio_host filled it before.
 */
#include "audio/device.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace lyrafold {

namespace {
constexpr std::int64_t kNano = 1'000'000'000;
}

// NaN gives the zero instant; magnitudes from 9.2e18 up saturate at the int64 ends with zero
// nanos, since the cast would overflow there.
DeviceInstant instant_from_seconds(double s) {
    if (std::isnan(s)) return {};
    if (s >= 9.2e18) return {std::numeric_limits<std::int64_t>::max(), 0};
    if (s <= -9.2e18) return {std::numeric_limits<std::int64_t>::min(), 0};
    double whole = std::floor(s);
    auto nanos = static_cast<std::int64_t>(std::llround((s - whole) * 1e9));
    auto secs = static_cast<std::int64_t>(whole);
    // Rounding can reach a full second: 1.9999999999 leaves a fraction that rounds to 1e9 nanos,
    // so the result becomes 2 s and 0 ns.
    if (nanos >= kNano) {
        secs += 1;
        nanos -= kNano;
    }
    return {secs, static_cast<std::uint32_t>(nanos)};
}

double to_seconds(DeviceInstant t) { return static_cast<double>(t.secs) + t.nanos / 1e9; }

double seconds(DeviceInstant a, DeviceInstant b) {
    auto diff = [](DeviceInstant x, DeviceInstant y) {  // x ≥ y
        std::int64_t s = x.secs - y.secs;
        std::int64_t n = static_cast<std::int64_t>(x.nanos) - y.nanos;
        if (n < 0) {
            s -= 1;
            n += kNano;
        }
        return static_cast<double>(s) + static_cast<double>(n) / 1e9;
    };
    // Ordering first lets diff always subtract the later instant, so one borrow suffices: a = {1,
    // 0}, b = {0, 500000000} gives 0.5, and swapped gives −0.5.
    bool a_earlier = a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
    return a_earlier ? -diff(b, a) : diff(a, b);
}

std::optional<DeviceInstant> add_seconds(DeviceInstant t, double delta) {
    if (!std::isfinite(delta) || std::fabs(delta) > 9.0e18) return std::nullopt;
    // Flooring keeps the fraction in [0, 1) even for negative deltas (−0.25 adds −1 s and
    // 750,000,000 ns), so n stays non-negative and carry is 0 or 1.
    double whole = std::floor(delta);
    auto add_s = static_cast<std::int64_t>(whole);
    auto add_n = static_cast<std::int64_t>(std::llround((delta - whole) * 1e9));
    std::int64_t n = static_cast<std::int64_t>(t.nanos) + add_n;
    std::int64_t carry = n / kNano;
    n %= kNano;
    std::int64_t s;
    if (__builtin_add_overflow(t.secs, add_s, &s) || __builtin_add_overflow(s, carry, &s)) return std::nullopt;
    return DeviceInstant{s, static_cast<std::uint32_t>(n)};
}

namespace {
std::mutex host_mutex;
std::shared_ptr<Host>& host_slot() {
    static std::shared_ptr<Host> host;
    return host;
}
}  // namespace

std::shared_ptr<Host> audio_host() {
    std::lock_guard lock(host_mutex);
    auto& h = host_slot();
    // Created lazily under the lock; a host installed later replaces it, and callers holding the
    // old pointer keep it alive.
    if (!h) h = portaudio_host();
    return h;
}

void use_audio_host(std::shared_ptr<Host> host) {
    std::lock_guard lock(host_mutex);
    host_slot() = std::move(host);
}

}  // namespace lyrafold
