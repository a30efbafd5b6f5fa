// The job protocol: what a claimed job is (read once from the claim, which carries everything
// the job needs), and how a job turns its inputs into results delivered to the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "worker/progress.h"
#include "worker/service_client.h"

namespace lyrafold::worker {

// Why a job failed: the code the service stores with the failure (jobs.error_code) and the page
// words (ui/service/jobFailures.ts); the worker itself has no text for these. A failure
// without one of these codes is reported as kProcessing with its own words.
namespace failure {
// A claim the worker cannot work on (parse_claim).
inline constexpr const char* kBadId = "claim.bad_id";              // id, band or lease is no UUID
inline constexpr const char* kUnknownKind = "claim.unknown_kind";
inline constexpr const char* kMissingInput = "claim.missing_input";  // the job's rows are gone
inline constexpr const char* kForeignPath = "claim.foreign_path";    // a path outside the job's band
inline constexpr const char* kMissingStem = "claim.missing_stem";    // the song has no accompaniment
inline constexpr const char* kBadSettings = "claim.bad_settings";
inline constexpr const char* kIncompleteTake = "claim.incomplete_take";
// Running the job.
inline constexpr const char* kOriginalMissing = "job.original_missing";
inline constexpr const char* kTakeMissing = "job.take_missing";
inline constexpr const char* kNoWorkspace = "job.no_workspace";
inline constexpr const char* kOutOfMemory = "job.out_of_memory";
inline constexpr const char* kNotStarted = "job.not_started";
// The job's process ended without reporting: past its CPU time, killed (time or memory
// limit), crashed, or ended without telling the service.
inline constexpr const char* kTooLong = "job.too_long";
inline constexpr const char* kLimitKilled = "job.limit_killed";
inline constexpr const char* kCrashed = "job.crashed";
inline constexpr const char* kFailed = "job.failed";
// Any other failure, told in its own words (a decoder's message, the service's answer).
inline constexpr const char* kProcessing = "job.processing";
}  // namespace failure

struct SongJobClaim {
    std::string song_id;  // the song's folder, where its results go
    std::string title;
    std::string artist;
    std::string original_path;
    std::string lyrics_path;
};

struct ClaimedTake {
    std::string storage_path;
    std::int64_t start_sample = 0;
    std::string user_id;  // the singer; empty when the claim does not say
};

struct MixJobClaim {
    std::string session_id;  // the session's folder, where its mixes go
    std::string preset;
    bool autotune = false;
    double strength = 0.4;
    bool guide = false;
    nlohmann::json chart;
    std::string instrumental_path;
    std::optional<std::string> vocals_path;  // only when it lies in the band
    std::vector<ClaimedTake> takes;
};

struct Job {
    std::string id;
    std::string group;
    std::string lease;  // empty: acts as the job's holder
    std::variant<SongJobClaim, MixJobClaim> input;
};

// A claim row as `claim_job` answers it. Every id, path and setting is checked here, once.
Result<Job> parse_claim(const nlohmann::json& row);

// Runs a parsed job in `work_dir`: fetches its inputs, runs it, stores its results while the
// lease is held and finishes it. A job that is no longer this worker's ends with an error whose
// code `is_withdrawn`, having stored, reported and removed nothing more.
Result<Unit> perform_job(ServiceClient& service, const Job& job, const std::filesystem::path& work_dir,
                         const Progress& progress);

}  // namespace lyrafold::worker
