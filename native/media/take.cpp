/*
 * Converts a Take to and from a JSON object. Writing inserts the eight fixed keys and then both
 * score keys, which are always present and null when empty. Reading fetches each key through small
 * typed getters, turns the first missing or mistyped key into one "damaged" error, and leaves
 * unknown keys alone.
 */
#include "media/take.h"

namespace lyrafold {

Json to_json(const Take& t) {
    Json j = Json::object();
    j["createdAtMs"] = t.createdAtMs;
    j["id"] = t.id;
    j["userId"] = t.userId;
    j["sessionId"] = t.sessionId;
    j["lineId"] = t.lineId;
    j["durationSamples"] = t.durationSamples;
    j["songStartSample"] = t.songStartSample;
    j["latencyOffsetSamples"] = t.latencyOffsetSamples;
    // Empty scores are written as null rather than left out, so a fresh record always has all ten
    // keys.
    j["pitchAccuracy"] = t.pitchAccuracy ? Json(*t.pitchAccuracy) : Json(nullptr);
    j["timingMs"] = t.timingMs ? Json(*t.timingMs) : Json(nullptr);
    return j;
}

namespace {
const char* kDamaged = "damaged take record";

bool get_u64(const Json& j, const char* key, std::uint64_t& out) {
    auto it = j.find(key);
    // Only an unsigned JSON number passes, so a negative value or one with a fraction fails.
    if (it == j.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}
bool get_i64(const Json& j, const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    // Unsigned values above INT64_MAX are refused, so the conversion below cannot wrap them to
    // negatives.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
    return true;
}
bool get_text(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
bool get_optional_number(const Json& j, const char* key, std::optional<double>& out) {
    auto it = j.find(key);
    // A missing key or null succeeds and leaves `out` untouched, which is empty in a fresh Take;
    // integers also pass and are read as double.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}
}  // namespace

Result<Take> take_from_json(const Json& j) {
    if (!j.is_object()) return fail(kDamaged);
    Take t;
    // The getters run left to right and stop at the first failure, so no partly filled Take is
    // ever returned.
    if (!get_u64(j, "createdAtMs", t.createdAtMs) || !get_text(j, "id", t.id) ||
        !get_text(j, "userId", t.userId) || !get_text(j, "sessionId", t.sessionId) ||
        !get_text(j, "lineId", t.lineId) || !get_u64(j, "durationSamples", t.durationSamples) ||
        !get_i64(j, "songStartSample", t.songStartSample) ||
        !get_i64(j, "latencyOffsetSamples", t.latencyOffsetSamples) ||
        !get_optional_number(j, "pitchAccuracy", t.pitchAccuracy) || !get_optional_number(j, "timingMs", t.timingMs))
        return fail(kDamaged);
    return t;
}

}  // namespace lyrafold
