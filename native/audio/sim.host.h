// A simulated audio host for tests and benchmarks: devices with chosen names, formats and
// rates, clocks that drift and jitter, varying buffer sizes, faults on demand, and a
// loopback that lets an input hear what an output played, late by a chosen delay.
//
// Time is virtual: it runs `speed` times faster than the real clock, and every buffer's
// instant comes from the device's own frame clock, so results do not depend on how
// punctually the test machine wakes the simulation thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.h"

namespace lyrafold {

struct SimDeviceSpec {
    std::optional<std::string> name;  // absent: the name cannot be read
    bool input = false;
    bool output = false;
    StreamConfig config{2, 48000, SampleFormat::f32};
    std::optional<std::string> config_error;  // default_config fails with this text
    std::optional<std::string> build_error;   // stream creation is refused with this text
    std::optional<std::string> start_error;   // starting a stream fails with this text
    double ppm = 0;                           // the device clock runs fast by this much
    double jitter = 0;                        // reported instants are off by up to ± this (s)
    std::vector<std::size_t> buffer_frames{512};  // buffer sizes, used in turn
    double start_delay = 0.003;                   // from start() to the first buffer (s)
    // Faults, counted in buffers since the stream started.
    std::optional<std::size_t> stop_after;     // no buffer after this many
    std::optional<std::size_t> lost_after;     // the device vanishes after this many
    std::optional<std::size_t> drop_buffer;    // this buffer is never handed over
    std::optional<std::size_t> repeat_buffer;  // this buffer is handed over twice, same instant
    std::optional<std::size_t> flood_at;       // here 100,000 empty buffers arrive at once
    // Output: before this buffer the device plays `stall` seconds of silence on its own (its
    // callback was held up and the device ran dry); the buffer then reports an underflow.
    std::optional<std::size_t> stall_at;
    double stall = 0;
    // This buffer's callback starts `preempt` seconds after the host took its timestamps.
    std::optional<std::size_t> preempt_at;
    double preempt = 0;
    // Input: hears output device `loopback_from`, `loopback_delay` s late, times the gain.
    std::optional<std::size_t> loopback_from;
    double loopback_delay = 0;
    float loopback_gain = 1.0f;
    float hum = 0;  // input: a 440 Hz tone of this amplitude on top
};

struct SimHostSpec {
    std::vector<SimDeviceSpec> devices;
    std::optional<std::size_t> default_input;
    std::optional<std::size_t> default_output;
    std::optional<std::string> enumerate_error;
    double speed = 1.0;
    unsigned seed = 1;
    bool keep_played = true;  // false: outputs are not recorded (no loopback, no played())
};

class SimHost final : public Host, public std::enable_shared_from_this<SimHost> {
public:
    static std::shared_ptr<SimHost> create(SimHostSpec spec);
    ~SimHost() override;

    Result<std::vector<DevicePtr>> devices(Direction direction) override;
    DevicePtr default_device(Direction direction) override;
    DeviceInstant now() const override;

    // What output device `index` played last, channel-interleaved and converted back to
    // float, from its first frame on, and the instant that first frame was played.
    std::vector<float> played(std::size_t index) const;
    std::optional<DeviceInstant> first_played(std::size_t index) const;
    // Streams built so far, over all devices.
    int streams_built() const;

    struct Impl;

private:
    explicit SimHost(SimHostSpec spec);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lyrafold
