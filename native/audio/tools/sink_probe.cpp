// lyrafold-sink-probe: listens on capture devices (in tests, the monitors of PipeWire null
// sinks) and reports on the wall clock when sound arrived there, so end-to-end tests can
// measure when an app's output reached its sink.
//
//   lyrafold-sink-probe --device NAME [--device NAME …] [--seconds 30] [--threshold 0.05]
//
// Prints {"ready":true} once every device is capturing, then, after --seconds or once the
// standard input closes, one line per device: {"device":…,"onsetsMs":[…],"frames":…,"peak":…,
// "overflow":…} (frames captured, loudest sample, whether frames were lost) with the epoch
// milliseconds (fractional) of every onset: a sample above the threshold after at least 50 ms
// below it. A frame's time is the capture's start plus its number; the start comes from
// PortAudio's ADC timestamps, mapped to the wall clock with the smallest difference seen between
// the wall clock and the stream clock in a callback.
#include <portaudio.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr double kRate = 48'000;
constexpr int kQuietFrames = 2'400;  // 50 ms

double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One capture device: onsets in stream time, and the smallest wall−stream difference.
// The callback locks a mutex only to append an onset, rare and short: this is a test tool.
struct Probe {
    std::string name;
    float threshold = 0.05f;
    std::int64_t quiet = kQuietFrames;
    std::mutex mutex;
    std::vector<std::int64_t> onsets;  // frame numbers of the capture
    double wall_minus_stream = std::numeric_limits<double>::infinity();
    std::atomic<bool> running{false};
    std::int64_t frames_seen = 0;
    std::vector<double> anchors;  // stream start implied by each buffer: ADC time − frames before it
    bool overflow = false;        // frames were lost: the frame count no longer tells time
    float peak = 0;

    static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                         PaStreamCallbackFlags flags, void* user) {
        auto* p = static_cast<Probe*>(user);
        double wall = wall_seconds();
        const auto* x = static_cast<const float*>(input);
        std::lock_guard lock(p->mutex);
        // The stream clock is read just before the callback: the smallest difference is the
        // closest to the true offset.
        p->wall_minus_stream = std::min(p->wall_minus_stream, wall - time->currentTime);
        p->running = true;
        if (flags & paInputOverflow) p->overflow = true;
        p->anchors.push_back(time->inputBufferAdcTime - p->frames_seen / kRate);
        p->frames_seen += static_cast<std::int64_t>(frames);
        for (unsigned long i = 0; i < frames; ++i) {
            float v = std::max(std::fabs(x[2 * i]), std::fabs(x[2 * i + 1]));
            p->peak = std::max(p->peak, v);
            if (v >= p->threshold) {
                if (p->quiet >= kQuietFrames) p->onsets.push_back(p->frames_seen - static_cast<std::int64_t>(frames) + i);
                p->quiet = 0;
            } else {
                ++p->quiet;
            }
        }
        return paContinue;
    }
};

int fail(const std::string& message) {
    std::fprintf(stderr, "lyrafold-sink-probe: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    double seconds = 30;
    float threshold = 0.05f;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return fail("missing value after " + a);
        if (a == "--device") names.push_back(argv[++i]);
        else if (a == "--seconds") seconds = std::stod(argv[++i]);
        else if (a == "--threshold") threshold = std::stof(argv[++i]);
        else return fail("unknown argument " + a);
    }
    if (names.empty()) return fail("no --device given");

    if (Pa_Initialize() != paNoError) return fail("PortAudio does not start");
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<PaStream*> streams;
    for (const auto& name : names) {
        int found = -1;
        for (int d = 0; d < Pa_GetDeviceCount(); ++d) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
            if (info && info->maxInputChannels >= 2 && name == info->name) found = d;
        }
        if (found < 0) return fail("no capture device named " + name);
        auto probe = std::make_unique<Probe>();
        probe->name = name;
        probe->threshold = threshold;
        PaStreamParameters in{found, 2, paFloat32, Pa_GetDeviceInfo(found)->defaultHighInputLatency, nullptr};
        PaStream* stream = nullptr;
        if (Pa_OpenStream(&stream, &in, nullptr, kRate, paFramesPerBufferUnspecified, paNoFlag, &Probe::on_buffer, probe.get()) != paNoError ||
            Pa_StartStream(stream) != paNoError)
            return fail("cannot capture from " + name);
        streams.push_back(stream);
        probes.push_back(std::move(probe));
    }
    for (int waited = 0; waited < 500; ++waited) {
        bool all = true;
        for (auto& p : probes) all = all && p->running.load();
        if (all) break;
        Pa_Sleep(10);
    }
    Pa_Sleep(300);  // the first buffers come in a burst; listen from a steady stream on
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);

    // Until the time is up or the caller closes our standard input.
    double until = wall_seconds() + seconds;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    while (wall_seconds() < until) {
        if (poll(&fd, 1, 20) > 0) {
            char buf[256];
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
        }
    }
    for (PaStream* s : streams) {
        Pa_StopStream(s);
        Pa_CloseStream(s);
    }
    for (auto& p : probes) {
        std::lock_guard lock(p->mutex);
        // The capture is continuous, so a frame's time is the stream's start plus its number.
        // The start follows from each buffer's ADC time; the first buffers' times are off by a
        // buffer or two while the stream settles, so the later half decides (its median).
        std::vector<double> later(p->anchors.begin() + static_cast<long>(p->anchors.size() / 2), p->anchors.end());
        std::nth_element(later.begin(), later.begin() + static_cast<long>(later.size() / 2), later.end());
        const double start = later.empty() ? 0 : later[later.size() / 2];
        nlohmann::json onsets = nlohmann::json::array();
        for (std::int64_t n : p->onsets) onsets.push_back(std::round((start + n / kRate + p->wall_minus_stream) * 1e6) / 1e3);
        std::printf("%s\n", nlohmann::json{{"device", p->name}, {"onsetsMs", onsets}, {"frames", p->frames_seen}, {"peak", p->peak}, {"overflow", p->overflow}}
                                 .dump()
                                 .c_str());
    }
    std::fflush(stdout);
    Pa_Terminate();
    return 0;
}
