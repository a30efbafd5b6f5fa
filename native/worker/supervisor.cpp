#include "worker/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <vector>

namespace lyrafold::worker {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};

void on_stop(int) { stop_requested = true; }

void limit_child(const WorkerOptions& options) {
    // The job dies with its worker: a killed worker leaves no orphan holding the job.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A closed progress pipe is an error to ignore, not a reason to die.
    signal(SIGPIPE, SIG_IGN);
    const rlimit memory{rlim_t(options.memory_mb) << 20, rlim_t(options.memory_mb) << 20};
    setrlimit(RLIMIT_AS, &memory);
    const rlimit cpu{rlim_t(options.time_limit_s), rlim_t(options.time_limit_s) + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// How often a job process beats: at least every third of the lease, and every 9 s.
Clock::duration beat_interval(int lease_s) {
    return std::min<Clock::duration>(std::chrono::seconds(9), std::chrono::milliseconds(lease_s * 1000 / 3));
}

// The job's process in production: fetch, run and deliver through the service, report a
// failure with its text.
int job_process(const WorkerOptions& options, const Job& job, int progress_fd) {
    ServiceClient service(options.service);
    char pattern[] = "/tmp/lyrafold-job-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) return service.fail_job(job.id, failure::kNoWorkspace, "", job.lease) ? kJobReported : kJobUnreported;
    const std::filesystem::path dir(made);
    Result<Unit> result = ok();
    {
        ProgressPipe pipe(progress_fd, beat_interval(options.lease_s));
        try {
            result = perform_job(service, job, dir, pipe.callback());
        } catch (const std::bad_alloc&) {
            result = fail(failure::kOutOfMemory, "");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (result || is_withdrawn(result.error_code())) return kJobReported;
    // A failure without a code of ours is told in its own words.
    const std::string& code = result.error_code().empty() ? failure::kProcessing : result.error_code();
    auto failed = service.fail_job(job.id, code, result.error(), job.lease);
    return failed || is_withdrawn(failed.error_code()) ? kJobReported : kJobUnreported;
}

struct Running {
    std::string job;
    std::string lease;
    Clock::time_point started;
    int progress_fd = -1;  // -1 once the child closed it
    bool withdrawn = false;  // killed by us: the job is no longer ours, nothing to report
};

void report_failure(JobQueue& queue, const std::string& job, const std::string& code, const std::string& lease) {
    if (auto r = queue.fail_job(job, code, "", lease); !r && !is_withdrawn(r.error_code())) {
        std::fprintf(stderr, "lyrafold-worker: Auftrag %s: %s\n", job.c_str(), r.error().c_str());
    }
}

// Waits up to `timeout` for progress from the children and reports it; a report the service
// refuses because the job is no longer ours ends that job's child.
void pass_progress(JobQueue& queue, std::map<pid_t, Running>& running, Clock::duration timeout) {
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (const auto& [pid, job] : running) {
        if (job.progress_fd < 0 || job.withdrawn) continue;
        fds.push_back({job.progress_fd, POLLIN, 0});
        pids.push_back(pid);
    }
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Running& job = running[pids[i]];
        const ProgressReading reading = read_progress(job.progress_fd);
        if (reading.percent) {
            auto r = queue.report_progress(job.job, *reading.percent, job.lease);
            if (!r && is_withdrawn(r.error_code())) {
                kill(pids[i], SIGKILL);
                job.withdrawn = true;
            }
        }
        if (reading.closed) {
            close(job.progress_fd);
            job.progress_fd = -1;
        }
    }
}

// Collects ended children and fails the jobs whose process ended without reporting; kills a
// child past its wall time.
void reap(JobQueue& queue, std::map<pid_t, Running>& running, const WorkerOptions& options) {
    for (auto it = running.begin(); it != running.end();) {
        int status = 0;
        const pid_t pid = waitpid(it->first, &status, WNOHANG);
        if (pid == 0) {
            if (Clock::now() - it->second.started > std::chrono::seconds(options.time_limit_s)) kill(it->first, SIGKILL);
            ++it;
            continue;
        }
        const Running& job = it->second;
        if (!job.withdrawn && !(WIFEXITED(status) && WEXITSTATUS(status) == kJobReported)) {
            report_failure(queue, job.job, abnormal_end_code(status), job.lease);
        }
        if (job.progress_fd >= 0) close(job.progress_fd);
        it = running.erase(it);
    }
}

}  // namespace

void request_stop() { stop_requested = true; }

const char* abnormal_end_code(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        if (sig == SIGXCPU || sig == SIGALRM) return failure::kTooLong;
        if (sig == SIGKILL) return failure::kLimitKilled;
        return failure::kCrashed;
    }
    return failure::kFailed;
}

int supervise(const WorkerOptions& options, JobQueue& queue, const JobProcess& process) {
    stop_requested = false;
    std::map<pid_t, Running> running;
    bool claimed_once = false;
    int status_code = 0;
    const auto pause = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.poll_s));

    while (!stop_requested) {
        reap(queue, running, options);
        if (options.once && claimed_once && running.empty()) break;
        if (int(running.size()) >= options.jobs || (options.once && claimed_once)) {
            pass_progress(queue, running, std::chrono::milliseconds(100));
            continue;
        }
        auto claim = queue.claim_job(options.lease_s);
        if (!claim) {
            std::fprintf(stderr, "lyrafold-worker: %s\n", claim.error().c_str());
            if (options.once) return 1;
            pass_progress(queue, running, pause);
            continue;
        }
        if (!*claim) {
            if (options.once && running.empty()) break;
            pass_progress(queue, running, pause);
            continue;
        }
        claimed_once = true;
        auto job = parse_claim(**claim);
        if (!job) {
            // A claim that cannot be worked on fails at once, when it names itself well enough.
            const auto& row = **claim;
            const std::string id = row.value("id", std::string()), lease = row.value("lease", std::string());
            if (is_uuid(id) && (lease.empty() || is_uuid(lease))) report_failure(queue, id, job.error_code(), lease);
            else std::fprintf(stderr, "lyrafold-worker: Auftrag nicht lesbar (%s)\n", job.error_code().c_str());
            continue;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            report_failure(queue, job->id, failure::kNotStarted, job->lease);
            status_code = 1;
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            limit_child(options);
            std::_Exit(process(*job, fds[1]));
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            report_failure(queue, job->id, failure::kNotStarted, job->lease);
            status_code = 1;
            continue;
        }
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        running[pid] = {job->id, job->lease, Clock::now(), fds[0], false};
    }
    // Stopped: the jobs in hand die with us and return to the queue once their leases run out.
    for (const auto& [pid, job] : running) kill(pid, SIGKILL);
    for (const auto& [pid, job] : running) {
        waitpid(pid, nullptr, 0);
        if (job.progress_fd >= 0) close(job.progress_fd);
    }
    return status_code;
}

int run_worker(const WorkerOptions& options) {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    ServiceClient service(options.service);
    return supervise(options, service,
                     [&options](const Job& job, int progress_fd) { return job_process(options, job, progress_fd); });
}

}  // namespace lyrafold::worker
