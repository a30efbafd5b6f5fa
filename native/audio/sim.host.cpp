/*
 * Simulates an audio host on a virtual clock that runs spec.speed times faster than the steady
 * clock, so stream callbacks can be tested under clock drift, jitter, late callbacks, dropped
 * buffers, stalls and device failures. One background thread, started by the constructor,
 * repeatedly picks the running stream whose next buffer is due earliest, waits until the virtual
 * clock reaches that moment and calls fire on it, all under the host's mutex. Output buffers are
 * filled by the data callback and, when keep_played is set, stored per device as floats; input
 * buffers are made from a hum plus a loopback read from another device's record.
 */
#include "audio/sim.host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>

#include "audio/stream.h"

namespace lyrafold {

namespace {

// Virtual time starts here rather than at zero, so instants near the start stay positive.
constexpr double kVirtualBase = 1000.0;  // virtual seconds at host creation
// How many empty callbacks a flood fault fires in one go.
constexpr std::size_t kFloodBuffers = 100'000;

// Formats other than the three handled here read as silence.
float to_float_sample(const void* data, SampleFormat f, std::size_t i) {
    switch (f) {
        case SampleFormat::f32: return static_cast<const float*>(data)[i];
        case SampleFormat::i16: return sample_to_float(static_cast<const std::int16_t*>(data)[i]);
        case SampleFormat::u16: return sample_to_float(static_cast<const std::uint16_t*>(data)[i]);
        default: return 0.0f;
    }
}

// Bytes per sample: 4 for f32, 2 for each 16-bit format.
std::size_t sample_size(SampleFormat f) { return f == SampleFormat::f32 ? 4 : 2; }

void store_sample(void* data, SampleFormat f, std::size_t i, float v) {
    switch (f) {
        case SampleFormat::f32: static_cast<float*>(data)[i] = v; break;
        case SampleFormat::i16: static_cast<std::int16_t*>(data)[i] = float_to_i16(v); break;
        case SampleFormat::u16: static_cast<std::uint16_t*>(data)[i] = float_to_u16(v); break;
        default: break;
    }
}

}  // namespace

struct SimStream;

// What an output device last played, for the loopback and for tests.
struct PlayedRecord {
    bool started = false;
    double t0 = 0;        // virtual time of frame 0
    double rate = 48000;  // effective frame rate (with the clock offset)
    std::uint16_t channels = 2;
    std::vector<float> samples;  // interleaved
};

// Shared by the host, its devices and its streams; every field is read or written with `mutex`
// held, and the simulation thread is the only caller of fire.
struct SimHost::Impl {
    SimHostSpec spec;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::list<SimStream*> streams;
    // One record per device in spec.devices, indexed like it; an output stream's start overwrites
    // its device's record.
    std::vector<PlayedRecord> played;
    std::mt19937 random;
    int built = 0;
    bool quit = false;
    std::chrono::steady_clock::time_point real_origin = std::chrono::steady_clock::now();
    std::thread thread;

    // Real time elapsed since creation, scaled by spec.speed, minus the time given up by run; e.g.
    // at speed 16, 0.5 real seconds read as 1008 s when no lag is recorded.
    double vnow() const {
        std::chrono::duration<double> real = std::chrono::steady_clock::now() - real_origin;
        return kVirtualBase + real.count() * spec.speed - lag;
    }
    double lag = 0;  // virtual time lost while the simulation thread was not running
    // The clock the host reports (lock held): it never runs more than a moment ahead of the
    // next buffer a running device owes, so a simulation thread that the test machine
    // starves looks like a slow machine, not like a device that stopped.
    double reported_now() const;
    void run();
};

// A simulated stream: `due` is the virtual time of its next callback, and `frame` and `index`
// advance together as each buffer is handed over.
struct SimStream final : Stream {
    SimHost::Impl& host;
    std::shared_ptr<SimHost> keep;  // the host outlives its streams
    std::size_t device;
    Direction dir;
    StreamConfig config;
    DataCallback data;
    ErrorCallback error;
    // Refers into the host's spec, which `keep` holds alive.
    const SimDeviceSpec& spec;

    bool running = false;
    bool dead = false;      // stopped requesting or vanished
    double t0 = 0;          // virtual time of device frame 0
    double rate = 48000;    // effective frame rate
    std::size_t frame = 0;  // next device frame
    std::size_t index = 0;  // next buffer number
    double due = 0;
    bool stalled = false;  // the stall has happened
    std::vector<unsigned char> scratch;

    SimStream(SimHost::Impl& h, std::shared_ptr<SimHost> k, std::size_t d, Direction dr, StreamConfig c,
              DataCallback dc, ErrorCallback ec)
        : host(h), keep(std::move(k)), device(d), dir(dr), config(c), data(std::move(dc)), error(std::move(ec)),
          spec(h.spec.devices[d]) {
        // The device's true rate with its clock error; e.g. 48000 at +100 ppm gives 48004.8 frames
        // per second.
        rate = config.rate * (1.0 + spec.ppm * 1e-6);
    }

    // Leaving the list under the lock keeps the simulation thread from firing a destroyed stream;
    // the wake lets it pick again.
    ~SimStream() override {
        std::lock_guard lock(host.mutex);
        host.streams.remove(this);
        host.wake.notify_all();
    }

    Result<Unit> start() override {
        if (spec.start_error) return fail(*spec.start_error);
        std::lock_guard lock(host.mutex);
        running = true;
        // Read through reported_now, so a start never lies more than 50 ms past another running
        // stream's pending buffer.
        double start = host.reported_now() + spec.start_delay;
        std::size_t first = buffer_size();
        // Output: frame 0 is played one buffer after the first request. Input: frame 0 is
        // captured at the start and delivered once its buffer is full.
        t0 = dir == Direction::output ? start + first / rate : start;
        due = start;
        if (dir == Direction::output) {
            auto& rec = host.played[device];
            rec = PlayedRecord{true, t0, rate, config.channels, {}};
        } else {
            // An input buffer is due once it is full: with 512 frames at 48000, 10.67 ms after
            // frame 0.
            due = t0 + first / rate;
        }
        host.streams.push_back(this);
        host.wake.notify_all();
        return ok();
    }

    // Buffer sizes cycle through spec.buffer_frames by buffer number.
    std::size_t buffer_size() const { return spec.buffer_frames[index % spec.buffer_frames.size()]; }
    double at(std::size_t f) const { return t0 + static_cast<double>(f) / rate; }
    // Jitter moves only the reported instant, uniformly within ± spec.jitter (1e-4 is about ± 4.8
    // frames at 48 kHz); `frame` and t0 are untouched.
    DeviceInstant reported(double t) {
        if (spec.jitter > 0) t += std::uniform_real_distribution<double>(-spec.jitter, spec.jitter)(host.random);
        return instant_from_seconds(t);
    }

    // The signal the microphone hears at virtual time t.
    float heard(double t) const {
        float hum = spec.hum * static_cast<float>(std::sin(2 * M_PI * 440 * t));
        return hum + loopback(t);
    }
    float loopback(double t) const {
        if (!spec.loopback_from) return 0.0f;
        const auto& rec = host.played[*spec.loopback_from];
        if (!rec.started || rec.samples.empty()) return 0.0f;
        // Fractional frame of the loopback source heard at t, read from its first channel and
        // linearly interpolated: f = 10.25 gives 0.75 × frame 10 + 0.25 × frame 11.
        double f = (t - spec.loopback_delay - rec.t0) * rec.rate;
        std::size_t frames = rec.samples.size() / rec.channels;
        if (f < 0 || f + 1 >= static_cast<double>(frames)) return 0.0f;
        auto k = static_cast<std::size_t>(f);
        double frac = f - static_cast<double>(k);
        double a = rec.samples[k * rec.channels], b = rec.samples[(k + 1) * rec.channels];
        return static_cast<float>((a + frac * (b - a)) * spec.loopback_gain);
    }

    // Hands over one buffer (called with the host's lock held).
    void fire() {
        const std::size_t n = buffer_size();
        const std::size_t c = config.channels;
        // Both faults stop the stream from its given buffer number on; only lost_after reports an
        // error.
        if ((spec.stop_after && index >= *spec.stop_after) || (spec.lost_after && index >= *spec.lost_after)) {
            dead = true;
            if (spec.lost_after) error();
            return;
        }
        // A burst of zero-length callbacks carrying the same instants, before the buffer itself is
        // handled.
        if (spec.flood_at && index == *spec.flood_at) {
            BufferInfo info{instant_from_seconds(due), instant_from_seconds(due), instant_from_seconds(due)};
            for (std::size_t i = 0; i < kFloodBuffers; ++i) data(scratch.data(), 0, info);
        }
        bool underflow = false;
        // A stall skips device frames at nominal rate (0.03 s → 1440 frames), leaves them silent
        // in the record, and returns without advancing `index`; the same buffer number fires again
        // afterwards, that time with the underflow flag set.
        if (dir == Direction::output && spec.stall_at && index == *spec.stall_at) {
            if (!stalled) {
                stalled = true;
                frame += static_cast<std::size_t>(std::llround(spec.stall * config.rate));
                if (host.spec.keep_played) host.played[device].samples.resize(frame * c, 0.0f);
                due = at(frame) - static_cast<double>(n) / rate;
                return;
            }
            underflow = true;
        }
        scratch.assign(n * c * sample_size(config.format), 0);
        // A dropped buffer still plays and advances the clock, but the callback is not called and
        // silence is recorded.
        bool dropped = spec.drop_buffer && index == *spec.drop_buffer;
        // The preempt delay is added only to the third instant of the buffer's info.
        const double late = spec.preempt_at && index == *spec.preempt_at ? spec.preempt : 0.0;
        if (dir == Direction::output) {
            BufferInfo info{reported(at(frame)), instant_from_seconds(due), instant_from_seconds(due + late), underflow};
            if (!dropped) data(scratch.data(), n * c, info);
            if (host.spec.keep_played) {
                auto& rec = host.played[device].samples;
                rec.resize((frame + n) * c, 0.0f);
                if (!dropped)
                    for (std::size_t i = 0; i < n * c; ++i)
                        rec[frame * c + i] = to_float_sample(scratch.data(), config.format, i);
            }
            frame += n;
            ++index;
            // Each output buffer is requested one buffer ahead of when its first frame plays, so
            // with equal sizes the next request falls when the current buffer starts sounding.
            due = at(frame) - buffer_size() / rate;
        } else {
            // Every channel of a frame gets the same heard signal.
            for (std::size_t i = 0; i < n; ++i) {
                float v = heard(at(frame + i));
                for (std::size_t j = 0; j < c; ++j) store_sample(scratch.data(), config.format, i * c + j, v);
            }
            BufferInfo info{reported(at(frame)), instant_from_seconds(due), instant_from_seconds(due + late)};
            if (!dropped) data(scratch.data(), n * c, info);
            // Delivers the same input buffer a second time, with identical instants.
            if (spec.repeat_buffer && index == *spec.repeat_buffer) data(scratch.data(), n * c, info);
            frame += n;
            ++index;
            // Due when the next buffer has been fully captured.
            due = at(frame + buffer_size());
        }
    }
};

double SimHost::Impl::reported_now() const {
    double t = vnow();
    // Caps the reported clock at 50 ms past the earliest pending buffer of any live stream.
    for (const auto* s : streams)
        if (s->running && !s->dead) t = std::min(t, s->due + 0.05);
    return t;
}

void SimHost::Impl::run() {
    std::unique_lock lock(mutex);
    while (!quit) {
        SimStream* next = nullptr;
        // Earliest due among running streams that have not died; with none, the thread sleeps
        // until start, destruction or quit wakes it.
        for (auto* s : streams)
            if (s->running && !s->dead && (!next || s->due < next->due)) next = s;
        if (!next) {
            wake.wait(lock);
            continue;
        }
        // A thread woken late catches up at most 50 ms of virtual time at once; the rest is
        // taken out of the clock, as if the machine had paused, so no burst of buffers
        // floods the engine.
        double behind = vnow() - next->due;
        // Anything beyond 50 ms behind is added to `lag`, so vnow steps back and at most 50 ms of
        // buffers are caught up.
        if (behind > 0.05) lag += behind - 0.05;
        // Converted to real seconds: 10 ms of virtual time at speed 16 is 0.625 ms.
        double wait = (next->due - vnow()) / spec.speed;
        if (wait > 0) {
            wake.wait_for(lock, std::chrono::duration<double>(wait));
            continue;
        }
        next->fire();
    }
}

class SimDevice final : public Device {
public:
    SimDevice(std::shared_ptr<SimHost> host, SimHost::Impl& impl, std::size_t index)
        : host_(std::move(host)), impl_(impl), index_(index) {}

    std::optional<std::string> name() const override { return impl_.spec.devices[index_].name; }

    Result<StreamConfig> default_config(Direction d) const override {
        const auto& s = impl_.spec.devices[index_];
        if (s.config_error) return fail(*s.config_error);
        if (!(d == Direction::input ? s.input : s.output)) return fail("no configuration in this direction");
        return s.config;
    }

    Result<std::unique_ptr<Stream>> build_stream(Direction d, const StreamConfig& config, DataCallback data,
                                                 ErrorCallback error) override {
        const auto& s = impl_.spec.devices[index_];
        if (s.build_error) return fail(*s.build_error);
        std::lock_guard lock(impl_.mutex);
        ++impl_.built;
        return std::unique_ptr<Stream>(
            std::make_unique<SimStream>(impl_, host_, index_, d, config, std::move(data), std::move(error)));
    }

private:
    std::shared_ptr<SimHost> host_;
    SimHost::Impl& impl_;
    std::size_t index_;
};

SimHost::SimHost(SimHostSpec spec) : impl_(std::make_unique<Impl>()) {
    impl_->spec = std::move(spec);
    impl_->played.resize(impl_->spec.devices.size());
    impl_->random.seed(impl_->spec.seed);
    // The thread runs until the destructor sets quit; the lambda captures `this`, so the host must
    // not move.
    impl_->thread = std::thread([this] { impl_->run(); });
}

// Made through a shared pointer because devices and default_device call shared_from_this.
std::shared_ptr<SimHost> SimHost::create(SimHostSpec spec) { return std::shared_ptr<SimHost>(new SimHost(std::move(spec))); }

SimHost::~SimHost() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->quit = true;
        impl_->wake.notify_all();
    }
    impl_->thread.join();
}

Result<std::vector<DevicePtr>> SimHost::devices(Direction d) {
    if (impl_->spec.enumerate_error) return fail(*impl_->spec.enumerate_error);
    std::vector<DevicePtr> out;
    for (std::size_t i = 0; i < impl_->spec.devices.size(); ++i) {
        const auto& s = impl_->spec.devices[i];
        // Only devices offering the requested direction are listed; each keeps its index into
        // spec.devices.
        if (d == Direction::input ? s.input : s.output) out.push_back(std::make_shared<SimDevice>(shared_from_this(), *impl_, i));
    }
    return out;
}

DevicePtr SimHost::default_device(Direction d) {
    auto i = d == Direction::input ? impl_->spec.default_input : impl_->spec.default_output;
    // Returns null when no default is configured for that direction.
    if (!i) return nullptr;
    return std::make_shared<SimDevice>(shared_from_this(), *impl_, *i);
}

DeviceInstant SimHost::now() const {
    std::lock_guard lock(impl_->mutex);
    return instant_from_seconds(impl_->reported_now());
}

std::vector<float> SimHost::played(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    // A copy, taken under the lock, so the caller can read it while the simulation keeps playing.
    return impl_->played[index].samples;
}

std::optional<DeviceInstant> SimHost::first_played(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    const auto& r = impl_->played[index];
    if (!r.started) return std::nullopt;
    return instant_from_seconds(r.t0);
}

int SimHost::streams_built() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->built;
}

}  // namespace lyrafold
