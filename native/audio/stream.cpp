/*
 * Chooses devices and builds the run's streams, and defines the real-time callbacks that move
 * audio between device buffers and the engine. The output callback reads the shared playback
 * channels in place. It either counts frames from the first buffer or follows a Schedule, and
 * announces each buffer's song position on the EventChannel before filling that buffer. The input
 * callback averages every frame to one float in a list taken from the channel's pool and queues
 * it. Both stream kinds get a lost-device notifier that only pushes an event.
 */
#include "audio/stream.h"

#include <algorithm>
#include <cmath>

namespace lyrafold {

namespace {

constexpr const char* kAbsent =
    "Das gewählte Gerät ist nicht mehr angeschlossen. Geräte neu laden und erneut kalibrieren.";
constexpr const char* kDuplicate = "Mehrere Geräte heißen gleich. Bitte in den Systemeinstellungen eindeutig benennen.";
constexpr const char* kNoDefault = "Kein Standard-Audiogerät gefunden.";

std::optional<std::string> name_of(const DevicePtr& d) {
    if (!d) return std::nullopt;
    return d->name();
}

template <typename T>
T to_device(float x);
template <>
float to_device<float>(float x) { return x; }
template <>
std::int16_t to_device<std::int16_t>(float x) { return float_to_i16(x); }
template <>
std::uint16_t to_device<std::uint16_t>(float x) { return float_to_u16(x); }

inline float from_device(float x) { return x; }
inline float from_device(std::int16_t x) { return sample_to_float(x); }
inline float from_device(std::uint16_t x) { return sample_to_float(x); }

}  // namespace

bool names_system_default(std::string_view name) {
    return name == "default" || name == "sysdefault" || name == "pipewire" || name == "pulse";
}

Result<Devices> list_devices(Host& host) {
    Devices out;
    // A device whose name cannot be read is kept and listed under a fallback label; only readable
    // system-default names are dropped.
    auto real = [](const DevicePtr& d) { return !d->name() || !names_system_default(*d->name()); };
    auto inputs = host.devices(Direction::input);
    if (!inputs) return Error{inputs.error()};
    for (const auto& d : *inputs)
        if (real(d)) out.inputs.push_back(d->name().value_or("Mikrofon"));
    auto outputs = host.devices(Direction::output);
    if (!outputs) return Error{outputs.error()};
    for (const auto& d : *outputs)
        if (real(d)) out.outputs.push_back(d->name().value_or("Ausgabe"));
    // A default that is the system default itself has no name of its own: the page offers it
    // as its system default choice, which sends no name.
    auto default_name = [](const DevicePtr& d) {
        auto name = name_of(d);
        return name && names_system_default(*name) ? std::nullopt : name;
    };
    out.defaultInput = default_name(host.default_device(Direction::input));
    out.defaultOutput = default_name(host.default_device(Direction::output));
    return out;
}

Result<DevicePtr> choose_device(const std::vector<DevicePtr>& candidates, const std::optional<std::string>& requested,
                                const DevicePtr& default_device) {
    if (!requested) {
        if (!default_device) return fail(kNoDefault);
        return default_device;
    }
    DevicePtr found;
    for (const auto& d : candidates) {
        // An optional compared with an optional: a device with no readable name never equals a
        // requested name. The loop scans every candidate, so a second match reports the duplicate
        // instead of taking the first.
        if (d->name() != requested) continue;
        if (found) return fail(kDuplicate);
        found = d;
    }
    if (!found) return fail(kAbsent);
    return found;
}

float sample_to_float(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
// Unsigned samples are offset binary: 32768 is silence, 0 is -1.0 and 49152 is 0.5.
float sample_to_float(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

std::int16_t float_to_i16(float x) {
    // Scaling by 32768 lets -1.0 reach -32768 exactly, while 1.0 gives 32768 and is clamped to
    // 32767; NaN becomes silence.
    float v = x * 32768.0f;
    if (std::isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);  // truncates toward zero
}

// Flipping the top bit turns two's complement into offset binary: 0 becomes 32768, -32768 becomes
// 0 and 32767 becomes 65535.
std::uint16_t float_to_u16(float x) { return static_cast<std::uint16_t>(float_to_i16(x)) ^ 0x8000u; }

OutputCallback::OutputCallback(std::shared_ptr<const Channels> playback, StreamConfig config,
                               std::optional<DeviceInstant> start_at, std::shared_ptr<EventChannel> channel)
    : playback_(std::move(playback)), config_(config), channel_(std::move(channel)) {
    // Without a start instant there is no schedule, and song frame 0 plays at the first buffer.
    if (start_at) schedule_.emplace(*start_at, config_.rate);
}

template <typename T>
void OutputCallback::fill(T* out, std::size_t frames) {
    const std::size_t c = config_.channels;
    const Channels& play = *playback_;
    // Sample of device channel j at song frame `at`: silence before the song and after it.
    auto sample = [&](std::size_t j, std::int64_t at) {
        // Device channels beyond the playback's count repeat its last channel, so mono playback
        // fills every device channel; the playback must hold at least one channel.
        const auto& ch = play[std::min<std::size_t>(j, play.size() - 1)];
        return at >= 0 && static_cast<std::uint64_t>(at) < ch.size() ? ch[static_cast<std::size_t>(at)] : 0.0f;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        T* frame = out + f * c;
        if (!schedule_) {
            for (std::size_t j = 0; j < c; ++j) frame[j] = to_device<T>(sample(j, position_));
            ++position_;
            continue;
        }
        const Schedule::Frame s = schedule_->next();
        for (std::size_t j = 0; j < c; ++j) {
            float v = sample(j, s.at);
            // A weight below 1 blends two song frames: weight 0.25 gives a quarter of `at` plus
            // three quarters of `from`.
            if (s.weight < 1.0f) v = s.weight * v + (1.0f - s.weight) * sample(j, s.from);
            frame[j] = to_device<T>(v);
        }
    }
}

void OutputCallback::operator()(void* data, std::size_t samples, const BufferInfo& info) {
    const std::size_t frames = samples / config_.channels;
    // Captured before fill advances position_, so the event carries this buffer's first frame.
    std::int64_t position = position_;
    if (schedule_) {
        // The schedule derives this buffer's first song position from its instants. The position
        // is negative during a lead-in: a start 2 s ahead at 48 kHz gives about -96,000.
        position = schedule_->begin(info, frames);
        song_zero_ = schedule_->song_zero();
    } else if (!song_zero_) {
        // Set only once, so every later buffer reports the first buffer's instant as song zero,
        // matching position_ counted from there.
        song_zero_ = info.instant;  // frames are counted exactly from the first buffer on
    }
    Event e{OutputBuffer{position, info.instant, song_zero_}};
    channel_->send(e);
    switch (config_.format) {
        case SampleFormat::f32: fill(static_cast<float*>(data), frames); break;
        case SampleFormat::i16: fill(static_cast<std::int16_t*>(data), frames); break;
        case SampleFormat::u16: fill(static_cast<std::uint16_t*>(data), frames); break;
        // An unsupported format leaves the device buffer untouched; output_stream refuses such
        // configurations before building.
        case SampleFormat::other: break;
    }
}

InputCallback::InputCallback(StreamConfig config, std::shared_ptr<EventChannel> channel)
    : config_(config), channel_(std::move(channel)) {}

namespace {
template <typename T>
void reduce(const T* in, std::size_t frames, std::size_t c, std::vector<float>& out) {
    for (std::size_t f = 0; f < frames; ++f) {
        const T* frame = in + f * c;
        float sum = 0.0f;
        for (std::size_t j = 0; j < c; ++j) sum += from_device(frame[j]);
        // The frame's mean: stereo int16 16384 and -16384 give 0.0, and a four-channel frame 1, 0,
        // 0, 0 gives 0.25.
        out.push_back(sum / static_cast<float>(c));
    }
}
}  // namespace

void InputCallback::operator()(void* data, std::size_t samples, const BufferInfo& info) {
    const std::size_t c = config_.channels;
    // Integer division drops a trailing partial frame: 5 samples in stereo give 2 frames.
    const std::size_t frames = samples / c;
    std::vector<float> list;
    // Taking the list from the pool keeps the callback from allocating; with the pool empty, the
    // buffer is dropped and overrun flagged.
    if (!channel_->pool.try_pop(list)) {
        channel_->overrun.store(true, std::memory_order_relaxed);
        return;
    }
    switch (config_.format) {
        case SampleFormat::f32: reduce(static_cast<const float*>(data), frames, c, list); break;
        case SampleFormat::i16: reduce(static_cast<const std::int16_t*>(data), frames, c, list); break;
        case SampleFormat::u16: reduce(static_cast<const std::uint16_t*>(data), frames, c, list); break;
        case SampleFormat::other: break;
    }
    Event e{InputBuffer{std::move(list), info.instant}};
    if (!channel_->queue.try_push(e)) {
        channel_->overrun.store(true, std::memory_order_relaxed);
        // Give the list back so the pool does not shrink.
        auto& back = std::get<InputBuffer>(e).samples;
        // The list leaves the event emptied but keeps its capacity, so its next use does not
        // allocate.
        back.clear();
        channel_->pool.try_push(back);
    }
}

namespace {

ErrorCallback lost_notifier(std::shared_ptr<EventChannel> channel) {
    // The channel is captured by shared pointer, so the notifier keeps it alive for as long as the
    // stream holds this callback.
    return [channel] {
        Event e{DeviceLost{}};
        channel->queue.try_push(e);  // a failed send is ignored and is no overrun
    };
}

}  // namespace

Result<std::unique_ptr<Stream>> output_stream(Device& device, const StreamConfig& config,
                                              std::shared_ptr<const Channels> playback,
                                              std::optional<DeviceInstant> start_at,
                                              std::shared_ptr<EventChannel> channel) {
    // Rejected before building, because the callbacks divide by the channel count and have no
    // conversion for `other`.
    if (config.format == SampleFormat::other || config.channels == 0)
        return fail("Ausgabeformat nicht unterstützt. Bitte ein anderes Gerät wählen.");
    auto stream = device.build_stream(Direction::output, config,
                                      OutputCallback(std::move(playback), config, start_at, channel),
                                      lost_notifier(channel));
    // The host's error text is prefixed with the side that failed, headphones or microphone.
    if (!stream) return fail("Kopfhörer nicht verfügbar: " + stream.error());
    return stream;
}

Result<std::unique_ptr<Stream>> input_stream(Device& device, const StreamConfig& config,
                                             std::shared_ptr<EventChannel> channel) {
    if (config.format == SampleFormat::other || config.channels == 0)
        return fail("Mikrofonformat nicht unterstützt. Bitte ein anderes Gerät wählen.");
    auto stream = device.build_stream(Direction::input, config, InputCallback(config, channel), lost_notifier(channel));
    if (!stream) return fail("Mikrofon nicht verfügbar: " + stream.error());
    return stream;
}

}  // namespace lyrafold
