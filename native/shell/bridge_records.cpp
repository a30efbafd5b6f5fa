/*
 * Converts the records that cross the bridge to and from JSON. Status, Devices and RuntimeInfo are
 * written as objects, with absent optionals as null. request_from_json reads a Request field by
 * field through Reader, whose error texts name the key path, and the TAKE macro stops it at the
 * first mismatch. Lines are read with an indexed path prefix. referencePitch is never refused
 * here; a malformed one becomes NaN values, and check_request rejects it later. Keys the reader
 * does not ask for are ignored.
 */
#include "shell/bridge_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lyrafold {

namespace {

// An absent value is written as JSON null rather than omitted.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Produces, for example, "invalid type: string \"0\", expected a number at `startMs`". json_kind
// supplies the kind and value part.
Error wrong(const std::string& path, const Json& v, const char* expected) {
    return Error{"invalid type: " + json_kind(v) + ", expected " + expected + " at `" + path + "`"};
}
Error missing(const std::string& path) { return Error{"missing field `" + path + "`"}; }

// prefix goes before each key in error paths: empty at the top level, "lines[2]." inside the third
// line.
struct Reader {
    const Json& j;
    std::string prefix;

    const Json* find(const char* key) const {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }
    std::string path(const char* key) const { return prefix + key; }

    // A required number. An explicit null counts as the wrong type here, unlike the optional
    // readers.
    Result<double> number(const char* key) const {
        const Json* v = find(key);
        if (!v) return missing(path(key));
        if (!v->is_number()) return wrong(path(key), *v, "a number");
        return v->get<double>();
    }
    // Absent and null both give an empty optional.
    Result<std::optional<double>> optional_number(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<double>{};
        if (!v->is_number()) return wrong(path(key), *v, "a number");
        return std::optional<double>(v->get<double>());
    }
    Result<std::string> text(const char* key) const {
        const Json* v = find(key);
        if (!v) return missing(path(key));
        if (!v->is_string()) return wrong(path(key), *v, "a string");
        return v->get<std::string>();
    }
    Result<std::optional<std::string>> optional_text(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return wrong(path(key), *v, "a string");
        return std::optional<std::string>(v->get<std::string>());
    }
    // Absent or null reads as false.
    Result<bool> optional_flag(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return false;
        if (!v->is_boolean()) return wrong(path(key), *v, "a boolean");
        return v->get<bool>();
    }
};

// Evaluates expr once and returns its error, as an Error, from the enclosing function; otherwise
// it moves the value into target. The do/while(0) makes it behave as one statement.
#define TAKE(target, expr)                    \
    do {                                      \
        auto r_ = (expr);                     \
        if (!r_) return Error{r_.error()};    \
        target = std::move(r_).value();       \
    } while (0)

// A non-object element is reported at the element itself, so a bad third line reads "at
// `lines[2]`".
Result<Line> line_from_json(const Json& j, std::size_t index) {
    std::string prefix = "lines[" + std::to_string(index) + "].";
    if (!j.is_object()) return wrong("lines[" + std::to_string(index) + "]", j, "a Line");
    Reader r{j, prefix};
    Line line;
    TAKE(line.id, r.text("id"));
    TAKE(line.startMs, r.number("startMs"));
    TAKE(line.endMs, r.number("endMs"));
    return line;
}

// Any shape that is not {hopMs: number, fromMs: number, f0Hz: [number…]} reads as NaN in the
// wrong place, so that check_request refuses it with the one German text the page shows.
ReferencePitch reference_from_json(const Json& j) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto number = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_number() ? it->get<double>() : nan;
    };
    // A non-object gives NaN for both numbers and no values.
    if (!j.is_object()) return {nan, nan, {}};
    ReferencePitch r{number("hopMs"), number("fromMs"), {}};
    auto values = j.find("f0Hz");
    // A missing or non-array f0Hz poisons hopMs, so the check refuses it even when the numbers are
    // fine.
    if (values == j.end() || !values->is_array()) {
        r.hopMs = nan;
        return r;
    }
    // One past the limit is enough for the check to refuse it.
    const std::size_t n = std::min(values->size(), kMaxReferenceValues + 1);
    r.f0Hz.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Json& v = (*values)[i];
        // A non-numeric entry, null included, becomes NaN.
        const double hz = v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN();
        // Beyond the float range the check must see a value it refuses, not a rounded one.
        r.f0Hz.push_back(std::fabs(hz) > 1e30 ? std::numeric_limits<float>::infinity() : static_cast<float>(hz));
    }
    return r;
}

}  // namespace

// latencyMs, clickLagsMs and songZeroAt are null when absent. songZeroAt is converted through
// wall_ms with the same clock pair the status was read with.
Json to_json(const Status& s, const ClockPair& clock) {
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
    j["songZeroAtMs"] = s.songZeroAt ? Json(wall_ms(clock, *s.songZeroAt)) : Json(nullptr);
    Json pitch = Json::array();
    // hz > 0 is false for 0, negatives and NaN, so all of them become null.
    for (const auto& p : s.pitch) pitch.push_back({{"ms", p.ms}, {"hz", p.hz > 0 ? Json(p.hz) : Json(nullptr)}});
    j["pitch"] = std::move(pitch);
    return j;
}

Json to_json(const Devices& d) {
    Json j = Json::object();
    j["defaultInput"] = optional_text(d.defaultInput);
    j["defaultOutput"] = optional_text(d.defaultOutput);
    j["inputs"] = d.inputs;
    j["outputs"] = d.outputs;
    return j;
}

Json to_json(const RuntimeInfo& info) {
    Json j = Json::object();
    j["platform"] = info.platform;
    j["architecture"] = info.architecture;
    j["version"] = info.version;
    j["audioEngine"] = info.audioEngine;
    return j;
}

// mode, guideGain, startMs, endMs, latencyMs, userId, sessionId and lines are required, and all
// other fields are optional. The first failing field decides the error.
Result<Request> request_from_json(const Json& j) {
    if (!j.is_object()) return Error{"invalid type: " + json_kind(j) + ", expected a Request"};
    Reader r{j, ""};
    Request q;
    TAKE(q.mode, r.text("mode"));
    std::optional<double> delay;
    TAKE(delay, r.optional_number("delayMs"));
    // An absent or null delayMs becomes 0.
    q.delayMs = delay.value_or(0);
    TAKE(q.startAtMs, r.optional_number("startAtMs"));
    TAKE(q.scheduled, r.optional_flag("scheduled"));
    TAKE(q.source, r.optional_text("source"));
    TAKE(q.guide, r.optional_text("guide"));
    // guideGain is read as a double and narrowed to float.
    double gain = 0;
    TAKE(gain, r.number("guideGain"));
    q.guideGain = static_cast<float>(gain);
    TAKE(q.input, r.optional_text("input"));
    TAKE(q.output, r.optional_text("output"));
    TAKE(q.startMs, r.number("startMs"));
    TAKE(q.endMs, r.number("endMs"));
    TAKE(q.latencyMs, r.number("latencyMs"));
    TAKE(q.userId, r.text("userId"));
    TAKE(q.sessionId, r.text("sessionId"));
    // lines is read here directly, so its errors carry no prefix, as in "missing field `lines`".
    const Json* lines = r.find("lines");
    if (!lines) return missing("lines");
    if (!lines->is_array()) return wrong("lines", *lines, "a sequence");
    q.lines.reserve(lines->size());
    for (std::size_t i = 0; i < lines->size(); ++i) {
        // The first bad line aborts the read with its indexed error.
        auto line = line_from_json((*lines)[i], i);
        if (!line) return Error{line.error()};
        q.lines.push_back(std::move(line).value());
    }
    // An absent or null referencePitch stays unset. Any other value, even one of the wrong type,
    // becomes a ReferencePitch for check_request to judge.
    if (const Json* reference = r.find("referencePitch"); reference && !reference->is_null())
        q.referencePitch = reference_from_json(*reference);
    return q;
}

}  // namespace lyrafold
