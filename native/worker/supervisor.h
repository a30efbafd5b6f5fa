// The supervisor: claims jobs from the queue, runs each in a child process under memory and
// time limits, passes the child's progress on to the service (which keeps the job's lease), and
// ends a child whose job was cancelled or handed to another worker by killing it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "worker/job.h"
#include "worker/service_client.h"

namespace lyrafold::worker {

struct WorkerOptions {
    ServiceConfig service;
    bool once = false;             // one claim, then stop
    int jobs = 1;                  // jobs at once
    std::uint64_t memory_mb = 3072;
    int time_limit_s = 1200;       // wall time of one job
    double poll_s = 2.0;           // pause between claims while the queue is empty
    int lease_s = 120;             // a claimed job's lease; renewed at least every third of it
};

// Runs until stopped by SIGINT/SIGTERM (or after one claim with `once`). Returns the exit
// status of the program.
int run_worker(const WorkerOptions& options);

// What a job's child process runs: the job, and the pipe its progress goes to (see
// ProgressPipe). Returns the process's exit status: kJobReported once the job's outcome is with
// the service (or the job is no longer ours), kJobUnreported when the child could not tell it.
using JobProcess = std::function<int(const Job& job, int progress_fd)>;
inline constexpr int kJobReported = 0;
inline constexpr int kJobUnreported = 3;

// The supervisor's loop over `queue`, each job run by `process` in a child. run_worker is this
// with the service and perform_job.
int supervise(const WorkerOptions& options, JobQueue& queue, const JobProcess& process);

// Makes the loop end as SIGTERM does.
void request_stop();

// The failure code of a job whose process ended without reporting (signal or exit status).
const char* abnormal_end_code(int wait_status);

}  // namespace lyrafold::worker
