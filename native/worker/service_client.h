// The worker's side of the service: procedures through PostgREST (`/rest/v1/rpc/<name>`),
// rows through `/rest/v1/<table>`, and objects through the storage API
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

class ServiceClient {
public:
    explicit ServiceClient(ServiceConfig config);

    // The oldest queued job (or one whose lease ran out), or none. The job is leased to this
    // worker for `lease_s` seconds and carries its lease token in "lease"; each progress report
    // renews the lease. Calls with the token are refused once the job went to another worker
    // (`is_withdrawn`); an empty token acts as the job's holder.
    Result<std::optional<nlohmann::json>> claim_job(int lease_s);
    Result<Unit> report_progress(const std::string& job, int percent, const std::string& lease);
    Result<Unit> fail_job(const std::string& job, const std::string& message, const std::string& lease);
    Result<Unit> finish_song_job(const std::string& job, std::int64_t duration_ms, const std::string& instrumental,
                                 const std::string& vocals, const std::string& chart_path, const nlohmann::json& chart,
                                 const std::string& lease);
    Result<Unit> finish_mix_job(const std::string& job, std::int64_t duration_ms, const std::string& wav,
                                const std::string& mp3, const std::string& lease);

    // The one row of `table` whose `column` equals `id` (a UUID), with the given columns.
    Result<nlohmann::json> row(const std::string& table, const std::string& column, const std::string& id,
                               const std::string& columns);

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

// Whether the service refused a job call because the job is no longer this worker's: it was
// cancelled, or its lease ran out and another worker claimed it.
bool is_withdrawn(const std::string& service_error);

// Whether a text is a UUID in its usual hyphenated form.
bool is_uuid(const std::string& text);

// Whether an object path is a plain relative path (no empty, "." or ".." segment).
bool is_plain_object_path(const std::string& path);

}  // namespace lyrafold::worker
