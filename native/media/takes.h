// The local store of recorded takes: <id>.wav and <id>.json side by side in the audio root.
// Nothing is held in memory; every operation reads the directory afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "media/take.h"
#include "base/app_handle.h"
#include "base/result.h"

namespace lyrafold {

inline constexpr std::uint64_t kStorageQuota = 2'000'000'000;
inline constexpr const char* kStorageFull = "Lokaler Audiospeicher voll. Bitte alte Takes löschen.";
inline constexpr const char* kTakeUnreadable = "Take kann nicht gelesen werden.";

struct LocalTake {
    Take take;
    std::filesystem::path wav;  // not checked for existence
};

// The take's record and WAV path, for its owner only.
Result<LocalTake> local_take(const AppHandle& app, const std::string& id, const std::string& user_id);

// Writes the WAV file completely, then the compact JSON record. On failure both files are
// deleted (errors ignored) and the first step's error is returned, so a failed save leaves
// neither file behind.
// A record being written lies under its final name plus this suffix until it is complete.
inline constexpr const char* kRecordPartSuffix = ".part";
std::filesystem::path record_part_path(const std::filesystem::path& json_path);

Result<Unit> save_take(std::span<const float> samples, const Take& take, const std::filesystem::path& wav_path,
                       const std::filesystem::path& json_path);

// Sum of the sizes of all entries directly in `root`; an entry whose size cannot be read
// counts 0, sub-directories are not entered.
Result<std::uint64_t> storage_use(const std::filesystem::path& root);

// Refuses a new run when the storage use is above kStorageQuota (the quota itself passes).
Result<Unit> check_storage_quota(const std::filesystem::path& root);

// audio_takes: the user's takes of one session, oldest first, equal times by id.
Result<std::vector<Take>> list_takes(const AppHandle& app, const std::string& user_id, const std::string& session_id);

// audio_read_take: the WAV file's bytes, unchanged.
Result<std::vector<std::uint8_t>> read_take(const AppHandle& app, const std::string& id, const std::string& user_id);

// audio_delete_take: removes the WAV file, then the JSON file; a missing file counts as deleted.
Result<Unit> delete_take(const AppHandle& app, const std::string& id, const std::string& user_id);

}  // namespace lyrafold
