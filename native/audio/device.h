// The audio device layer: a host lists devices, a device opens streams, a stream calls back
// with interleaved samples and a device instant per buffer. One back end per file
// (portaudio.host.cpp, sim.host.cpp); the engine only sees this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/units.h"

namespace lyrafold {

// A point on the host's monotonic clock.
struct DeviceInstant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 … 999,999,999

    bool operator==(const DeviceInstant&) const = default;
};

// Nearest instant to a time in seconds (saturating at the ends of the range).
DeviceInstant instant_from_seconds(double seconds);
double to_seconds(DeviceInstant t);
// The signed difference a − b in seconds.
double seconds(DeviceInstant a, DeviceInstant b);
// t + delta, or nothing when the result cannot be represented.
std::optional<DeviceInstant> add_seconds(DeviceInstant t, double delta);

enum class Direction { input, output };
enum class SampleFormat { f32, i16, u16, other };

struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t rate = kEngineRate;
    SampleFormat format = SampleFormat::f32;
    // Buffering the run asks for, in seconds (0: the back end's default). A deeper buffer
    // lets the device play on through a callback thread that is held up for a while.
    double latency = 0;
};

// What a back end knows about one buffer when it calls the data callback.
struct BufferInfo {
    DeviceInstant instant;   // input: first frame captured; output: first frame played
    DeviceInstant callback;  // host time of this callback
    DeviceInstant now;       // the monotonic clock as the callback started
    // The device ran dry before this buffer, or the buffer primes a stream that has not
    // started yet: its instants may not continue those of earlier buffers.
    bool underflow = false;
};

// data: interleaved samples in the stream's format; samples: their count (not frames).
using DataCallback = std::function<void(void* data, std::size_t samples, const BufferInfo& info)>;
// Stream errors and the loss of the stream's device; the stream is paused before the call.
using ErrorCallback = std::function<void()>;

class Stream {
public:
    virtual ~Stream() = default;  // releases the stream: no callback runs after it returns
    virtual Result<Unit> start() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    // Absent when the name cannot be read.
    virtual std::optional<std::string> name() const = 0;
    virtual Result<StreamConfig> default_config(Direction direction) const = 0;
    virtual Result<std::unique_ptr<Stream>> build_stream(Direction direction, const StreamConfig& config,
                                                         DataCallback data, ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
public:
    virtual ~Host() = default;
    // Devices that offer at least one configuration of the direction, in enumeration order.
    virtual Result<std::vector<DevicePtr>> devices(Direction direction) = 0;
    // The host's default device of the direction, or null.
    virtual DevicePtr default_device(Direction direction) = 0;
    // The clock of the device instants.
    virtual DeviceInstant now() const = 0;
};

// The host the engine and audio_devices use: PortAudio unless a test installed another.
std::shared_ptr<Host> audio_host();
void use_audio_host(std::shared_ptr<Host> host);

// The PortAudio back end (portaudio.host.cpp).
std::shared_ptr<Host> portaudio_host();

// How the system schedules PortAudio's callback threads: the policy (SCHED_OTHER,
// SCHED_FIFO, …) and priority the latest stream's callback thread had on its first call;
// nothing before any callback.
struct CallbackScheduling {
    int policy = 0;
    int priority = 0;
};
std::optional<CallbackScheduling> portaudio_callback_scheduling();

}  // namespace lyrafold
