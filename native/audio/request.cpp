#include "audio/request.h"

#include <cmath>

#include "media/uuid.h"

namespace lyrafold {

namespace {

Error wrong(const std::string& path, const Json& v, const char* expected) {
    return Error{"invalid type: " + json_kind(v) + ", expected " + expected + " at `" + path + "`"};
}
Error missing(const std::string& path) { return Error{"missing field `" + path + "`"}; }

struct Reader {
    const Json& j;
    std::string prefix;

    const Json* find(const char* key) const {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }
    std::string path(const char* key) const { return prefix + key; }

    Result<double> number(const char* key) const {
        const Json* v = find(key);
        if (!v) return missing(path(key));
        if (!v->is_number()) return wrong(path(key), *v, "a number");
        return v->get<double>();
    }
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
    Result<bool> optional_flag(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return false;
        if (!v->is_boolean()) return wrong(path(key), *v, "a boolean");
        return v->get<bool>();
    }
};

#define TAKE(target, expr)                    \
    do {                                      \
        auto r_ = (expr);                     \
        if (!r_) return Error{r_.error()};    \
        target = std::move(r_).value();       \
    } while (0)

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

bool finite(double x) { return std::isfinite(x); }

}  // namespace

Result<Request> request_from_json(const Json& j) {
    if (!j.is_object()) return Error{"invalid type: " + json_kind(j) + ", expected a Request"};
    Reader r{j, ""};
    Request q;
    TAKE(q.mode, r.text("mode"));
    std::optional<double> delay;
    TAKE(delay, r.optional_number("delayMs"));
    q.delayMs = delay.value_or(0);
    TAKE(q.scheduled, r.optional_flag("scheduled"));
    TAKE(q.source, r.optional_text("source"));
    TAKE(q.guide, r.optional_text("guide"));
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
    const Json* lines = r.find("lines");
    if (!lines) return missing("lines");
    if (!lines->is_array()) return wrong("lines", *lines, "a sequence");
    q.lines.reserve(lines->size());
    for (std::size_t i = 0; i < lines->size(); ++i) {
        auto line = line_from_json((*lines)[i], i);
        if (!line) return Error{line.error()};
        q.lines.push_back(std::move(line).value());
    }
    return q;
}

std::optional<Mode> parse_mode(const std::string& m) {
    if (m == "listen") return Mode::listen;
    if (m == "preview") return Mode::preview;
    if (m == "record") return Mode::record;
    if (m == "meter") return Mode::meter;
    if (m == "calibrate") return Mode::calibrate;
    return std::nullopt;
}

bool accepts_uuid(const std::string& text) {
    std::string_view t = text;
    if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) t.remove_prefix(9);
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() == 32) {
        for (char c : t)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        std::string h;
        h.append(t.substr(0, 8)).append("-").append(t.substr(8, 4)).append("-").append(t.substr(12, 4));
        h.append("-").append(t.substr(16, 4)).append("-").append(t.substr(20));
        return is_uuid(h);
    }
    return is_uuid(t);
}

Result<Unit> check_request(const Request& q) {
    if (!accepts_uuid(q.userId) || !accepts_uuid(q.sessionId)) return fail("Ungültige Audio-ID.");
    auto mode = parse_mode(q.mode);
    bool range = mode && finite(q.delayMs) && q.delayMs >= -363'000 && q.delayMs <= 60'000 && finite(q.startMs) &&
                 finite(q.endMs) && q.startMs >= -4'000 && q.startMs < q.endMs && q.endMs <= 363'000 &&
                 finite(q.latencyMs) && std::fabs(q.latencyMs) <= 2'000 && q.guideGain >= 0 && q.guideGain <= 0.5f;
    if (!range) return fail("Ungültiger Aufnahmebereich.");
    if (*mode == Mode::record) {
        if (q.lines.empty() || q.lines.size() > 2'000) return fail("Ungültige Aufnahmezeilen.");
        for (const auto& l : q.lines) {
            bool good = !l.id.empty() && l.id.size() <= 64 && finite(l.startMs) && finite(l.endMs) &&
                        q.startMs <= l.startMs && l.startMs < l.endMs && l.endMs <= q.endMs;
            if (!good) return fail("Ungültige Aufnahmezeilen.");
        }
    }
    return ok();
}

double run_seconds(const Request& q, Mode mode) {
    switch (mode) {
        case Mode::meter: return 10.0;
        case Mode::calibrate: return 5.0;
        default: return (q.endMs - q.startMs) / 1000.0;
    }
}

std::size_t run_frames(const Request& q, Mode mode) {
    return static_cast<std::size_t>(std::ceil(run_seconds(q, mode) * 48000.0));
}

}  // namespace lyrafold
