/*
 * Checks an incoming audio request and reports the first fault found as a fixed message. The
 * checks run in this order: the two ids, then the mode together with every numeric bound, then the
 * optional start moment against the arrival time, then the lines of a record request, then the
 * reference pitch. Ids may come plain, without hyphens, braced or with a urn:uuid: prefix, and
 * each form is reduced to the text that is_uuid judges. run_seconds and run_frames give a run's
 * length: fixed for meter and calibrate, and the requested range otherwise.
 */
#include "audio/request.h"

#include <cmath>

#include "base/limits.h"
#include "base/uuid.h"

namespace lyrafold {

namespace {

bool finite(double x) { return std::isfinite(x); }

// How far a scheduled start may lie from the request's arrival: a minute ahead, or as far back
// as the longest song has run.
constexpr double kMinDelayMs = -363'000;
constexpr double kMaxDelayMs = 60'000;

}  // namespace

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
    // 45 is the 9-character prefix plus 36, and 38 is 36 plus the two braces; text of any other
    // size is passed on unchanged.
    if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) t.remove_prefix(9);
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() == 32) {
        for (char c : t)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        std::string h;
        // A 32-digit hex id gets hyphens after digits 8, 12, 16 and 20, the 8-4-4-4-12 layout,
        // before is_uuid judges it.
        h.append(t.substr(0, 8)).append("-").append(t.substr(8, 4)).append("-").append(t.substr(12, 4));
        h.append("-").append(t.substr(16, 4)).append("-").append(t.substr(20));
        return is_uuid(h);
    }
    return is_uuid(t);
}

Result<Unit> check_request(const Request& q, double arrivedWallMs) {
    if (!accepts_uuid(q.userId) || !accepts_uuid(q.sessionId)) return fail("Ungültige Audio-ID.");
    auto mode = parse_mode(q.mode);
    auto delay_fits = [](double ms) { return finite(ms) && ms >= kMinDelayMs && ms <= kMaxDelayMs; };
    // The mode is part of this test, so an unknown mode reports the range message, and the start
    // moment is checked only once the range is good.
    bool range = mode && delay_fits(q.delayMs) && finite(q.startMs) &&
                 finite(q.endMs) && q.startMs >= -4'000 && q.startMs < q.endMs && q.endMs <= 363'000 &&
                 finite(q.latencyMs) && std::fabs(q.latencyMs) <= limits::take::kMaxLatencyMs && q.guideGain >= 0 && q.guideGain <= 0.5f;
    if (!range) return fail("Ungültiger Aufnahmebereich.");
    if (q.startAtMs && !delay_fits(*q.startAtMs - arrivedWallMs)) return fail(kBadStartMoment);
    // mode holds a value here, since range is false without one.
    if (*mode == Mode::record) {
        if (q.lines.empty() || q.lines.size() > std::size_t(limits::chart::kMaxLines)) return fail("Ungültige Aufnahmezeilen.");
        for (const auto& l : q.lines) {
            bool good = !l.id.empty() && l.id.size() <= 64 && finite(l.startMs) && finite(l.endMs) &&
                        q.startMs <= l.startMs && l.startMs < l.endMs && l.endMs <= q.endMs;
            if (!good) return fail("Ungültige Aufnahmezeilen.");
        }
    }
    if (q.referencePitch && !valid_reference(*q.referencePitch)) return fail("Referenztonhöhe ungültig.");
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
    // ceil keeps a length that is not a whole number of frames from losing its last partial frame.
    return static_cast<std::size_t>(std::ceil(run_seconds(q, mode) * kEngineRate));
}

}  // namespace lyrafold
