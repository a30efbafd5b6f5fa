// Working the service's queue: claim a job, run it in a child process under memory and time
// limits, report its progress, deliver its results, and finish or fail it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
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

// One job, from its row (with its lease token) to its finish (or fail): inputs into `work_dir`,
// results to the service. Progress reaches the service at least every 5 %, every 9 s and every
// third of `lease_s`, which keeps the lease. Results are stored only while the lease is held; a
// job that went to another worker ends without storing, reporting or removing anything.
Result<Unit> process_job(ServiceClient& service, const nlohmann::json& job, const std::filesystem::path& work_dir,
                         int lease_s = 120);

// The text a job fails with when its process ends without reporting (signal or exit status).
std::string abnormal_end_text(int wait_status);

}  // namespace lyrafold::worker
