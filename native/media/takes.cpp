/*
 * Keeps each take as a WAV file and a JSON record named by its id in the audio root. Saving writes
 * and syncs the WAV, then writes and syncs the record under a ".part" name and renames it into
 * place, so a ".json" name only appears over a whole record. Lookups check that the id is a UUID,
 * read and parse the record, and compare its userId before giving out the WAV path. Listing
 * rescans the directory on each call, and storage use sums entry sizes for the quota check.
 */
#include "media/takes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "media/decode.h"
#include "media/wav_writer.h"
#include "media/cache.h"
#include "base/uuid.h"

namespace lyrafold {

namespace fs = std::filesystem;

namespace {

// Returned whenever a caller's id fails is_uuid; such ids never reach the file names built from
// them, as "../x" shows in the tests.
constexpr const char* kBadId = "Ungültige Audio-ID.";

// Gives the system's own text for an errno value, which becomes the error string callers see.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The whole file, or nothing when it cannot be opened or read.
template <typename Bytes>
std::optional<Bytes> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes data;
    struct stat st {};
    // The size is only a hint for reserve; reading goes on to end of file whatever fstat said or
    // whether it failed.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        // EINTR retries the read; any other error closes the descriptor and returns nothing, so
        // callers cannot tell a missing file from an unreadable one.
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return data;
}

std::optional<Take> parse_take(const std::string& text) {
    // Parsing with exceptions off: malformed text gives a discarded value instead of a throw.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    auto t = take_from_json(j);
    if (!t) return std::nullopt;
    return std::move(*t);
}

// Writes the file and makes it durable before returning.
Result<Unit> write_text(const fs::path& path, const std::string& text) {
    // O_TRUNC means a ".part" left by a killed save is simply overwritten; the 0666 mode is still
    // reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno_text(errno));
    const char* p = text.data();
    std::size_t n = text.size();
    // write may accept fewer bytes than asked; the loop advances until every byte is written.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may change it.
            int e = errno;
            ::close(fd);
            return fail(errno_text(e));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    // Syncing before close and before the caller's rename means the data is on disk before the
    // record becomes visible under its final name.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(errno_text(e));
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return ok();
}

Result<Unit> make_durable(const fs::path& path) {
    // Syncs a file that was already written elsewhere (the WAV) by reopening it read-only.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    const bool synced = ::fsync(fd) == 0;
    // Captured straight after fsync, before close can overwrite it; it is only used when the sync
    // failed.
    const int e = errno;
    ::close(fd);
    if (!synced) return fail(errno_text(e));
    return ok();
}

}  // namespace

// Appends to the whole name, so "x.json" becomes "x.json.part"; its extension is then ".part",
// which list_takes skips.
fs::path record_part_path(const fs::path& json_path) {
    fs::path part = json_path;
    part += kRecordPartSuffix;
    return part;
}

Result<LocalTake> local_take(const AppHandle& app, const std::string& id, const std::string& user_id) {
    if (!is_uuid(id)) return fail(kBadId);
    auto dir = root(app);
    if (!dir) return Error{dir.error()};
    auto text = read_whole<std::string>(*dir / (id + ".json"));
    if (!text) return fail("Take nicht gefunden.");
    auto take = parse_take(*text);
    if (!take) return fail("Take-Metadaten beschädigt.");
    // Ownership is checked only after a successful parse, giving a stranger a different error from
    // a missing or damaged record.
    if (take->userId != user_id) return fail("Dieser Take gehört einem anderen Konto.");
    // The WAV path is built from the id, not taken from the record.
    return LocalTake{std::move(*take), *dir / (id + ".wav")};
}

Result<Unit> save_take(std::span<const float> samples, const Take& take, const fs::path& wav_path,
                       const fs::path& json_path) {
    // The record appears only complete: written under a temporary name, then renamed into
    // place once the WAV is complete, so a crash at any point leaves no damaged record.
    const fs::path part = record_part_path(json_path);
    // An immediately called lambda sends every early return through the one cleanup step below.
    auto written = [&]() -> Result<Unit> {
        if (auto r = write_wav(wav_path, samples); !r) return r;
        // The WAV is made durable before any record exists, so a visible record always has a
        // finished WAV.
        if (auto r = make_durable(wav_path); !r) return r;
        std::string text;
        // dump throws for text that is not valid UTF-8; catching it keeps the cleanup below
        // running.
        try {
            text = to_json(take).dump();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        if (auto r = write_text(part, text); !r) return r;
        // rename puts the finished record in place in one step; until then only the ".part" name
        // exists.
        if (::rename(part.c_str(), json_path.c_str()) != 0) return fail(errno_text(errno));
        return ok();
    }();
    // Each removal is attempted whatever step failed, with errors swallowed by `ec`, and the first
    // error is returned unchanged.
    if (!written) {
        std::error_code ec;
        fs::remove(wav_path, ec);
        fs::remove(part, ec);
        fs::remove(json_path, ec);
    }
    return written;
}

Result<std::uint64_t> storage_use(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(ec.message());
    std::uint64_t total = 0;
    // An increment error ends the scan, and the sum so far is returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat counts a symlink's own size, not its target's; st_size is the apparent length, so
        // sparse files count in full.
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_size > 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

Result<Unit> check_storage_quota(const fs::path& dir) {
    auto used = storage_use(dir);
    if (!used) return Error{used.error()};
    // Strictly greater: a total of exactly kStorageQuota passes, one byte more fails.
    if (*used > kStorageQuota) return fail(kStorageFull);
    return ok();
}

Result<std::vector<Take>> list_takes(const AppHandle& app, const std::string& user_id, const std::string& session_id) {
    if (!is_uuid(user_id) || !is_uuid(session_id)) return fail(kBadId);
    auto dir = root(app);
    if (!dir) return Error{dir.error()};
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return fail(ec.message());
    std::vector<Take> takes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The comparison is case-sensitive, so ".JSON" and ".part" files are skipped.
        if (it->path().extension() != ".json") continue;
        auto text = read_whole<std::string>(it->path());
        if (!text) continue;
        auto take = parse_take(*text);
        // Filtering uses the record's own fields, so the file name need not match the id.
        if (take && take->userId == user_id && take->sessionId == session_id) takes.push_back(std::move(*take));
    }
    // Sorting by time and then by id string gives a total order, e.g. ids "a…" and "b…" both at
    // 100 come before any take at 200.
    std::stable_sort(takes.begin(), takes.end(), [](const Take& a, const Take& b) {
        if (a.createdAtMs != b.createdAtMs) return a.createdAtMs < b.createdAtMs;
        return a.id < b.id;
    });
    return takes;
}

Result<std::vector<std::uint8_t>> read_take(const AppHandle& app, const std::string& id, const std::string& user_id) {
    auto take = local_take(app, id, user_id);
    if (!take) return Error{take.error()};
    auto bytes = read_whole<std::vector<std::uint8_t>>(take->wav);
    // A record with no WAV behind it gives its own error, distinct from "not found".
    if (!bytes) return fail(kTakeUnreadable);
    return std::move(*bytes);
}

Result<Unit> delete_take(const AppHandle& app, const std::string& id, const std::string& user_id) {
    auto take = local_take(app, id, user_id);
    if (!take) return Error{take.error()};
    fs::path json = take->wav;
    // "<id>.wav" becomes "<id>.json"; the record's path is derived from the WAV path.
    json.replace_extension(".json");
    for (const fs::path& p : {take->wav, json})
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return ok();
}

}  // namespace lyrafold
