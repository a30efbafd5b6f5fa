// The worker's side of the service: procedures through PostgREST (`/rest/v1/rpc/<name>`)
// and objects through the storage API
// (`/storage/v1/object/...`), all with the service-role key. Every request goes to the one
// service address; redirects are not followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lyrafold::worker {

struct ServiceConfig {
    std::string url;  // origin of the service, e.g. http://127.0.0.1:54321
    std::string key;  // the service-role key
};

// Reads the key from a file (surrounding white space dropped); an empty file is refused.
Result<std::string> read_key_file(const std::filesystem::path& path);

// The queue's calls, which the supervisor makes (and a test may answer).
class JobQueue {
public:
    virtual ~JobQueue() = default;
    // The next job in the queue's order (or one whose lease ran out), or none. The job is
    // leased to this worker for `lease_s` seconds and carries its lease token in "lease" and
    // everything it needs in "input"; each progress report renews the lease. Calls with the
    // token are refused once the job is no longer this worker's (`is_withdrawn`); an empty
    // token acts as the job's holder.
    virtual Result<std::optional<nlohmann::json>> claim_job(int lease_s) = 0;
    virtual Result<Unit> report_progress(const std::string& job, int percent, const std::string& lease) = 0;
    // `code` says what failed (see failure:: in job.h); `detail` is the failure's own words, if any.
    virtual Result<Unit> fail_job(const std::string& job, const std::string& code, const std::string& detail,
                                  const std::string& lease) = 0;
};

// Failed calls carry the service's error code (the SQL state of a refused procedure) in
// Error::code.
// A singer's voice file of a mix, as the mix's row records it.
struct MixVoice {
    std::string user_id;
    std::string path;
};

class ServiceClient : public JobQueue {
public:
    explicit ServiceClient(ServiceConfig config);

    Result<std::optional<nlohmann::json>> claim_job(int lease_s) override;
    Result<Unit> report_progress(const std::string& job, int percent, const std::string& lease) override;
    Result<Unit> fail_job(const std::string& job, const std::string& code, const std::string& detail,
                          const std::string& lease) override;
    Result<Unit> finish_song_job(const std::string& job, std::int64_t duration_ms, const std::string& instrumental,
                                 const std::string& vocals, const std::string& chart_path, const nlohmann::json& chart,
                                 const std::string& lease);
    Result<Unit> finish_mix_job(const std::string& job, std::int64_t duration_ms, const std::string& wav,
                                const std::string& mp3, const std::vector<MixVoice>& voices, const std::string& lease);

    // Downloads an object into `file` (created anew, removed on failure), at most `max_bytes`.
    // Answers false when the object does not exist.
    Result<bool> download(const std::string& bucket, const std::string& path, const std::filesystem::path& file,
                          std::uint64_t max_bytes);
    // Uploads a file as the object, replacing an older one in one step.
    Result<Unit> upload(const std::string& bucket, const std::string& path, const std::filesystem::path& file,
                        const std::string& content_type);
    Result<Unit> remove(const std::string& bucket, const std::vector<std::string>& paths);

private:
    Result<nlohmann::json> rpc(const std::string& name, const nlohmann::json& args);
    ServiceConfig config_;
};

// The codes with which the service refuses a job call once the job is no longer this
// worker's: it is not running (cancelled, removed), or its lease ran out and another worker
// claimed it.
inline constexpr const char* kJobNotRunning = "LJ001";
inline constexpr const char* kJobReassigned = "LJ002";
bool is_withdrawn(const std::string& error_code);

// Whether a text is a UUID in its usual hyphenated form.
bool is_uuid(const std::string& text);

// Whether an object path is a plain relative path (no empty, "." or ".." segment).
bool is_plain_object_path(const std::string& path);

}  // namespace lyrafold::worker
