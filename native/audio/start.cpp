/*
 * Checks a start request, then fills in the run's inputs by mode: preview uses a local take,
 * listen and record use prepared instrumental and guide files, and a scheduled listen also gets a
 * start instant on the host clock. It then claims the shared status and launches the engine on a
 * detached thread. The status is reset and marked running under its lock before the thread exists,
 * so a second request arriving in between already sees the run as busy.
 */
#include "audio/start.h"

#include <system_error>
#include <thread>

#include "audio/engine.h"
#include "media/cache.h"
#include "media/takes.h"

namespace lyrafold {

namespace {

constexpr const char* kStatusLocked = "Audio-Speicher gesperrt.";
constexpr const char* kBusy = "Eine Audioaufnahme läuft bereits.";

// An absent id yields an empty path and no error; a present id that prepared_file cannot resolve
// fails the whole start with that error.
Result<std::optional<std::filesystem::path>> lookup(PreparedSources& prepared, const std::optional<std::string>& id) {
    if (!id) return std::optional<std::filesystem::path>{};
    auto path = prepared_file(prepared, *id, kPreparedMissingForRun);
    if (!path) return Error{path.error()};
    return std::optional<std::filesystem::path>(*path);
}

}  // namespace

Result<Unit> audio_start(const AppHandle& app, RunState& state, PreparedSources& prepared, const Request& request,
                         std::shared_ptr<Host> host, const ClockPair& arrived) {
    if (auto checked = check_request(request, arrived.wallMs); !checked) return checked;
    RunInputs in;
    in.request = request;
    in.mode = *parse_mode(request.mode);

    auto dir = root(app);
    if (!dir) return Error{dir.error()};
    in.root = *dir;
    if (auto quota = check_storage_quota(in.root); !quota) return quota;

    switch (in.mode) {
        case Mode::meter:
        case Mode::calibrate: break;
        case Mode::preview: {
            if (!request.source) return fail("Take fehlt.");
            auto take = local_take(app, *request.source, request.userId);
            if (!take) return Error{take.error()};
            in.source = take->wav;
            break;
        }
        case Mode::listen:
        case Mode::record: {
            auto source = lookup(prepared, request.source);
            if (!source) return Error{source.error()};
            in.source = *source;
            // A listen run may carry a guide too: hearing one line of a song with its voice on top.
            auto guide = lookup(prepared, request.guide);
            if (!guide) return Error{guide.error()};
            in.guide = *guide;
            // The guide is looked up before this check, so a bad guide id is reported ahead of a
            // missing instrumental.
            if (!in.source) return fail("Instrumental fehlt.");
            if (in.mode == Mode::listen && request.scheduled) {
                // An absolute startAtMs is mapped from the wall clock onto the host clock through
                // the arrival pair; otherwise delayMs counts from the host's arrival instant, e.g.
                // delayMs 1500 gives arrived.host plus 1.5 s.
                in.start_at = request.startAtMs ? host_instant(arrived, *request.startAtMs)
                                                : add_seconds(arrived.host, request.delayMs / 1000.0);
                if (!in.start_at) return fail(kBadStartMoment);
            }
            break;
        }
    }

    {
        // Testing and setting `running` under one lock makes concurrent starts exclusive: only one
        // of them can pass this block.
        auto s = state.status->lock();
        if (!s) return fail(kStatusLocked);
        if ((*s)->running) return fail(kBusy);
        **s = Status{};
        (*s)->running = true;
        (*s)->phase = "Lade Audio …";
        // Known before the first buffer: song position 0 lies startMs before the scheduled start.
        if (in.start_at) (*s)->songZeroAt = add_seconds(*in.start_at, -request.startMs / 1000.0);
    }
    // Cleared before the engine starts, so a stop set for an earlier run does not end this one at
    // once.
    state.stop_flag->store(false);
    try {
        // The thread takes its own shared handles to the status and the stop flag, so it can
        // outlive this call.
        std::thread(engine_main, std::move(host), std::move(in), state.status, state.stop_flag).detach();
    } catch (const std::system_error& e) {
        // The status already says running: take that back, or no run could ever start again.
        if (auto s = state.status->lock()) {
            (*s)->running = false;
            (*s)->phase = "Fehler";
            (*s)->error = e.what();
        }
        return fail(e.what());
    }
    return ok();
}

}  // namespace lyrafold
