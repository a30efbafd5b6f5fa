// 20 record runs in a row on real audio, as a user makes them: one calibration, then 20 takes
// against the same instrumental, through a private PipeWire server's null sink and its monitor
// (testing/pipewire.h). For each run: refused (with the engine's text), or the accepted take's
// offset from the instrumental after calibration, measured as the real-audio test
// RecordedTakeMatchesTheInstrumental measures it. Anchors: the calibrated latency and the
// devices' round trip, measured on the same devices before the calibration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/calibrate.h"
#include "audio/stream.h"
#include "media/decode.h"
#include "media/take.h"
#include "shell/commands.h"
#include "shell/engine.harness.h"
#include "testing/fixtures.h"
#include "testing/pipewire.h"

using namespace lyrafold;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRecords = 20;
constexpr int kCalibrationAttempts = 8;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

// One device buffer as its callback saw it.
struct BufferLog {
    std::int64_t first = 0;  // stream frame of the buffer's first frame
    double now = 0;          // the monotonic clock as the callback started, s
    double instant = 0;      // playback (output) or capture (input) instant of that frame, s
};

// The devices' round trip: from the output callback that wrote a click to the input callback
// that delivered it back from the monitor, for each of five clicks. Beside it what the
// devices report per buffer, which the engine's timestamps take out: playback instant less
// callback (output) and callback less capture instant (input), medians over the buffers.
struct RoundTrip {
    std::vector<double> ms;
    double output_ms = 0, input_ms = 0;
};

Result<RoundTrip> measure_round_trip() {
    auto host = audio_host();
    struct Side {
        DevicePtr device;
        StreamConfig config;
    };
    auto open = [&](Direction d, const char* name) -> Result<Side> {
        auto list = host->devices(d);
        if (!list) return Error{list.error()};
        auto device = choose_device(*list, std::string(name), nullptr);
        if (!device) return Error{device.error()};
        auto config = (*device)->default_config(d);
        if (!config) return Error{config.error()};
        config->latency = 0.1;  // the buffering the engine asks for in runs with the microphone
        return Side{*device, *config};
    };
    auto out = open(Direction::output, testing::kSinkDevice);
    if (!out) return Error{out.error()};
    auto in = open(Direction::input, testing::kMonitorDevice);
    if (!in) return Error{in.error()};
    const StreamConfig oc = out->config, ic = in->config;

    constexpr int kClicks = 5;
    std::vector<std::int64_t> click_at;
    for (int k = 0; k < kClicks; ++k) click_at.push_back(std::int64_t(oc.rate * (0.5 + 0.6 * k)));
    const double seconds = 0.5 + 0.6 * kClicks + 0.4;

    // Everything the callbacks touch is allocated before the streams start; it is read only
    // after the streams are released (no callback runs after that).
    std::vector<BufferLog> out_log(8'192), in_log(8'192);
    std::size_t out_n = 0, in_n = 0;
    std::int64_t out_pos = 0;
    std::vector<float> captured(std::size_t(ic.rate * (seconds + 1)));
    std::size_t captured_n = 0;
    std::atomic<bool> lost{false};

    auto write = [&](void* data, std::size_t samples, const BufferInfo& info) {
        const std::size_t frames = samples / oc.channels;
        if (out_n < out_log.size()) out_log[out_n++] = {out_pos, to_seconds(info.now), to_seconds(info.instant)};
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int64_t f = out_pos + std::int64_t(i);
            float v = 0;
            for (std::int64_t p : click_at)
                if (f >= p && f < p + std::int64_t(kClickLength)) v = click()[std::size_t(f - p)];
            for (std::size_t c = 0; c < oc.channels; ++c) {
                if (oc.format == SampleFormat::f32) static_cast<float*>(data)[i * oc.channels + c] = v;
                else static_cast<std::int16_t*>(data)[i * oc.channels + c] = float_to_i16(v);
            }
        }
        out_pos += std::int64_t(frames);
    };
    auto read = [&](void* data, std::size_t samples, const BufferInfo& info) {
        const std::size_t frames = samples / ic.channels;
        if (in_n < in_log.size()) in_log[in_n++] = {std::int64_t(captured_n), to_seconds(info.now), to_seconds(info.instant)};
        for (std::size_t i = 0; i < frames && captured_n < captured.size(); ++i) {
            float sum = 0;
            for (std::size_t c = 0; c < ic.channels; ++c)
                sum += ic.format == SampleFormat::f32 ? static_cast<const float*>(data)[i * ic.channels + c]
                                                      : sample_to_float(static_cast<const std::int16_t*>(data)[i * ic.channels + c]);
            captured[captured_n++] = sum / float(ic.channels);
        }
    };
    if (oc.format != SampleFormat::f32 && oc.format != SampleFormat::i16) return fail("unexpected output sample format");
    if (ic.format != SampleFormat::f32 && ic.format != SampleFormat::i16) return fail("unexpected input sample format");
    {
        auto on_lost = [&] { lost.store(true); };
        auto in_stream = in->device->build_stream(Direction::input, ic, read, on_lost);
        if (!in_stream) return Error{in_stream.error()};
        auto out_stream = out->device->build_stream(Direction::output, oc, write, on_lost);
        if (!out_stream) return Error{out_stream.error()};
        if (auto s = (*in_stream)->start(); !s) return Error{s.error()};
        if (auto s = (*out_stream)->start(); !s) return Error{s.error()};
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        out_stream->reset();
        in_stream->reset();
    }
    if (lost.load()) return fail("a device stopped during the round trip");

    // The clicks in the capture: the five largest correlations with the click, each at least
    // 0.3 s from the others.
    std::vector<double> magnitude(captured_n > kClickLength ? captured_n - kClickLength : 0);
    for (std::size_t d = 0; d < magnitude.size(); ++d) {
        double r = 0;
        for (std::size_t j = 0; j < kClickLength; ++j) r += captured[d + j] * click()[j];
        magnitude[d] = std::fabs(r);
    }
    std::vector<std::size_t> heard;
    const auto apart = std::size_t(0.3 * ic.rate);
    for (int k = 0; k < kClicks && !magnitude.empty(); ++k) {
        const auto at = std::size_t(std::max_element(magnitude.begin(), magnitude.end()) - magnitude.begin());
        if (magnitude[at] < 0.05) break;
        heard.push_back(at);
        std::fill(magnitude.begin() + long(at > apart ? at - apart : 0),
                  magnitude.begin() + long(std::min(magnitude.size(), at + apart)), 0.0);
    }
    if (heard.size() != std::size_t(kClicks)) return fail(std::to_string(heard.size()) + " of 5 clicks heard back");
    std::sort(heard.begin(), heard.end());
    // The buffer whose frames include `frame`.
    auto buffer_of = [](const std::vector<BufferLog>& log, std::size_t n, std::int64_t frame) {
        std::size_t b = 0;
        while (b + 1 < n && log[b + 1].first <= frame) ++b;
        return log[b];
    };
    RoundTrip rt;
    for (int k = 0; k < kClicks; ++k)
        rt.ms.push_back((buffer_of(in_log, in_n, std::int64_t(heard[std::size_t(k)])).now -
                         buffer_of(out_log, out_n, click_at[std::size_t(k)]).now) * 1000);
    std::vector<double> o, i;
    for (std::size_t b = 0; b < out_n; ++b) o.push_back((out_log[b].instant - out_log[b].now) * 1000);
    for (std::size_t b = 0; b < in_n; ++b) i.push_back((in_log[b].now - in_log[b].instant) * 1000);
    rt.output_ms = median(o);
    rt.input_ms = median(i);
    return rt;
}

// The engine through its commands, as the page drives it.
struct Runs : harness::SinkEngine {
    Runs() : SinkEngine("lyra-record-bench") {}

    // One run to its end; the refusal text when there is one, else empty.
    std::pair<Json, std::string> run(const Json& req) {
        Reply r = call_command(ctx, "audio_start", Json{{"request", req}});
        if (!r.ok) return {Json(), r.value.is_string() ? r.value.get<std::string>() : r.value.dump()};
        Json s = wait_idle();
        if (s["running"] == true) {
            (void)call_command(ctx, "audio_stop", Json::object());
            wait_idle();
            return {s, "still running after 60 s"};
        }
        const std::string error = s["error"].get<std::string>();
        if (!error.empty()) return {s, error};
        if (s["phase"] != "Fertig") return {s, "ended in phase " + s["phase"].dump()};
        return {s, ""};
    }
};

}  // namespace

int main() {
    std::printf("20 record runs in a row on a private PipeWire server's null sink (48 kHz)\n\n");
    testing::PipeWireServer server;
    if (auto started = server.start(); !started) {
        std::fprintf(stderr, "the sound server did not start: %s\n", started.error().c_str());
        return 2;
    }
    auto rt = measure_round_trip();
    if (!rt) {
        std::fprintf(stderr, "device round trip: %s\n", rt.error().c_str());
        return 2;
    }

    Runs runs;
    double latency = 0;
    int calibrations = 0;
    for (;;) {
        ++calibrations;
        auto [s, refused] = runs.run(runs.request("calibrate", 0, 1'000));
        if (refused.empty() && s["latencyMs"].is_number()) {
            latency = s["latencyMs"].get<double>();
            break;
        }
        std::printf("calibration %d refused: %s\n", calibrations, refused.c_str());
        if (calibrations == kCalibrationAttempts) {
            std::fprintf(stderr, "no calibration in %d attempts\n", kCalibrationAttempts);
            return 2;
        }
    }

    // The instrumental and the request of RecordedTakeMatchesTheInstrumental: 4 s of smoothed
    // noise, the run from 0.5 to 3 s, one line from 1 to 2 s.
    const std::vector<float> noise = testing::smoothed_noise(48'000 * 4, 5);
    Json req = runs.request("record", 500, 3'000);
    req["source"] = testing::prepare_file(runs.state.prepared, runs.base / "audio", {noise});
    req["latencyMs"] = latency;
    req["lines"] = Json::parse(R"([{"id":"line-1","startMs":1000,"endMs":2000}])");

    std::map<std::string, int> refusals;
    std::vector<int> offsets;
    std::vector<double> correlations;
    int refused_count = 0;
    for (int i = 1; i <= kRecords; ++i) {
        auto [s, refused] = runs.run(req);
        if (!refused.empty()) {
            ++refused_count;
            ++refusals[refused];
            std::printf("run %2d: refused: %s\n", i, refused.c_str());
            continue;
        }
        std::string problem;
        if (s["takes"].size() != 1) problem = std::to_string(s["takes"].size()) + " takes instead of 1";
        std::optional<Take> take;
        if (problem.empty()) {
            auto t = take_from_json(s["takes"][0]);
            if (t) take = *t;
            else problem = "unreadable take: " + t.error();
        }
        if (take) {
            auto wav = decode(runs.base / "audio" / (take->id + ".wav"));
            if (!wav) problem = "take not readable: " + wav.error();
            else {
                const auto match = testing::match_take((*wav)[0], noise, take->songStartSample);
                offsets.push_back(match.offset);
                correlations.push_back(match.correlation);
                std::printf("run %2d: offset %+d samples, correlation %.4f\n", i, match.offset, match.correlation);
            }
        }
        if (!problem.empty()) {
            ++refused_count;
            ++refusals[problem];
            std::printf("run %2d: accepted without a usable take: %s\n", i, problem.c_str());
        }
    }

    const auto within = std::count_if(offsets.begin(), offsets.end(), [](int o) { return std::abs(o) <= 1; });
    std::map<int, int> spread;
    for (int o : offsets) ++spread[o];
    std::printf("\nrefused (or no usable take)             %2d of %d   (target <= 1)\n", refused_count, kRecords);
    for (const auto& [text, n] : refusals) std::printf("  %2dx %s\n", n, text.c_str());
    std::printf("accepted takes within 1 sample         %2ld of %zu  (target: all)\n", long(within), offsets.size());
    std::printf("offsets in samples, in run order (+n: the take n samples early):\n ");
    for (int o : offsets) std::printf(" %+d", o);
    std::printf("\ndistribution:\n");
    for (const auto& [o, n] : spread) std::printf("  %+4d samples  %2d  %s\n", o, n, std::string(std::size_t(n), '#').c_str());
    if (!correlations.empty())
        std::printf("correlation min / median               %.4f / %.4f\n",
                    *std::min_element(correlations.begin(), correlations.end()), median(correlations));

    const double rt_ms = median(rt->ms);
    std::printf("\nanchors:\n");
    std::printf("  calibrated latency                   %7.3f ms (%.2f samples), %d calibration run(s)\n", latency,
                latency * 48, calibrations);
    std::printf("  device round trip, median of 5 clicks %6.1f ms (%.1f … %.1f): output callback writing a click\n"
                "                                       to the input callback delivering it\n",
                rt_ms, *std::min_element(rt->ms.begin(), rt->ms.end()), *std::max_element(rt->ms.begin(), rt->ms.end()));
    std::printf("  of it reported by the devices        %7.1f ms output + %.1f ms input (taken out by the timestamps)\n",
                rt->output_ms, rt->input_ms);
    if (!offsets.empty()) {
        int worst = 0;
        for (int o : offsets) worst = std::max(worst, std::abs(o));
        std::printf("  worst accepted offset / round trip   %7.3f ms / %.1f ms = %.5f\n", worst / 48.0, rt_ms,
                    worst / 48.0 / rt_ms);
    }
    const bool met = refused_count <= 1 && !offsets.empty() && std::size_t(within) == offsets.size();
    return met ? 0 : 1;
}
