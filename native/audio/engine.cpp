/*
 * Runs one pass of playback, recording, metering or calibration against a host. It builds the
 * playback, opens the output and, in microphone modes, the input, then polls the event channel
 * that the stream callbacks fill, stamping each buffer's frame position against one clock origin.
 * Once playback has passed its length and, with the microphone, the capture reaches the moment the
 * playback end was heard, the streams are released. The capture is then resampled to the engine
 * rate, aligned to the playback timeline by the stamps, and turned into a calibration or takes.
 * engine_main wraps run and publishes its outcome in the guarded status.
 */
#include "audio/engine.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/audio_clock.h"
#include "audio/calibrate.h"
#include "audio/events.h"
#include "audio/pitch_feed.h"
#include "audio/playback.h"
#include "audio/stream.h"

namespace lyrafold {

namespace {

constexpr const char* kOverrun = "Audio konnte nicht rechtzeitig verarbeitet werden. Bitte erneut aufnehmen.";
constexpr const char* kLost = "Audio-Gerät wurde getrennt. Bitte Gerät prüfen und erneut aufnehmen.";
constexpr const char* kTooLong = "Aufnahme zu lang.";
constexpr const char* kInterrupted = "Audio-Gerät hat die Wiedergabe unterbrochen.";
// Caps the capture at in_rate × 380 samples; run fails with kTooLong beyond it.
constexpr double kCaptureSeconds = 380;

bool uses_mic(Mode m) { return m == Mode::record || m == Mode::meter || m == Mode::calibrate; }

// Buffering asked of the devices, in seconds. Runs without the microphone play from a deep
// ring, so a callback thread held up for 30 ms does not empty it (a scheduled run keeps its
// instant whatever the depth). With the microphone, input and output hold a 50 ms stall;
// the takes stay aligned by the device timestamps and calibration absorbs the latency.
double buffering(Mode m) { return uses_mic(m) ? 0.1 : 0.15; }

const char* phase_text(Mode m) {
    switch (m) {
        case Mode::record:
        case Mode::meter: return "Aufnahme";
        case Mode::calibrate: return "Kalibrierung";
        default: return "Wiedergabe";
    }
}

// Waits up to 100 ms for the next event. The callbacks never signal (they only touch the
// lock-free queue), so the engine polls in short sleeps.
bool next_event(EventChannel& channel, Event& out) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once; each empty poll sleeps 1 ms, and a false return lets the caller
    // re-check stop and its own deadline.
    const auto until = clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        if (channel.queue.try_pop(out)) return true;
        if (clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Side {
    DevicePtr device;
    StreamConfig config;
};

// choose_device picks among the host's listed devices given the request and the host's default;
// the side carries that device's default configuration, which run adjusts before opening.
Result<Side> open_side(Host& host, Direction dir, const std::optional<std::string>& requested) {
    auto candidates = host.devices(dir);
    if (!candidates) return Error{candidates.error()};
    auto device = choose_device(*candidates, requested, host.default_device(dir));
    if (!device) return Error{device.error()};
    auto config = (*device)->default_config(dir);
    if (!config) return Error{config.error()};
    return Side{*device, *config};
}

// The capture and the stamps of both streams, as the event loop collects them.
struct Collected {
    // The instant of the first buffer from either stream; every stamp time is measured from it, so
    // both stamp lists share one clock.
    bool have_origin = false;
    DeviceInstant origin;
    Stamps out_stamps;
    Stamps in_stamps;
    std::vector<float> captured;
    // Position of the latest output buffer, in output-rate frames; it tells how far playback has
    // got.
    std::int64_t last_position = 0;
};

}  // namespace

Result<RunOutcome> run(Host& host, const RunInputs& in, const std::atomic<bool>& stop, Guarded<Status>& status) {
    const Request& q = in.request;
    const double d = run_seconds(q, in.mode);
    const std::size_t n = run_frames(q, in.mode);
    const bool mic = uses_mic(in.mode);
    const char* phase = phase_text(in.mode);

    auto built = build_playback(q, in.mode, in.source, in.guide);
    if (!built) return Error{built.error()};
    // Checked after the possibly long build so a cancelled run opens no device.
    if (stop.load()) return RunOutcome{};

    auto out_side = open_side(host, Direction::output, q.output);
    if (!out_side) return Error{out_side.error()};
    out_side->config.latency = buffering(in.mode);
    const std::uint32_t out_rate = out_side->config.rate;
    std::shared_ptr<const Channels> playback;
    if (out_rate == kEngineRate) {
        playback = std::make_shared<const Channels>(std::move(built).value());
    } else {
        auto converted = resample(*built, kEngineRate, out_rate);
        if (!converted) return Error{converted.error()};
        // Swapping with an empty Channels frees the engine-rate copy before the streams run, so
        // only the converted playback stays in memory.
        Channels().swap(*built);
        playback = std::make_shared<const Channels>(std::move(converted).value());
    }
    auto channel = std::make_shared<EventChannel>();
    auto out_stream = output_stream(*out_side->device, out_side->config, playback, in.start_at, channel);
    if (!out_stream) return Error{out_stream.error()};

    std::uint32_t in_rate = kEngineRate;
    std::unique_ptr<Stream> in_stream;
    if (mic) {
        auto in_side = open_side(host, Direction::input, q.input);
        if (!in_side) return Error{in_side.error()};
        in_rate = in_side->config.rate;
        in_side->config.latency = buffering(in.mode);
        auto s = input_stream(*in_side->device, in_side->config, channel);
        if (!s) return Error{s.error()};
        in_stream = std::move(s).value();
        // The input starts before the output; align rejects a capture whose first stamp comes more
        // than 1 s after playback frame 0.
        if (auto started = in_stream->start(); !started) return Error{started.error()};
    }
    if (auto started = (*out_stream)->start(); !started) return Error{started.error()};

    std::optional<PitchFeed> pitch_feed;
    if (in.mode == Mode::record) pitch_feed.emplace(in_rate, status);

    Collected c;
    const std::size_t capture_limit = static_cast<std::size_t>(in_rate * kCaptureSeconds);
    // Reserves d + 2 seconds, capped by the limit: 60 s at 48 kHz reserves 62 × 48000 = 2,976,000
    // floats.
    if (mic) c.captured.reserve(std::min<std::size_t>(capture_limit, static_cast<std::size_t>((d + 2) * in_rate)));

    // The event loop: follows the buffers until playback is over and, when recording, the
    // microphone has delivered up to the moment the end of the playback was heard.
    auto loop = [&]() -> Result<Unit> {
        const DeviceInstant started = host.now();
        // With a scheduled start, lead is the time still to wait for it; the deadline grants 10 s
        // of slack beyond lead and length, after which the loop ends and the length check after it
        // reports an interruption.
        double lead = in.start_at ? std::max(0.0, seconds(*in.start_at, started)) : 0.0;
        const double deadline = d + lead + 10.0;
        Event e;
        for (;;) {
            if (stop.load()) return ok();
            if (seconds(host.now(), started) >= deadline) return ok();
            if (channel->overrun.load()) return fail(kOverrun);
            if (next_event(*channel, e)) {
                if (std::holds_alternative<DeviceLost>(e)) return fail(kLost);
                if (auto* ob = std::get_if<OutputBuffer>(&e)) {
                    if (!c.have_origin) c.origin = ob->instant, c.have_origin = true;
                    // Output stamp: the buffer's position in output frames and its time since the
                    // origin.
                    c.out_stamps.push_back({static_cast<double>(ob->position), seconds(ob->instant, c.origin)});
                    c.last_position = ob->position;
                    if (auto s = status.lock()) {
                        (*s)->phase = phase;
                        (*s)->positionMs = static_cast<double>(ob->position) / out_rate * 1000.0 + q.startMs;
                        if (ob->song_zero) (*s)->songZeroAt = ob->song_zero;
                    }
                } else if (auto* ib = std::get_if<InputBuffer>(&e)) {
                    if (!c.have_origin) c.origin = ib->instant, c.have_origin = true;
                    // The frame of an input stamp is the count of samples captured before this
                    // buffer, taken before they are appended.
                    c.in_stamps.push_back({static_cast<double>(c.captured.size()), seconds(ib->instant, c.origin)});
                    float peak = 0;
                    for (float v : ib->samples)
                        if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
                    if (auto s = status.lock()) (*s)->peak = peak;
                    // Checked before the pitch feed and the append, so nothing past the limit is
                    // stored.
                    if (c.captured.size() + ib->samples.size() > capture_limit) return fail(kTooLong);
                    // Until the first output buffer nothing has been heard: no song position yet.
                    if (pitch_feed && !c.out_stamps.empty())
                        pitch_feed->push(ib->samples, song_ms_at(c.out_stamps.back(), out_rate, c.in_stamps.back().time, q));
                    c.captured.insert(c.captured.end(), ib->samples.begin(), ib->samples.end());
                    // The samples are copied into captured first, so the buffer can go back to the
                    // channel.
                    channel->recycle(ib->samples);
                }
            }
            double played = static_cast<double>(c.last_position) / out_rate;
            // The loop ends only once more than 0.25 s beyond the length has been played.
            if (!(played > d + 0.25)) continue;
            if (!mic) return ok();
            if (c.in_stamps.empty()) continue;
            const Stamp& last = c.in_stamps.back();
            // Extrapolates the end of the capture from the last input stamp: frame 96000 at 2.0 s
            // with 100800 samples at 48 kHz gives 2.1 s.
            double capture_end = (static_cast<double>(c.captured.size()) - last.frame) / in_rate + last.time;
            // The time at which the output played its last frame of the run, interpolated over the
            // output stamps.
            auto playback_end = interpolate(c.out_stamps, StampKey::frame, d * out_rate);
            if (!playback_end) return Error{playback_end.error()};
            if (capture_end >= *playback_end) return ok();
        }
    };
    auto looped = loop();
    // Released in this order on every path, even when the loop failed: the feed, then the streams,
    // whose destructors end all callbacks, then the playback they read.
    pitch_feed.reset();
    in_stream.reset();
    out_stream->reset();
    playback.reset();
    if (!looped) return Error{looped.error()};

    // A stopped run ends without error and without results.
    if (stop.load()) return RunOutcome{};
    if (static_cast<double>(c.last_position) / out_rate < d) return fail(kInterrupted);
    // Playback-only and meter runs have nothing to align.
    if (!mic || in.mode == Mode::meter) return RunOutcome{};

    std::vector<float> aligned;
    {
        // The capture moves into a scope, so the engine-rate copy is freed once aligned holds the
        // result.
        Channels mic48{std::move(c.captured)};
        if (in_rate != kEngineRate) {
            auto converted = resample(mic48, in_rate, kEngineRate);
            if (!converted) return Error{converted.error()};
            mic48 = std::move(converted).value();
        }
        // align takes the first channel of the resampled capture and returns n samples, one per
        // engine-rate playback frame.
        auto a = align(mic48[0], in_rate, c.in_stamps, out_rate, c.out_stamps, n);
        if (!a) return Error{a.error()};
        aligned = std::move(a).value();
    }
    if (in.mode == Mode::calibrate) {
        auto calibration = calibrate_clicks(aligned);
        if (!calibration) return Error{calibration.error()};
        return RunOutcome{{}, calibration->latencyMs, calibration->lagsMs};
    }
    auto takes = cut_takes(q, aligned, in.root);
    if (!takes) return Error{takes.error()};
    return RunOutcome{std::move(takes).value(), std::nullopt};
}

void engine_main(std::shared_ptr<Host> host, RunInputs inputs, std::shared_ptr<Guarded<Status>> status,
                 std::shared_ptr<std::atomic<bool>> stop) {
    // Replaced on every path, either by run's result or by the exception's text.
    Result<RunOutcome> outcome = fail("");
    try {
        outcome = run(*host, inputs, *stop, *status);
    } catch (const std::exception& e) {
        // Running out of memory must end the run, not the program.
        outcome = fail(e.what());
    }
    auto s = status->lock();
    // Without the status lock nothing can be published.
    if (!s) return;
    (*s)->running = false;
    if (!outcome) {
        (*s)->error = outcome.error();
        (*s)->phase = "Fehler";
        return;
    }
    (*s)->takes = std::move(outcome->takes);
    (*s)->latencyMs = outcome->latencyMs;
    (*s)->clickLagsMs = outcome->clickLagsMs;
    (*s)->phase = stop->load() ? "Abgebrochen" : "Fertig";
}

}  // namespace lyrafold
