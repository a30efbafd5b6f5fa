// What the page asks a run to do (the `request` argument of audio_start).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/units.h"
#include "media/pitch_score.h"

namespace lyrafold {

enum class Mode { listen, preview, record, meter, calibrate };

struct Line {
    std::string id;
    double startMs = 0;
    double endMs = 0;
};

struct Request {
    std::string mode;
    double delayMs = 0;
    bool scheduled = false;
    // The scheduled start as a wall-clock moment (epoch ms); when present it wins over delayMs.
    std::optional<double> startAtMs;
    std::optional<std::string> source;
    std::optional<std::string> guide;
    float guideGain = 0;
    std::optional<std::string> input;
    std::optional<std::string> output;
    double startMs = 0;
    double endMs = 0;
    double latencyMs = 0;
    std::string userId;
    std::string sessionId;
    std::vector<Line> lines;
    // The chart's reference contour over the record window, for the takes' scores.
    std::optional<ReferencePitch> referencePitch;
};

inline constexpr const char* kBadStartMoment = "Reveal-Zeitpunkt ungültig.";

std::optional<Mode> parse_mode(const std::string& mode);

// The request's own checks, in order: ids, range, start moment, lines, reference pitch.
// `arrivedWallMs` is the wall clock when the request arrived: a start moment must lie as near
// to it as delayMs may.
Result<Unit> check_request(const Request& request, double arrivedWallMs);

// Run length D in seconds and the playback frame count N = ceil(D × kEngineRate).
double run_seconds(const Request& request, Mode mode);
std::size_t run_frames(const Request& request, Mode mode);

// A UUID text in one of the accepted forms: hyphenated, 32 plain hex digits, braced or URN.
bool accepts_uuid(const std::string& text);

}  // namespace lyrafold
