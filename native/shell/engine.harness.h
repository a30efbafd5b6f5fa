// The engine driven through its commands as the page drives it, on the private sound server's
// sink and its monitor (testing/pipewire.h), in temporary folders of its own. Shared by the
// real-audio tests and the recording bench.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "shell/commands.h"
#include "testing/fixtures.h"
#include "testing/pipewire.h"

namespace lyrafold::harness {

struct SinkEngine {
    std::filesystem::path base;
    testing::TestDirs dirs{base, base / "Downloads"};
    AudioState state;
    CommandContext ctx{dirs, state};

    // `name` names the temporary folder (with this process's id).
    explicit SinkEngine(const std::string& name)
        : base(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(base / "audio");
    }
    ~SinkEngine() {
        // No run outlives the folders it writes to.
        state.stop_flag->store(true);
        wait_idle();
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    SinkEngine(const SinkEngine&) = delete;
    SinkEngine& operator=(const SinkEngine&) = delete;

    // A run's request from the sink's monitor to the sink, without lines.
    Json request(const char* mode, double start = 0, double end = 1'000) const {
        return Json{{"mode", mode},
                    {"guideGain", 0},
                    {"startMs", start},
                    {"endMs", end},
                    {"latencyMs", 0},
                    {"userId", "6f1c2f1e-8a4b-4c1d-9e2f-0a1b2c3d4e5f"},
                    {"sessionId", "0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b"},
                    {"input", testing::kMonitorDevice},
                    {"output", testing::kSinkDevice},
                    {"lines", Json::array()}};
    }
    Json status() { return call_command(ctx, "audio_status", Json::object()).value; }
    // The status once the run has ended, or after 60 s with the run still going.
    Json wait_idle() {
        Json s = status();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s["running"] == true && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s = status();
        }
        return s;
    }
};

}  // namespace lyrafold::harness
