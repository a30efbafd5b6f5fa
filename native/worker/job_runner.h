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
};

// Runs until stopped by SIGINT/SIGTERM (or after one claim with `once`). Returns the exit
// status of the program.
int run_worker(const WorkerOptions& options);

// One job, from its row to its finish (or fail): inputs into `work_dir`, results to the
// service. Progress reaches the service at least every 5 % and every 10 s.
Result<Unit> process_job(ServiceClient& service, const nlohmann::json& job, const std::filesystem::path& work_dir);

// The text a job fails with when its process ends without reporting (signal or exit status).
std::string abnormal_end_text(int wait_status);

}  // namespace lyrafold::worker
