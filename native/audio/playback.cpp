/*
 * Builds a run's stereo playback buffer and cuts the aligned recording into stored takes. Both
 * builders start from silence, add the source and then, only when a source is present, the guide
 * scaled by guideGain at the same offset. They then clamp to [-1, 1] and, in calibrate mode,
 * overwrite click positions. cut_takes turns each line into a Cut, then a Take, then scores and
 * saves it.
 */
#include "audio/playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/calibrate.h"
#include "media/pitch_score.h"
#include "media/takes.h"
#include "base/uuid.h"

namespace lyrafold {

namespace {

// std::round sends halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
std::int64_t round_half_away(double x) { return static_cast<std::int64_t>(std::round(x)); }

// Adds one decoded source into the playback channels from source frame `offset` on.
// With a gain the value added is gain × sample (the guide); without, the sample itself.
void add_into(Channels& play, const Channels& src, std::int64_t offset, std::optional<float> gain) {
    if (src.empty()) return;
    for (std::size_t c = 0; c < play.size(); ++c) {
        // A source with fewer channels repeats its last one, so a mono source fills both playback
        // channels.
        const auto& ch = src[std::min(c, src.size() - 1)];
        auto& out = play[c];
        const auto len = static_cast<std::int64_t>(ch.size());
        const auto n = static_cast<std::int64_t>(out.size());
        // Frames k with 0 ≤ offset + k < len; all others keep their value.
        std::int64_t k0 = std::max<std::int64_t>(0, -offset);
        // With offset 100, len 1000 and n 2000, output frames 0 to 899 receive source frames 100
        // to 999; an offset of -100 starts at output frame 100; if k1 ≤ k0 nothing is added.
        std::int64_t k1 = std::min<std::int64_t>(n, len - offset);
        for (std::int64_t k = k0; k < k1; ++k) {
            float s = ch[static_cast<std::size_t>(offset + k)];
            out[static_cast<std::size_t>(k)] += gain ? *gain * s : s;
        }
    }
}

void clamp_all(Channels& play) {
    for (auto& ch : play)
        for (float& v : ch) v = std::clamp(v, -1.0f, 1.0f);
}

void write_clicks(Channels& play) {
    const auto& c = click();
    // Clicks replace the samples rather than adding to them, and a click that would run past the
    // buffer's end is skipped.
    for (auto& ch : play)
        for (std::size_t p : kClickPositions)
            if (p + kClickLength <= ch.size()) std::copy(c.begin(), c.end(), ch.begin() + static_cast<std::ptrdiff_t>(p));
}

std::int64_t source_offset(const Request& q, Mode mode) {
    // Preview plays the source from its first frame; other modes start at the request's startMs,
    // rounded, so 576000.5 samples becomes 576001.
    return mode == Mode::preview ? 0 : round_half_away(to_samples(Millis{q.startMs}).value);
}

Channels silent(const Request& q, Mode mode) {
    return Channels(2, std::vector<float>(run_frames(q, mode), 0.0f));
}

}  // namespace

Channels mix_playback(const Request& q, Mode mode, const Channels& source, const Channels& guide) {
    Channels play = silent(q, mode);
    std::int64_t o = source_offset(q, mode);
    add_into(play, source, o, std::nullopt);
    // The guide goes on top of the source: gain × g + s is the same sum either way round.
    if (!source.empty()) add_into(play, guide, o, q.guideGain);
    clamp_all(play);
    if (mode == Mode::calibrate) write_clicks(play);
    return play;
}

Result<Channels> build_playback(const Request& q, Mode mode, const std::optional<std::filesystem::path>& source,
                                const std::optional<std::filesystem::path>& guide) {
    Channels play = silent(q, mode);
    std::int64_t o = source_offset(q, mode);
    // Decoded files are mixed in and dropped one at a time, so at most one of them is
    // held beside the playback buffer.
    if (source) {
        {
            auto decoded = decode(*source);
            if (!decoded) return Error{decoded.error()};
            add_into(play, *decoded, o, std::nullopt);
        }
        if (guide) {
            auto decoded = decode(*guide);
            if (!decoded) return Error{decoded.error()};
            add_into(play, *decoded, o, q.guideGain);
        }
    }
    clamp_all(play);
    if (mode == Mode::calibrate) write_clicks(play);
    return play;
}

Cut cut_for(const Request& q, const Line& line) {
    auto unsigned_round = [](double x) -> std::uint64_t {
        double r = std::round(x);
        return r <= 0 ? 0 : static_cast<std::uint64_t>(r);
    };
    // The cut keeps 250 ms before the line and 300 ms after it: with startMs 10000, a line at
    // 12000–15000 and latency 40, from is 1790 ms and to is 5340 ms.
    Cut c;
    // Milliseconds from the record window's start, corrected by the latency.
    const Millis from{std::max(0.0, line.startMs - q.startMs + q.latencyMs - 250.0)};
    // A negative `to` rounds to end 0, which cut_takes rejects as start ≥ end.
    const Millis to{line.endMs - q.startMs + q.latencyMs + 300.0};
    c.start = unsigned_round(to_samples(from).value);
    c.end = unsigned_round(to_samples(to).value);
    return c;
}

Take take_for(const Request& q, const Line& line, Cut cut) {
    std::int64_t l = round_half_away(to_samples(Millis{q.latencyMs}).value);
    // Aligned sample i sits at song sample i + base, the window's start less the latency, so
    // songStartSample places the cut's start on the song.
    std::int64_t base = round_half_away(to_samples(Millis{q.startMs}).value) - l;
    Take t;
    t.userId = q.userId;
    t.sessionId = q.sessionId;
    t.lineId = line.id;
    t.durationSamples = cut.end - cut.start;
    t.songStartSample = static_cast<std::int64_t>(cut.start) + base;
    t.latencyOffsetSamples = l;
    return t;
}

Result<std::vector<Take>> cut_takes(const Request& q, std::span<const float> aligned,
                                    const std::filesystem::path& root) {
    std::vector<Take> takes;
    for (const auto& line : q.lines) {
        Cut cut = cut_for(q, line);
        // Each line is checked before anything is saved for it; a failure returns only the error,
        // not the takes already stored for earlier lines.
        if (cut.end > aligned.size()) return fail("Aufnahmeende fehlt nach Latenzkorrektur. Bitte erneut aufnehmen.");
        if (cut.start >= cut.end) return fail("Aufnahme deckt die Zeile nicht ab.");
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        // A clock before the epoch is rejected before the count is cast to unsigned.
        if (since_epoch.count() < 0) return fail("Systemzeit ungültig.");
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
        Take take = take_for(q, line, cut);
        take.id = new_uuid();
        // For example, 12 s and 345678901 ns give 12345 ms.
        take.createdAtMs = static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
        auto samples = aligned.subspan(cut.start, cut.end - cut.start);
        const TakeScore score = score_take(samples, to_millis(SampleTime{double(take.songStartSample)}).value, line.startMs,
                                           line.endMs, q.referencePitch ? &*q.referencePitch : nullptr);
        take.pitchAccuracy = score.pitchAccuracy;
        take.timingMs = score.timingMs;
        // Samples go to <id>.wav and the record to <id>.json inside root.
        auto saved = save_take(samples, take, root / (take.id + ".wav"), root / (take.id + ".json"));
        if (!saved) return Error{saved.error()};
        takes.push_back(std::move(take));
    }
    return takes;
}

}  // namespace lyrafold
