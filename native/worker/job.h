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

// Codes of a claim the worker cannot work on (Error::code of parse_claim).
namespace claim_error {
inline constexpr const char* kBadId = "claim.bad_id";              // id, band or lease is no UUID
inline constexpr const char* kUnknownKind = "claim.unknown_kind";
inline constexpr const char* kMissingInput = "claim.missing_input";  // the job's rows are gone
inline constexpr const char* kForeignPath = "claim.foreign_path";    // a path outside the job's band
inline constexpr const char* kMissingStem = "claim.missing_stem";    // the song has no accompaniment
inline constexpr const char* kBadSettings = "claim.bad_settings";
inline constexpr const char* kIncompleteTake = "claim.incomplete_take";
}  // namespace claim_error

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
