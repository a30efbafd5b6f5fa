// The metadata record of one recorded take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace lyrafold {

struct Take {
    std::uint64_t createdAtMs = 0;
    std::string id;
    std::string userId;
    std::string sessionId;
    std::string lineId;
    std::uint64_t durationSamples = 0;
    std::int64_t songStartSample = 0;
    std::int64_t latencyOffsetSamples = 0;
    // The take's score (media/pitch_score.h); empty when not computable and in older records.
    std::optional<double> pitchAccuracy;
    std::optional<double> timingMs;

    bool operator==(const Take&) const = default;
};

// The eight keys in their fixed order, then pitchAccuracy and timingMs (null when empty).
Json to_json(const Take& take);
// Fails when one of the eight keys is missing or has the wrong type, or a score key holds
// something other than a number or null; a missing score key reads as empty (records written
// before takes were scored), other keys are ignored.
Result<Take> take_from_json(const Json& j);

}  // namespace lyrafold
