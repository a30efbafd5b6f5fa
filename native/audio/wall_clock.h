// The wall clock (epoch milliseconds, as the page and the service count time) against a host's
// monotonic clock (the clock of the device instants). The page names shared moments on its wall
// clock; the engine schedules on the monotonic one. Every move between the two goes through one
// paired reading, so both directions agree and a wall-clock step after the reading changes nothing.
#pragma once

#include <optional>

#include "audio/device.h"

namespace lyrafold {

// The two clocks read at (nearly) one moment.
struct ClockPair {
    double wallMs = 0;  // epoch ms, fractional
    DeviceInstant host;
};

// The wall clock now, in epoch ms with sub-millisecond resolution.
double wall_now_ms();

// Reads both clocks: the wall clock just before and just after the host's clock, paired at the
// midpoint, so the pair is off by at most half the time one host reading takes.
ClockPair read_clock_pair(const Host& host);

// The host instant of a wall-clock moment, or nothing when it is not finite or not representable.
std::optional<DeviceInstant> host_instant(const ClockPair& pair, double wallMs);
// The wall-clock moment of a host instant.
double wall_ms(const ClockPair& pair, DeviceInstant instant);

}  // namespace lyrafold
