/*
 * Turns a Status into a JSON object for audio_status; the pitch frames and songZeroAt are not
 * written, and an absent latency or click-lag set becomes null.
 */
#include "audio/status.h"

namespace lyrafold {

Json to_json(const Status& s) {
    Json j = Json::object();
    j["running"] = s.running;
    j["phase"] = s.phase;
    j["positionMs"] = s.positionMs;
    j["peak"] = s.peak;
    j["error"] = s.error;
    Json takes = Json::array();
    for (const auto& t : s.takes) takes.push_back(to_json(t));
    j["takes"] = std::move(takes);
    j["latencyMs"] = s.latencyMs ? Json(*s.latencyMs) : Json(nullptr);
    j["clickLagsMs"] = s.clickLagsMs ? Json(*s.clickLagsMs) : Json(nullptr);
    return j;
}

}  // namespace lyrafold
