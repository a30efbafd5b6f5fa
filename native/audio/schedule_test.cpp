// Scheduled listen runs: the song is heard from its instant on, and a run that is disturbed
// comes back on schedule without a click. The output stream plays on the simulated host,
// whose device clock is the truth each heard frame is checked against.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/events.h"
#include "audio/schedule.h"
#include "audio/sim.host.h"
#include "audio/stream.h"

namespace lyrafold {
namespace {

constexpr double kRate = 48'000;
constexpr float kPeak = 0.5f;
constexpr std::size_t kBuffer = 512;

// Left: a ramp whose value names its song frame. Right: a 440 Hz tone, whose
// sample-to-sample steps show any click.
std::shared_ptr<const Channels> song(std::size_t frames) {
    Channels c(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        c[0][i] = static_cast<float>(i + 1) / 1e6f;
        c[1][i] = kPeak * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
    }
    return std::make_shared<const Channels>(std::move(c));
}
double song_frame(float left) { return static_cast<double>(left) * 1e6 - 1; }

struct Heard {
    std::vector<float> samples;  // interleaved stereo, from device frame 0 on
    double t0 = 0;               // instant device frame 0 was heard
    double rate = kRate;         // the device's true frame rate
    double start_at = 0;
    std::shared_ptr<const Channels> song;
};

// Plays a scheduled run `lead` seconds ahead (negative: already running) for
// `song_seconds` of song after the instant.
Heard play(const SimDeviceSpec& device, double lead, double song_seconds) {
    SimHostSpec spec;
    spec.devices = {device};
    spec.default_output = 0;
    spec.speed = 16;
    auto host = SimHost::create(spec);
    auto devices = host->devices(Direction::output);
    Heard h;
    h.song = song(static_cast<std::size_t>((song_seconds + std::max(0.0, -lead) + 1) * kRate));
    h.start_at = to_seconds(host->now()) + lead;
    auto channel = std::make_shared<EventChannel>();
    auto stream = output_stream(*(*devices)[0], device.config, h.song, instant_from_seconds(h.start_at), channel);
    EXPECT_TRUE(stream.ok());
    EXPECT_TRUE((*stream)->start().ok());
    const auto need = static_cast<std::size_t>((std::max(lead, 0.0) + song_seconds) * kRate) * 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (host->played(0).size() < need && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stream->reset();
    h.samples = host->played(0);
    h.t0 = to_seconds(*host->first_played(0));
    h.rate = kRate * (1 + device.ppm * 1e-6);
    return h;
}

SimDeviceSpec headphones() {
    SimDeviceSpec d;
    d.name = "Kopfhörer";
    d.output = true;
    d.buffer_frames = {kBuffer};
    return d;
}

struct Case {
    const char* what;
    double lead;                               // seconds from the stream's start to the instant
    void (*disturb)(SimDeviceSpec&);           // what the device or machine does
    double start_bound;                        // frames; 0: the start itself is not checked
    std::optional<std::size_t> disturbed_at = {};  // buffer after which 1 s may pass off schedule
    std::size_t own_from = 0, own_frames = 0;  // device frames played without the callback
};

TEST(ScheduledListen, StartsOnTimeAndComesBackOnSchedule) {
    const double band = kRate * 0.0005 + 1;  // errors below half a millisecond are left alone
    const Case cases[] = {
        {"on time", 0.5, [](SimDeviceSpec&) {}, 1, {}},
        {"a buffer dropped in the lead-in", 0.5, [](SimDeviceSpec& d) { d.drop_buffer = 10; }, 1, {}, 10 * kBuffer,
         kBuffer},
        {"clock 100 ppm fast", 2.0, [](SimDeviceSpec& d) { d.ppm = 100; }, 1, {}},
        {"clock 100 ppm slow", 2.0, [](SimDeviceSpec& d) { d.ppm = -100; }, 1, {}},
        // The error is the mean over 32 buffers of instants that are off by up to ± 4.8
        // frames (σ 2.8): the mean is off by about half a frame, rarely more than 1.5.
        {"instants jitter by 0.1 ms", 0.5, [](SimDeviceSpec& d) { d.jitter = 1e-4; }, 2, {}},
        {"first callback 20 ms late", 0.5, [](SimDeviceSpec& d) { d.preempt_at = 0, d.preempt = 0.02; }, 1, {}},
        {"first callback 20 ms late, song already running", -1.0,
         [](SimDeviceSpec& d) { d.preempt_at = 0, d.preempt = 0.02; }, 0, 0},
        {"a callback 20 ms late after the start", 0.5, [](SimDeviceSpec& d) { d.preempt_at = 60, d.preempt = 0.02; },
         1, {}},
        {"a buffer dropped after the start", 0.5, [](SimDeviceSpec& d) { d.drop_buffer = 60; }, 1, 60, 60 * kBuffer,
         kBuffer},
        {"a 30 ms stall after the start", 0.5, [](SimDeviceSpec& d) { d.stall_at = 60, d.stall = 0.03; }, 1, 60,
         60 * kBuffer, 1440},
        {"a 3 ms stall after the start (slipped back)", 0.5, [](SimDeviceSpec& d) { d.stall_at = 60, d.stall = 0.003; },
         1, 60, 60 * kBuffer, 144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimDeviceSpec device = headphones();
        c.disturb(device);
        Heard h = play(device, c.lead, 2.5);
        const std::size_t frames = h.samples.size() / 2;
        auto own = [&](std::size_t f) { return f >= c.own_from && f < c.own_from + c.own_frames; };
        auto heard_at = [&](std::size_t f) { return h.t0 + static_cast<double>(f) / h.rate; };
        // Song frames this device frame is off its schedule (> 0: ahead).
        auto error = [&](std::size_t f) {
            return song_frame(h.samples[2 * f]) - (heard_at(f) - h.start_at) * kRate;
        };

        std::size_t first = 0;
        while (first < frames && (h.samples[2 * first] == 0.0f || own(first))) ++first;
        ASSERT_LT(first, frames);
        if (c.start_bound > 0) {
            EXPECT_LT(song_frame(h.samples[2 * first]), 1.0) << "the song does not begin with its first frame";
            EXPECT_LE(std::fabs(error(first)), c.start_bound);
        }

        const double calm_from = c.disturbed_at ? heard_at(*c.disturbed_at * kBuffer) : 1e300;
        double worst = 0;
        std::size_t worst_at = 0;
        for (std::size_t f = first; f < frames; ++f) {
            if (own(f)) continue;
            double t = heard_at(f);
            if (t >= calm_from && t < calm_from + 1.0) continue;
            if (std::fabs(error(f)) > worst) worst = std::fabs(error(f)), worst_at = f;
        }
        EXPECT_LE(worst, band) << "at " << heard_at(worst_at) - h.start_at << " s into the song";

        double source_step = 0;
        for (std::size_t i = 1; i < (*h.song)[1].size(); ++i)
            source_step = std::max(source_step, std::fabs(double((*h.song)[1][i]) - (*h.song)[1][i - 1]));
        // A dropped frame doubles one step; a crossfade adds at most 2 × peak per length.
        const double click_bound = 2 * source_step + 2.0 * kPeak / Schedule({}, 48'000).crossfade_frames() + 1e-6;
        double step = 0;
        for (std::size_t f = first; f + 1 < frames; ++f)
            if (!own(f) && !own(f + 1)) step = std::max(step, std::fabs(double(h.samples[2 * f + 3]) - h.samples[2 * f + 1]));
        EXPECT_LE(step, click_bound);
    }
}

// The schedule alone: the device pauses once while the song plays (its buffers are heard
// later from then on), and small errors are slipped away one frame at a time.
TEST(Schedule, SlipsSingleFramesAtMostOneIn200) {
    struct Slip {
        const char* what;
        double pause;    // seconds the device is late from buffer 10 on
        bool underflow;  // buffer 10 reports it
    };
    const Slip cases[] = {
        {"device 3 ms late: frames are dropped", 0.003, false},
        {"device 3 ms early: frames are repeated", -0.003, false},
        // 1 ms is within what the filter takes for jitter; the flag makes it count at once.
        {"device 1 ms late with an underflow", 0.001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double start_at = 99.0;  // the song has been playing for a second
        Schedule schedule(instant_from_seconds(start_at), 48'000);
        std::int64_t previous = 0, last_slip = -1'000, slips = 0, frame = 0;
        for (std::size_t i = 0; i < 300; ++i) {
            const double heard = 100 + static_cast<double>(i * kBuffer) / kRate + (i >= 10 ? c.pause : 0.0);
            BufferInfo info{instant_from_seconds(heard), instant_from_seconds(heard - 0.01),
                            instant_from_seconds(heard - 0.01), i == 10 && c.underflow};
            schedule.begin(info, kBuffer);
            const double zero_off = (to_seconds(schedule.song_zero()) - start_at) * kRate;
            if (i == 9) {
                EXPECT_NEAR(zero_off, 0, 1);
            }
            if (i == 10) {
                EXPECT_NEAR(zero_off, c.pause * kRate, 1) << "the measured pause is published";
            }
            for (std::size_t f = 0; f < kBuffer; ++f, ++frame) {
                const Schedule::Frame now = schedule.next();
                ASSERT_EQ(now.weight, 1.0f) << "no crossfade for small errors";
                if (frame > 0 && now.at - previous != 1) {
                    ASSERT_EQ(now.at - previous, c.pause > 0 ? 2 : 0) << "at frame " << frame;
                    EXPECT_GE(frame - last_slip, Schedule::kSlipEvery);
                    last_slip = frame;
                    ++slips;
                }
                previous = now.at;
            }
        }
        EXPECT_NEAR(static_cast<double>(slips), std::fabs(c.pause) * kRate, 1);
        EXPECT_NEAR(to_seconds(schedule.song_zero()), start_at, 1 / kRate);
    }
}

}  // namespace
}  // namespace lyrafold
