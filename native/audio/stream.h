// Devices and streams of one run: choosing a device, and the real-time callbacks that play
// the playback buffer and deliver the microphone.
//
// Rules for everything that runs in a data or error callback (they run on the audio host's
// own threads, concurrently with the engine thread and with each other):
//  - no locks, no waiting, no sleeping, no I/O, no logging, no exceptions;
//  - touch only the callback's own state, the run's EventChannel (non-blocking send) and its
//    atomic `overrun` flag;
//  - allocate nothing: input samples go into lists taken from the channel's pool (a buffer
//    longer than the pool's reserve makes its list grow once); when the pool or the queue
//    is empty or full, the buffer is dropped and `overrun` set, never waited for;
//  - the playback buffer is read in place; it is complete before the stream starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device.h"
#include "audio/events.h"
#include "audio/schedule.h"
#include "media/decode.h"

namespace lyrafold {

struct Devices {
    std::optional<std::string> defaultInput;
    std::optional<std::string> defaultOutput;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// Whether a device name is one of the sound system's names for whatever the system default is
// (ALSA's "default" and "sysdefault", the "pipewire" and "pulse" plug-ins).
bool names_system_default(std::string_view name);

// audio_devices: enumerates inputs, then outputs, each real device once: the names of the system
// default are left out, and a default known only by such a name is reported as none, since the
// page offers the system default as a choice of its own.
Result<Devices> list_devices(Host& host);

// The device a run uses: by exact name among the candidates, else the default.
Result<DevicePtr> choose_device(const std::vector<DevicePtr>& candidates, const std::optional<std::string>& requested,
                                const DevicePtr& default_device);

// Sample conversions between the device formats and float.
float sample_to_float(std::int16_t x);
float sample_to_float(std::uint16_t x);
std::int16_t float_to_i16(float x);
std::uint16_t float_to_u16(float x);

// The output data callback's state: plays `playback` (already at the device rate). With
// `start_at` the run follows its schedule (schedule.h); without, frames are only counted.
class OutputCallback {
public:
    OutputCallback(std::shared_ptr<const Channels> playback, StreamConfig config,
                   std::optional<DeviceInstant> start_at, std::shared_ptr<EventChannel> channel);
    void operator()(void* data, std::size_t samples, const BufferInfo& info);

private:
    template <typename T>
    void fill(T* out, std::size_t frames);

    std::shared_ptr<const Channels> playback_;
    StreamConfig config_;
    std::optional<Schedule> schedule_;
    std::int64_t position_ = 0;  // without a schedule
    std::optional<DeviceInstant> song_zero_;
    std::shared_ptr<EventChannel> channel_;
};

// The input data callback's state: reduces every frame to one value.
class InputCallback {
public:
    InputCallback(StreamConfig config, std::shared_ptr<EventChannel> channel);
    void operator()(void* data, std::size_t samples, const BufferInfo& info);

private:
    StreamConfig config_;
    std::shared_ptr<EventChannel> channel_;
};

// Builds (but does not start) a stream for the configuration's sample format.
Result<std::unique_ptr<Stream>> output_stream(Device& device, const StreamConfig& config,
                                              std::shared_ptr<const Channels> playback,
                                              std::optional<DeviceInstant> start_at,
                                              std::shared_ptr<EventChannel> channel);
Result<std::unique_ptr<Stream>> input_stream(Device& device, const StreamConfig& config,
                                             std::shared_ptr<EventChannel> channel);

}  // namespace lyrafold
