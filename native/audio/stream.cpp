#include "audio/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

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

std::int64_t saturating_round(double x) {
    constexpr double kMax = 9223372036854775807.0;
    if (std::isnan(x)) return 0;
    double r = std::round(x);
    if (r >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (r <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

template <typename T>
T to_device(float x);
template <>
float to_device<float>(float x) { return x; }
template <>
std::int16_t to_device<std::int16_t>(float x) { return float_to_i16(x); }
template <>
std::uint16_t to_device<std::uint16_t>(float x) { return float_to_u16(x); }

template <typename T>
T silence();
template <>
float silence<float>() { return 0.0f; }
template <>
std::int16_t silence<std::int16_t>() { return 0; }
template <>
std::uint16_t silence<std::uint16_t>() { return 0x8000; }

inline float from_device(float x) { return x; }
inline float from_device(std::int16_t x) { return sample_to_float(x); }
inline float from_device(std::uint16_t x) { return sample_to_float(x); }

}  // namespace

bool names_system_default(std::string_view name) {
    return name == "default" || name == "sysdefault" || name == "pipewire" || name == "pulse";
}

Result<Devices> list_devices(Host& host) {
    Devices out;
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
        if (d->name() != requested) continue;
        if (found) return fail(kDuplicate);
        found = d;
    }
    if (!found) return fail(kAbsent);
    return found;
}

float sample_to_float(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
float sample_to_float(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

std::int16_t float_to_i16(float x) {
    float v = x * 32768.0f;
    if (std::isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::uint16_t float_to_u16(float x) { return static_cast<std::uint16_t>(float_to_i16(x)) ^ 0x8000u; }

OutputCallback::OutputCallback(std::shared_ptr<const Channels> playback, StreamConfig config,
                               std::optional<DeviceInstant> start_at, std::shared_ptr<EventChannel> channel)
    : playback_(std::move(playback)), config_(config), start_at_(start_at), channel_(std::move(channel)) {}

template <typename T>
void OutputCallback::fill(T* out, std::size_t frames) {
    const std::size_t c = config_.channels;
    const Channels& play = *playback_;
    for (std::size_t f = 0; f < frames; ++f, ++position_) {
        T* frame = out + f * c;
        if (position_ < 0) {
            std::fill(frame, frame + c, silence<T>());
            continue;
        }
        const auto pos = static_cast<std::uint64_t>(position_);
        for (std::size_t j = 0; j < c; ++j) {
            const auto& ch = play[std::min<std::size_t>(j, play.size() - 1)];
            frame[j] = to_device<T>(pos < ch.size() ? ch[pos] : 0.0f);
        }
    }
}

void OutputCallback::operator()(void* data, std::size_t samples, const BufferInfo& info) {
    const std::size_t frames = samples / config_.channels;
    if (start_at_) {
        // Where the song is when this buffer is heard. The first buffer takes it; while the
        // silent lead-in lasts, every buffer checks it again, so a cycle the sound server
        // skipped (the buffer is heard later than counted) does not delay the start. Once a
        // buffer reaches the song, frames are only counted.
        double lead = std::max(0.0, seconds(info.instant, info.callback));
        double heard_from_start = seconds(info.now, *start_at_) + lead;
        std::int64_t due = saturating_round(heard_from_start * config_.rate);
        const auto n = static_cast<std::int64_t>(frames);
        const bool in_lead_in = position_ + n <= 0 && due + n <= 0;
        const auto quarter_ms = static_cast<std::int64_t>(config_.rate / 4000);
        if (first_call_ || (in_lead_in && std::llabs(due - position_) > quarter_ms)) position_ = due;
    }
    first_call_ = false;
    Event e{OutputBuffer{position_, info.instant}};
    channel_->send(e);
    switch (config_.format) {
        case SampleFormat::f32: fill(static_cast<float*>(data), frames); break;
        case SampleFormat::i16: fill(static_cast<std::int16_t*>(data), frames); break;
        case SampleFormat::u16: fill(static_cast<std::uint16_t*>(data), frames); break;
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
        out.push_back(sum / static_cast<float>(c));
    }
}
}  // namespace

void InputCallback::operator()(void* data, std::size_t samples, const BufferInfo& info) {
    const std::size_t c = config_.channels;
    const std::size_t frames = samples / c;
    std::vector<float> list;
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
        back.clear();
        channel_->pool.try_push(back);
    }
}

namespace {

ErrorCallback lost_notifier(std::shared_ptr<EventChannel> channel) {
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
    if (config.format == SampleFormat::other || config.channels == 0)
        return fail("Ausgabeformat nicht unterstützt. Bitte ein anderes Gerät wählen.");
    auto stream = device.build_stream(Direction::output, config,
                                      OutputCallback(std::move(playback), config, start_at, channel),
                                      lost_notifier(channel));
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
