// The PortAudio back end of the device layer (the ALSA host API on Linux).
//
// PortAudio tells neither a device's sample format nor a default channel count. A device's
// default configuration is therefore: at most two channels (fewer when the device has
// fewer), 48 kHz when the device accepts it (the engine rate: no conversion anywhere, and
// no unreported resampling delay in the sound server) else the rate PortAudio reports as
// the device's default, and 32-bit float when accepted, else signed 16-bit.
//
// Buffer instants are PortAudio's ADC and DAC times, which the ALSA host API takes from the
// driver's timestamps on the monotonic clock; they are far more exact than the callback's
// own time plus or minus one buffer.
#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "audio/device.h"

namespace lyrafold {

namespace {

DeviceInstant monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

// Pa_Initialize probes every ALSA plug-in and prints what it finds on standard error; the
// program writes there only when it cannot start, so that output is discarded.
PaError quiet_initialize() {
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    PaError e = Pa_Initialize();
    fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (null >= 0) close(null);
    return e;
}

class PaHost;

// What the PortAudio callbacks use. Owned jointly by the stream and by whoever may still
// be inside PortAudio for it, so a stream that PortAudio cannot stop never leaves the
// callbacks with freed state.
struct PaCallbackState {
    PaCallbackState(DataCallback d, ErrorCallback e, std::uint16_t c)
        : data(std::move(d)), error(std::move(e)), channels(c) {}

    // Reports the loss once, unless the stream is being released anyway.
    void lost() {
        if (!closing.load() && !reported.exchange(true)) error();
    }

    DataCallback data;
    ErrorCallback error;
    std::uint16_t channels;
    std::atomic<bool> closing{false};
    std::atomic<bool> reported{false};
    std::atomic<std::int64_t> last_callback_ns{0};  // steady clock
    bool scheduling_seen = false;                   // callback thread only
};

// The scheduling of the latest callback thread, as it found itself on its first call.
std::atomic<int> g_policy{-1};
std::atomic<int> g_priority{0};

void note_scheduling() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
    g_priority.store(param.sched_priority, std::memory_order_relaxed);
    g_policy.store(policy, std::memory_order_release);
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class PaStream_ final : public Stream {
public:
    PaStream_(PaHost& host, DataCallback data, ErrorCallback error, std::uint16_t channels)
        : host_(host), state_(std::make_shared<PaCallbackState>(std::move(data), std::move(error), channels)) {}
    ~PaStream_() override;

    Result<Unit> start() override;

    static int on_buffer(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                         PaStreamCallbackFlags flags, void* user) {
        auto* s = static_cast<PaCallbackState*>(user);
        s->last_callback_ns.store(steady_ns(), std::memory_order_relaxed);
        if (!s->scheduling_seen) {
            s->scheduling_seen = true;
            note_scheduling();
        }
        BufferInfo info;
        info.callback = instant_from_seconds(time->currentTime);
        info.now = monotonic_now();
        info.underflow = (flags & (paOutputUnderflow | paPrimingOutput)) != 0;
        if (input) {
            info.instant = instant_from_seconds(time->inputBufferAdcTime);
            s->data(const_cast<void*>(input), frames * s->channels, info);
        } else {
            info.instant = instant_from_seconds(time->outputBufferDacTime);
            s->data(output, frames * s->channels, info);
        }
        return paContinue;
    }
    // The stream stopped by itself (its device failed or vanished): report it.
    static void on_finished(void* user) { static_cast<PaCallbackState*>(user)->lost(); }

    PaCallbackState* user() { return state_.get(); }
    PaStream* pa = nullptr;

private:
    // PortAudio's ALSA back end does not always notice a vanished sound server: its callback
    // thread then neither calls back nor finishes. A started stream that has not called
    // back for two seconds counts as lost.
    void watch();

    PaHost& host_;
    std::shared_ptr<PaCallbackState> state_;
    std::thread watchdog_;
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watch_quit_ = false;
};

class PaDevice final : public Device {
public:
    PaDevice(std::weak_ptr<PaHost> host, PaDeviceIndex index, int generation, std::optional<std::string> name,
             int max_in, int max_out, double default_rate)
        : host_(std::move(host)), index_(index), generation_(generation), name_(std::move(name)),
          max_in_(max_in), max_out_(max_out), default_rate_(default_rate) {}

    std::optional<std::string> name() const override { return name_; }
    Result<StreamConfig> default_config(Direction d) const override;
    Result<std::unique_ptr<Stream>> build_stream(Direction d, const StreamConfig& config, DataCallback data,
                                                 ErrorCallback error) override;

    PaStreamParameters params(Direction d, const StreamConfig& config) const {
        PaStreamParameters p{};
        p.device = index_;
        p.channelCount = config.channels;
        p.sampleFormat = config.format == SampleFormat::i16 ? paInt16 : paFloat32;
        // At least the device's "high" latency (safer against underruns than its low one),
        // deeper when the run asks for it; build_stream then keeps the periods short.
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        const double high = !info ? 0.05
                            : d == Direction::input ? info->defaultHighInputLatency
                                                    : info->defaultHighOutputLatency;
        p.suggestedLatency = std::max(high, config.latency);
        return p;
    }

    std::weak_ptr<PaHost> host_;
    PaDeviceIndex index_;
    int generation_;
    std::optional<std::string> name_;
    int max_in_, max_out_;
    double default_rate_;
};

class PaHost final : public Host, public std::enable_shared_from_this<PaHost> {
public:
    Result<std::vector<DevicePtr>> devices(Direction d) override {
        std::lock_guard lock(mutex);
        if (auto e = refresh(); e != paNoError) return fail(pa_text(e));
        std::vector<DevicePtr> out;
        int count = Pa_GetDeviceCount();
        if (count < 0) return fail(pa_text(count));
        for (PaDeviceIndex i = 0; i < count; ++i) {
            auto dev = make(i);
            if (dev && (d == Direction::input ? dev->max_in_ : dev->max_out_) > 0) out.push_back(dev);
        }
        return out;
    }

    DevicePtr default_device(Direction d) override {
        std::lock_guard lock(mutex);
        if (!initialized && refresh() != paNoError) return nullptr;
        PaDeviceIndex i = d == Direction::input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (i == paNoDevice) return nullptr;
        return make(i);
    }

    DeviceInstant now() const override { return monotonic_now(); }

    // Called with `mutex` held. PortAudio reads the device list only when it starts, so it
    // is restarted for every enumeration while no stream is open: devices plugged in since
    // then appear. With streams open the list of the last start is used.
    PaError refresh() {
        auto now = std::chrono::steady_clock::now();
        if (initialized && (open_streams > 0 || now - refreshed < std::chrono::milliseconds(500))) return paNoError;
        refreshed = now;
        if (initialized) {
            Pa_Terminate();
            initialized = false;
        }
        PaError e = quiet_initialize();
        if (e != paNoError) return e;
        initialized = true;
        ++generation;
        return paNoError;
    }

    std::shared_ptr<PaDevice> make(PaDeviceIndex i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) return nullptr;
        std::optional<std::string> name;
        if (info->name) name = info->name;
        return std::make_shared<PaDevice>(weak_from_this(), i, generation, name, info->maxInputChannels,
                                          info->maxOutputChannels, info->defaultSampleRate);
    }

    std::mutex mutex;  // every PortAudio call outside the callbacks
    bool initialized = false;
    int generation = 0;
    int open_streams = 0;
    std::chrono::steady_clock::time_point refreshed;

    // A device found before the last restart of PortAudio is still usable when the same
    // name sits at the same index (called with `mutex` held).
    bool still_valid(PaDevice& d) {
        if (d.generation_ == generation) return true;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(d.index_);
        if (!info || !info->name || !d.name_ || *d.name_ != info->name) return false;
        d.generation_ = generation;
        return true;
    }
};

Result<StreamConfig> PaDevice::default_config(Direction d) const {
    auto host = host_.lock();
    if (!host) return fail("PortAudio not running");
    std::lock_guard lock(host->mutex);
    if (!host->still_valid(const_cast<PaDevice&>(*this))) return fail("Device list changed; enumerate again");
    int max = d == Direction::input ? max_in_ : max_out_;
    if (max <= 0) return fail("Device has no channels in this direction");
    StreamConfig c;
    c.channels = static_cast<std::uint16_t>(std::min(max, 2));
    auto supported = [&](SampleFormat f, double rate) {
        StreamConfig probe{c.channels, 0, f};
        PaStreamParameters p = params(d, probe);
        return Pa_IsFormatSupported(d == Direction::input ? &p : nullptr, d == Direction::output ? &p : nullptr,
                                    rate) == paFormatIsSupported;
    };
    double rate = supported(SampleFormat::f32, kEngineRate) || supported(SampleFormat::i16, kEngineRate) ? kEngineRate : default_rate_;
    c.rate = static_cast<std::uint32_t>(rate);
    if (supported(SampleFormat::f32, rate)) c.format = SampleFormat::f32;
    else if (supported(SampleFormat::i16, rate)) c.format = SampleFormat::i16;
    else return fail("No supported sample format at " + std::to_string(c.rate) + " Hz");
    return c;
}

Result<std::unique_ptr<Stream>> PaDevice::build_stream(Direction d, const StreamConfig& config, DataCallback data,
                                                       ErrorCallback error) {
    if (config.format == SampleFormat::u16 || config.format == SampleFormat::other)
        return fail("Sample format not available in PortAudio");
    auto host = host_.lock();
    if (!host) return fail("PortAudio not running");
    std::lock_guard lock(host->mutex);
    if (!host->still_valid(*this)) return fail("Device list changed; enumerate again");
    auto stream = std::make_unique<PaStream_>(*host, std::move(data), std::move(error), config.channels);
    PaStreamParameters p = params(d, config);
    // A deep buffer comes with callbacks of 10 ms: the device's ring holds many of them, so a
    // callback thread held up for a while is caught up without a gap. Without a wish the
    // host picks the size.
    const unsigned long frames_per_buffer = config.latency > 0 ? config.rate / 100 : paFramesPerBufferUnspecified;
    PaError e = Pa_OpenStream(&stream->pa, d == Direction::input ? &p : nullptr, d == Direction::output ? &p : nullptr,
                              config.rate, frames_per_buffer, paClipOff | paDitherOff, &PaStream_::on_buffer,
                              stream->user());
    if (e != paNoError) {
        stream->pa = nullptr;
        return fail(pa_text(e));
    }
    Pa_SetStreamFinishedCallback(stream->pa, &PaStream_::on_finished);
    // Ask for real-time scheduling of the callback thread where the system grants it (it
    // falls back to normal scheduling otherwise, and the run goes on): a late callback
    // costs the whole take. What the thread really got is kept for
    // portaudio_callback_scheduling. Asking the desktop's RealtimeKit service instead
    // would need a D-Bus library in this layer, which it does not link.
    if (Pa_GetHostApiInfo(Pa_GetDeviceInfo(index_)->hostApi)->type == paALSA) PaAlsa_EnableRealtimeScheduling(stream->pa, 1);
    ++host->open_streams;
    return std::unique_ptr<Stream>(std::move(stream));
}

Result<Unit> PaStream_::start() {
    {
        std::lock_guard lock(host_.mutex);
        state_->last_callback_ns.store(steady_ns());
        PaError e = Pa_StartStream(pa);
        if (e != paNoError) return fail(pa_text(e));
    }
    watchdog_ = std::thread([this] { watch(); });
    return ok();
}

void PaStream_::watch() {
    constexpr std::int64_t kSilentLimitNs = 2'000'000'000;
    std::unique_lock lock(watch_mutex_);
    while (!watch_wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return watch_quit_; })) {
        if (steady_ns() - state_->last_callback_ns.load() > kSilentLimitNs) {
            state_->lost();
            return;
        }
    }
}

PaStream_::~PaStream_() {
    state_->closing.store(true);
    if (!pa) return;  // never opened
    if (watchdog_.joinable()) {
        {
            std::lock_guard lock(watch_mutex_);
            watch_quit_ = true;
        }
        watch_wake_.notify_all();
        watchdog_.join();
    }
    // Stopping can hang for good when the sound server has gone away, so it runs on a
    // thread of its own that keeps the callback state alive; the engine waits at most two
    // seconds for it and then goes on without the stream.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([host = &host_, stream = pa, state = state_, done] {
        Pa_AbortStream(stream);
        {
            std::lock_guard lock(host->mutex);
            Pa_CloseStream(stream);
            --host->open_streams;
        }
        done->set_value();
    }).detach();
    finished.wait_for(std::chrono::seconds(2));
}

}  // namespace

std::optional<CallbackScheduling> portaudio_callback_scheduling() {
    int policy = g_policy.load(std::memory_order_acquire);
    if (policy < 0) return std::nullopt;
    return CallbackScheduling{policy, g_priority.load(std::memory_order_relaxed)};
}

std::shared_ptr<Host> portaudio_host() {
    static std::shared_ptr<PaHost> host = std::make_shared<PaHost>();
    return host;
}

}  // namespace lyrafold
