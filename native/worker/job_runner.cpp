/*
 * Runs the worker. run_worker polls the service for claims and forks one child per job, up to
 * options.jobs at once. For each child it keeps the job id, lease and start time, so it can fail
 * jobs whose child ends without reporting and kill children past the time limit. Each child sets
 * its own limits, makes a temporary directory and runs process_job, which starts a
 * ProgressReporter thread before song_job or mix_job read their rows from the service, fetch
 * inputs, process and upload. A withdrawn job unwinds as a thrown JobWithdrawn, which child_main
 * catches.
 */
#include "worker/job_runner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "worker/jobs.h"

namespace lyrafold::worker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxSongBytes = limits::song::kMaxBytes;
// 400u << 20 is 400 MiB, the download cap for an instrumental or guide stem.
constexpr std::uint64_t kMaxStemBytes = 400u << 20;
// The file of the longest take the service registers (a mono 24-bit WAV).
constexpr std::uint64_t kMaxTakeBytes =
    limits::take::kWavHeaderBytes + limits::take::kBytesPerSample * limits::take::kMaxSamples;
constexpr std::uint64_t kMaxLyricsBytes = 1u << 20;
// The parent reads these: 0 needs nothing more, 3 makes the parent fail the job with a generic
// text, and any other end is described by abnormal_end_text.
constexpr int kExitReported = 0;   // finished, or failed and reported
constexpr int kExitUnreported = 3; // the child could not tell the service

// Set by the SIGINT and SIGTERM handler; the main loop checks it once per pass.
std::atomic<bool> stop_requested{false};

// Thrown out of a progress callback when the service no longer has the job running.
struct JobWithdrawn {};

// Sends progress: whenever it has grown by 5 points, and every `interval` regardless, which
// renews the job's lease.
class ProgressReporter {
public:
    // The reporter thread starts here, so timed reports begin before the job fetches anything.
    ProgressReporter(ServiceClient& service, std::string job, std::string lease, Clock::duration interval)
        : service_(service), job_(std::move(job)), lease_(std::move(lease)), interval_(interval) {
        thread_ = std::thread([this] { loop(); });
    }
    // done_ is set under the mutex so the waiting thread cannot miss it. join then waits for any
    // report already in flight, so destruction can last one service call.
    ~ProgressReporter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Called on the job thread. It only raises current_, so a fraction lower than an earlier one
    // is ignored.
    Progress callback() {
        return [this](double fraction) {
            // Throwing here unwinds the processing from whatever code reports progress, so a
            // withdrawal seen by the reporter ends the job at its next progress call.
            if (withdrawn_) throw JobWithdrawn{};
            // Clamped to 0..99: a fraction of 0.934 gives 93, and 1.0 gives 99.
            const int percent = std::clamp(int(fraction * 100.0), 0, 99);  // 100 is the finish itself
            if (percent <= current_) return;
            current_ = percent;  // one job thread reports; the reporter thread only reads
            // The reporter is woken only for a rise of 5 points: with sent_ at 40, 44 waits for
            // the interval and 45 is sent at once.
            if (percent >= sent_ + 5) wake_.notify_all();
        };
    }
    // Renews the lease now; throws JobWithdrawn when the job is no longer this worker's.
    void hold() {
        if (withdrawn_) throw JobWithdrawn{};
        auto r = service_.report_progress(job_, current_, lease_);
        if (!r && is_withdrawn(r.error())) withdrawn_ = true;
        if (withdrawn_) throw JobWithdrawn{};
    }
    bool withdrawn() const { return withdrawn_; }
    void set_withdrawn() { withdrawn_ = true; }
    const std::string& lease() const { return lease_; }

private:
    // Waits until the interval since the last report has passed or progress has risen by 5 points.
    // The report is made with the mutex released, so callback and destructor are not held up by
    // the service call. last is taken after the report returns, so the next interval counts from
    // its end.
    void loop() {
        std::unique_lock lock(mutex_);
        auto last = Clock::now();
        while (!done_) {
            wake_.wait_until(lock, last + interval_, [&] { return done_ || current_ >= sent_ + 5; });
            if (done_) break;
            const int percent = current_;
            lock.unlock();
            auto r = service_.report_progress(job_, percent, lease_);
            lock.lock();
            last = Clock::now();
            // sent_ takes the percent even when the report failed, so a failed report is not
            // repeated before the next rise or interval.
            sent_ = percent;
            // A withdrawal is only recorded; the loop keeps running until the destructor, and the
            // job thread learns of it from withdrawn_.
            if (!r && is_withdrawn(r.error())) withdrawn_ = true;
        }
    }

    ServiceClient& service_;
    std::string job_;
    std::string lease_;
    Clock::duration interval_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Shared between the job thread and the reporter thread, which also reads them outside the
    // mutex.
    std::atomic<int> current_{0};
    std::atomic<int> sent_{0};
    std::atomic<bool> withdrawn_{false};
};

std::string text_of(const nlohmann::json& row, const char* key) {
    return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string();
}

// An object path of the job's band (the first folder is the band's id).
bool in_band(const std::string& path, const std::string& group) {
    return is_plain_object_path(path) && path.starts_with(group + "/");
}

// Results stored for the job; removed again unless the job finished. Once the job went to
// another worker they stay: the same names may by then hold that worker's results.
struct Uploaded {
    ServiceClient& service;
    ProgressReporter& reporter;
    std::vector<std::pair<std::string, std::string>> objects;  // bucket, path
    bool keep = false;
    ~Uploaded() {
        // Removal is also skipped once the reporter saw a withdrawal, even when finish was never
        // reached.
        if (keep || reporter.withdrawn()) return;
        std::map<std::string, std::vector<std::string>> by_bucket;
        for (const auto& [bucket, path] : objects) by_bucket[bucket].push_back(path);
        for (const auto& [bucket, paths] : by_bucket) (void)service.remove(bucket, paths);
    }
    // Stores one result while the lease is held.
    Result<Unit> put(const std::string& bucket, const std::string& path, const std::filesystem::path& file,
                     const std::string& type) {
        // Renews the lease before each upload and throws JobWithdrawn once the job is gone, so
        // nothing more is uploaded. The destructor, run during unwinding, then leaves the earlier
        // uploads in place.
        reporter.hold();
        auto r = service.upload(bucket, path, file, type);
        if (r) objects.emplace_back(bucket, path);
        return r;
    }
    // The job's finish; a refusal because the job went elsewhere ends the job quietly.
    Result<Unit> finish(Result<Unit> r) {
        // Marking the reporter before throwing makes the destructor keep the uploads, and
        // child_main then reports nothing.
        if (!r && is_withdrawn(r.error())) {
            reporter.set_withdrawn();
            throw JobWithdrawn{};
        }
        // Any other failure is returned, and the destructor removes the uploads.
        if (r) keep = true;
        return r;
    }
};

Result<Unit> song_job(ServiceClient& service, const nlohmann::json& job, const std::filesystem::path& dir,
                      ProgressReporter& reporter) {
    const Progress progress = reporter.callback();
    const std::string id = text_of(job, "id"), group = text_of(job, "group_id"), song_id = text_of(job, "song_id");
    // Title, artist and original path come from the songs row the service returns, not from the
    // claim row.
    auto song = service.row("songs", "id", song_id, "title,artist,original_path");
    if (!song) return Error{song.error()};
    const std::string original_path = text_of(*song, "original_path");
    if (!in_band(original_path, group)) return fail("Der Pfad gehört nicht zur Band dieses Auftrags.");
    auto got = service.download("songs", original_path, dir / "original", kMaxSongBytes);
    if (!got) return Error{got.error()};
    if (!*got) return fail("Die hochgeladene Datei fehlt.");

    SongJobInput input{dir / "original", std::nullopt, text_of(*song, "title"), text_of(*song, "artist")};
    // The lyrics path is the original's folder plus kLyrics: for "band/song/x.mp3" it is
    // "band/song/" followed by kLyrics. in_band above ensures a slash exists.
    const std::string lyrics_path = original_path.substr(0, original_path.rfind('/') + 1) + limits::paths::kLyrics;
    auto lyrics = service.download("songs", lyrics_path, dir / limits::paths::kLyrics, kMaxLyricsBytes);
    if (!lyrics) return Error{lyrics.error()};
    if (*lyrics) {
        std::ifstream in(dir / limits::paths::kLyrics, std::ios::binary);
        input.lyrics = std::string((std::istreambuf_iterator<char>(in)), {});
    }

    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    // The processing fills 5% to 90%.
    auto result = run_song_job(input, out, sub_progress(progress, 0.05, 0.9));
    if (!result) return Error{result.error()};

    const std::string folder = limits::paths::song_folder(group, song_id);
    Uploaded uploaded{service, reporter, {}};
    for (auto [bucket, name, type] : {std::tuple{"stems", limits::paths::kWaveform, "application/json"},
                                      std::tuple{"stems", limits::paths::kVocals, "audio/wav"},
                                      std::tuple{"stems", limits::paths::kInstrumental, "audio/wav"},
                                      std::tuple{"charts", limits::paths::kChart, "application/json"}}) {
        if (auto r = uploaded.put(bucket, folder + name, out / name, type); !r) return r;
        // After the n-th upload progress goes to 0.9 + 0.025n: 0.925, 0.95, 0.975, then 1.0, which
        // the callback clamps to 99.
        progress(0.9 + 0.025 * double(uploaded.objects.size()));
    }
    return uploaded.finish(service.finish_song_job(id, result->duration_ms, folder + limits::paths::kInstrumental,
                                                   folder + limits::paths::kVocals, folder + limits::paths::kChart, result->chart,
                                                   reporter.lease()));
}

Result<Unit> mix_job(ServiceClient& service, const nlohmann::json& job, const std::filesystem::path& dir,
                     ProgressReporter& reporter) {
    const Progress progress = reporter.callback();
    const std::string id = text_of(job, "id"), group = text_of(job, "group_id"), session_id = text_of(job, "session_id");
    // Missing settings fall back to the defaults below: preset "clean", autotune off, strength
    // 0.4, no guide and no takes.
    const nlohmann::json settings = job.value("settings", nlohmann::json::object());
    auto session = service.row("sessions", "id", session_id, "song_id");
    if (!session) return Error{session.error()};
    // The song is found through the session's song_id, and the chart through the session's id.
    auto song = service.row("songs", "id", text_of(*session, "song_id"), "instrumental_path,vocals_path");
    if (!song) return Error{song.error()};
    auto chart = service.row("session_charts", "session_id", session_id, "chart");
    if (!chart) return Error{chart.error()};

    MixJobInput input;
    input.chart = (*chart)["chart"];
    input.preset = settings.value("preset", std::string("clean"));
    input.pitch_correction = settings.value("autotune", false);
    input.strength = settings.value("strength", 0.4);
    input.guide_blend = settings.value("guide", false);

    const std::string instrumental = text_of(*song, "instrumental_path");
    // An out-of-band path and a missing object get the same text.
    if (!in_band(instrumental, group)) return fail("Die Begleitspur des Songs fehlt.");
    auto got = service.download("stems", instrumental, dir / "instrumental.wav", kMaxStemBytes);
    if (!got) return Error{got.error()};
    if (!*got) return fail("Die Begleitspur des Songs fehlt.");
    input.instrumental = dir / "instrumental.wav";
    // The guide is fetched only when asked for and the song's vocals path lies in the band.
    if (const std::string vocals = text_of(*song, "vocals_path"); input.guide_blend && in_band(vocals, group)) {
        auto guide = service.download("stems", vocals, dir / "vocals.wav", kMaxStemBytes);
        if (!guide) return Error{guide.error()};
        if (*guide) input.guide = dir / "vocals.wav";
    }
    const auto takes = settings.value("takes", nlohmann::json::array());
    for (std::size_t i = 0; i < takes.size(); ++i) {
        const auto& take = takes[i];
        const std::string path = text_of(take, "storage_path");
        // Takes are checked one at a time as they are downloaded, so a bad later take fails the
        // job after earlier takes were fetched.
        if (!in_band(path, group) || !take.contains("start_sample") || !take["start_sample"].is_number_integer()) {
            return fail("Ein Take des Mixes ist unvollständig.");
        }
        const auto file = dir / ("take-" + std::to_string(i) + ".wav");
        auto fetched = service.download("takes", path, file, kMaxTakeBytes);
        if (!fetched) return Error{fetched.error()};
        if (!*fetched) return fail("Ein ausgewählter Take fehlt.");
        // Only the file and the start sample are passed on; no singer is given here.
        input.takes.push_back({file, take["start_sample"].get<std::int64_t>()});
        // The downloads fill progress up to 0.15, then processing runs from 0.15 to 0.9.
        progress(0.15 * double(i + 1) / double(takes.size()));
    }

    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    auto result = run_mix_job(input, out, sub_progress(progress, 0.15, 0.9));
    if (!result) return Error{result.error()};

    const std::string folder = limits::paths::mix_folder(group, session_id, id);
    Uploaded uploaded{service, reporter, {}};
    // The MP3 goes first and the WAV second; no per-voice files are stored here.
    if (auto r = uploaded.put("mixes", folder + limits::paths::kMixMp3, out / limits::paths::kMixMp3, "audio/mpeg"); !r) return r;
    progress(0.94);
    if (auto r = uploaded.put("mixes", folder + limits::paths::kMixWav, out / limits::paths::kMixWav, "audio/wav"); !r) return r;
    return uploaded.finish(
        service.finish_mix_job(id, result->duration_ms, folder + limits::paths::kMixWav, folder + limits::paths::kMixMp3, reporter.lease()));
}

// Only sets the flag; the loop ends after its current pass, including any sleep in it.
void on_stop(int) { stop_requested = true; }

// Runs in the child right after fork, before the job starts.
void limit_child(const WorkerOptions& options) {
    // The job dies with its worker: a killed worker leaves no orphan holding the job.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // memory_mb MiB of address space, with equal soft and hard limits, so an allocation past it
    // fails; in child_main that surfaces as std::bad_alloc.
    const rlimit memory{rlim_t(options.memory_mb) << 20, rlim_t(options.memory_mb) << 20};
    setrlimit(RLIMIT_AS, &memory);
    // Past the soft CPU limit the kernel sends SIGXCPU; the hard limit, 5 seconds later, ends the
    // process with SIGKILL. The results of these setrlimit calls are not checked.
    const rlimit cpu{rlim_t(options.time_limit_s), rlim_t(options.time_limit_s) + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    const rlimit no_core{0, 0};
    // A crashing job writes no core file.
    setrlimit(RLIMIT_CORE, &no_core);
}

// Runs one claimed job in this (child) process and returns its exit status.
int child_main(const WorkerOptions& options, const nlohmann::json& job) {
    ServiceClient service(options.service);
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/lyrafold-job-XXXXXX";
    const char* made = mkdtemp(pattern);
    const std::string id = text_of(job, "id"), lease = text_of(job, "lease");
    // Without a work directory the job is failed at once; the exit code tells the parent whether
    // that report reached the service.
    if (!made) return service.fail_job(id, "Kein Platz für die Arbeitsdateien.", lease) ? kExitReported : kExitUnreported;
    const std::filesystem::path dir(made);
    Result<Unit> result = ok();
    try {
        // process_job uses the service client made in this child, not the parent's.
        result = process_job(service, job, dir, options.lease_s);
    } catch (const JobWithdrawn&) {
        result = ok();  // cancelled, or handed to another worker: nothing to report
    } catch (const std::bad_alloc&) {
        // An allocation refused under RLIMIT_AS ends the job as a reported failure instead of a
        // crash.
        result = fail("Die Verarbeitung brauchte mehr Speicher als erlaubt.");
    }
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing; it runs whatever the outcome.
    std::filesystem::remove_all(dir, ec);
    if (result) return kExitReported;
    auto failed = service.fail_job(id, result.error(), lease);
    // A failure report refused because the job was withdrawn still counts as reported, so the
    // parent does not report it again.
    return failed || is_withdrawn(failed.error()) ? kExitReported : kExitUnreported;
}

}  // namespace

// SIGXCPU comes from the soft CPU limit. SIGKILL can come from the hard CPU limit, the parent's
// wall-clock kill or the kernel ending the process for memory. Other signals count as a crash, and
// any other end gets the generic text.
std::string abnormal_end_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        if (sig == SIGXCPU || sig == SIGALRM) return "Die Verarbeitung hat zu lange gedauert.";
        if (sig == SIGKILL) return "Die Verarbeitung wurde wegen ihres Zeit- oder Speicherlimits abgebrochen.";
        return "Die Verarbeitung ist abgestürzt.";
    }
    return "Verarbeitung fehlgeschlagen.";
}

Result<Unit> process_job(ServiceClient& service, const nlohmann::json& job, const std::filesystem::path& work_dir,
                         int lease_s) {
    const std::string id = text_of(job, "id"), kind = text_of(job, "kind"), lease = text_of(job, "lease");
    if (!is_uuid(id) || !is_uuid(text_of(job, "group_id"))) return fail("Ungültige Kennung im Auftrag.");
    if (!lease.empty() && !is_uuid(lease)) return fail("Ungültige Kennung im Auftrag.");
    // Reports every third of the lease, but at least every 9 seconds: a lease of 30 s gives 10 s,
    // capped to 9 s, and a lease of 12 s gives 4 s.
    const auto interval = std::min<Clock::duration>(std::chrono::seconds(9), std::chrono::milliseconds(lease_s * 1000 / 3));
    ProgressReporter reporter(service, id, lease, interval);
    if (kind == "song") return song_job(service, job, work_dir, reporter);
    if (kind == "mix") return mix_job(service, job, work_dir, reporter);
    // An unknown kind fails only after the reporter thread has started.
    return fail("Unbekannte Auftragsart.");
}

int run_worker(const WorkerOptions& options) {
    // The same handler serves SIGINT and SIGTERM, with no flags and an empty mask.
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    ServiceClient service(options.service);
    struct Running {
        std::string job;
        std::string lease;
        Clock::time_point started;
    };
    // Children by pid, with what the parent needs to fail their jobs.
    std::map<pid_t, Running> running;
    bool claimed_once = false;
    int status_code = 0;

    while (!stop_requested) {
        // Collect finished children; fail jobs whose process ended without reporting.
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            // With WNOHANG a result of 0 means the child is still running.
            const pid_t pid = waitpid(it->first, &status, WNOHANG);
            if (pid == 0) {
                // The wall-clock limit counts from the fork; a killed child is collected on a
                // later pass and described through abnormal_end_text.
                if (Clock::now() - it->second.started > std::chrono::seconds(options.time_limit_s)) kill(it->first, SIGKILL);
                ++it;
                continue;
            }
            // Exit 0 needs no report. Exit 3 gets the generic failure text, and a signal or any
            // other exit code gets abnormal_end_text.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == kExitReported)) {
                const std::string text = WIFEXITED(status) && WEXITSTATUS(status) == kExitUnreported
                                             ? "Verarbeitung fehlgeschlagen."
                                             : abnormal_end_text(status);
                // A refusal because the job was withdrawn is expected and not logged.
                if (auto r = service.fail_job(it->second.job, text, it->second.lease); !r && !is_withdrawn(r.error())) {
                    std::fprintf(stderr, "lyrafold-worker: Auftrag %s: %s\n", it->second.job.c_str(), r.error().c_str());
                }
            }
            it = running.erase(it);
        }
        // In once mode the worker stops after its one job has ended.
        if (options.once && claimed_once && running.empty()) break;
        // At capacity, or in once mode after the claim, the loop only watches children, every 100
        // ms.
        if (int(running.size()) >= options.jobs || (options.once && claimed_once)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        auto job = service.claim_job(options.lease_s);
        if (!job) {
            std::fprintf(stderr, "lyrafold-worker: %s\n", job.error().c_str());
            // In once mode a claim error ends the worker at once with status 1.
            if (options.once) return 1;
            std::this_thread::sleep_for(std::chrono::duration<double>(options.poll_s));
            continue;
        }
        if (!*job) {
            // In once mode, no job to claim and nothing running ends the worker.
            if (options.once && running.empty()) break;
            std::this_thread::sleep_for(std::chrono::duration<double>(options.poll_s));
            continue;
        }
        claimed_once = true;
        // Copied before fork, so the child owns its row in its own memory.
        const nlohmann::json row = **job;
        const pid_t pid = fork();
        if (pid == 0) {
            limit_child(options);
            // _Exit skips atexit handlers and static destructors, which belong to the parent's
            // copy of the process state.
            std::_Exit(child_main(options, row));
        }
        if (pid < 0) {
            (void)service.fail_job(text_of(row, "id"), "Der Auftrag konnte nicht gestartet werden.", text_of(row, "lease"));
            status_code = 1;
            continue;
        }
        // The lease is kept so the parent can report a failure with it.
        running[pid] = {text_of(row, "id"), text_of(row, "lease"), Clock::now()};
    }
    // Stopped: the jobs in hand die with us and return to the queue once their leases run out.
    for (const auto& [pid, job] : running) kill(pid, SIGKILL);
    // Collects the killed children before the worker returns.
    for (const auto& [pid, job] : running) waitpid(pid, nullptr, 0);
    return status_code;
}

}  // namespace lyrafold::worker
