// Real audio without a sound card, for the real-audio tests and the record bench: a private
// PipeWire server whose null sink is the default device. What is played to the sink comes
// back on its monitor source, a real loopback microphone. Beside it, how a take recorded
// through that loopback is measured against the instrumental it recorded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"

namespace lyrafold::testing {

// ALSA names for the sink and its monitor, defined in the server's private HOME (.asoundrc).
inline constexpr const char* kSinkDevice = "lyra_sink";
inline constexpr const char* kMonitorDevice = "lyra_sink_monitor";

// dbus + pipewire + wireplumber + pipewire-pulse under their own HOME and XDG_RUNTIME_DIR,
// with a 48 kHz stereo null sink as the default output and its monitor as the default input.
class PipeWireServer {
public:
    PipeWireServer() = default;
    ~PipeWireServer() { stop(); }
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    // Starts the processes and points this process's HOME, XDG_RUNTIME_DIR and
    // DBUS_SESSION_BUS_ADDRESS at them: every client must share them, or it silently sees no
    // device at all (children started afterwards inherit them). On failure the text names
    // the step and carries the server's log; call stop() to end what did start.
    Result<Unit> start();
    // Ends the processes start() started, by their ids, and removes the server's folder.
    void stop();

private:
    std::filesystem::path dir_, log_;
    pid_t dbus_ = -1, pipewire_ = -1, wireplumber_ = -1, pulse_ = -1;
};

// An instrumental for loopback takes: uniform noise smoothed over 8 samples, so that linear
// interpolation between samples (alignment does it when the two devices' frames fall half a
// sample apart) does not blur it.
std::vector<float> smoothed_noise(std::size_t samples, unsigned seed);

// Where a take lines up with the song it was recorded against: placed at its
// `song_start` (its songStartSample), the lag in samples (−max_lag … max_lag) at which its
// normalised correlation with the song peaks, and that correlation. Lag 0 is a take exactly
// in place; 100 samples at either end of the take are left out.
struct TakeMatch {
    int offset = 0;
    double correlation = -2;
};
TakeMatch match_take(std::span<const float> take, std::span<const float> song, std::int64_t song_start,
                     int max_lag = 48);

}  // namespace lyrafold::testing
