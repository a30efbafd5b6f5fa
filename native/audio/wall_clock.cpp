/*
 * Moves times between epoch milliseconds and host instants through one ClockPair; host_instant and
 * wall_ms apply the same pair offset in opposite directions.
 */
#include "audio/wall_clock.h"

#include <chrono>
#include <cmath>

namespace lyrafold {

double wall_now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

ClockPair read_clock_pair(const Host& host) {
    double before = wall_now_ms();
    DeviceInstant now = host.now();
    double after = wall_now_ms();
    return {before + (after - before) / 2, now};
}

std::optional<DeviceInstant> host_instant(const ClockPair& pair, double wallMs) {
    if (!std::isfinite(wallMs)) return std::nullopt;
    // A moment 250 ms after pair.wallMs becomes pair.host plus 0.25 s.
    return add_seconds(pair.host, (wallMs - pair.wallMs) / 1000.0);
}

double wall_ms(const ClockPair& pair, DeviceInstant instant) {
    return pair.wallMs + seconds(instant, pair.host) * 1000.0;
}

}  // namespace lyrafold
