/*
 * Keeps the per-user audio folder, downloads signed service addresses into fresh cache files there
 * and records them in the shared prepared-source table. prepare_source runs the address check
 * first, so a rejected address touches neither network nor disk. It then drives one libcurl
 * transfer whose header and write callbacks share a Transfer record. The cache file is created
 * only once the response head passes, and DownloadFile deletes it on every exit before finish
 * succeeds. Only a finished file is entered in the table under its new id; release_source and
 * prepared_file use the same lock, and cleanup_cache removes stale files at start-up.
 */
#include "media/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <curl/curl.h>

#include "media/uuid.h"
#include "media/web_address.h"

namespace lyrafold {

namespace fs = std::filesystem;

namespace {

// User-facing error texts. The test file repeats the kNotAllowed text word for word, so the two
// must change together.
constexpr const char* kLockBroken = "Audio-Speicher gesperrt.";
constexpr const char* kInterrupted = "Audio-Download unterbrochen.";
constexpr const char* kTooLarge = "Audio-Datei zu groß.";
constexpr const char* kNotAllowed = "Nur private HTTPS-Audioadressen dieses Servers sind erlaubt.";
// Every accepted path must start with this prefix, trailing slash included. A path that is exactly
// /storage/v1/object/sign, or a sibling such as /storage/v1/object/public, therefore fails.
constexpr std::string_view kSignedPath = "/storage/v1/object/sign/";

}  // namespace

// create_directories succeeds when the folder already exists. The permissions are replaced on
// every call, so a folder widened since then is reset to 0700. An error from either step, such as
// the data path being a regular file, is returned as its message text.
Result<fs::path> root(const AppHandle& app) {
    auto base = app.local_data_dir();
    if (!base) return Error{base.error()};
    fs::path dir = *base / "audio";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail(ec.message());
    return dir;
}

// Deletes by name and age only. Any error while listing ends the pass, but success is still
// reported. Failed lstat and unlink calls are skipped, so one bad entry never blocks start-up.
Result<Unit> cleanup_cache(const AppHandle& app) {
    auto dir = root(app);
    if (!dir) return Error{dir.error()};
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return fail(ec.message());
    // One clock reading serves the whole pass, so every entry is aged against the same instant.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        struct stat st {};
        // lstat reads a symbolic link's own time, not its target's, and unlink later removes only
        // the link.
        if (::lstat(p.c_str(), &st) != 0) continue;
        const struct timespec& m = st.st_mtim;
        // An mtime ahead of the clock would give a negative age. Example of the age below: now at
        // 100.2 s and an mtime of 40.5 s give 60 − 1 = 59 seconds.
        if (m.tv_sec > now.tv_sec || (m.tv_sec == now.tv_sec && m.tv_nsec > now.tv_nsec)) continue;  // in the future
        // Age in whole seconds, fractions dropped.
        const std::int64_t age = static_cast<std::int64_t>(now.tv_sec - m.tv_sec) - (now.tv_nsec < m.tv_nsec ? 1 : 0);
        const std::string name = p.filename().string();
        bool remove = false;
        // The comparison is strictly greater, so a cache file exactly 86,400 s old survives this
        // pass. The prefix alone decides, whatever the extension.
        if (name.rfind("cache-", 0) == 0 && age > 86'400) remove = true;
        // Only .wav files whose stem is a uuid count as recordings, and they are removed only when
        // the matching .json is absent.
        if (p.extension() == ".wav" && is_uuid(p.stem().string())) {
            fs::path json = p;
            json.replace_extension(".json");
            struct stat js {};
            // A recording whose metadata never got written: an interrupted save.
            if (::stat(json.c_str(), &js) != 0 && age > 3'600) remove = true;
        }
        // unlink errors are ignored; a file that cannot be deleted stays and is checked again on
        // the next run.
        if (remove) ::unlink(p.c_str());
    }
    return ok();
}

// ---------------------------------------------------------------------------------------
// Address check

namespace {

// A bad url is reported before a bad origin. The parsed address itself is returned, so
// prepare_source downloads exactly the object that was checked rather than a second parse of the
// string.
Result<Url> checked_address(const std::string& url, const std::string& origin) {
    auto u = parse_url(url);
    if (!u) return fail("Ungültige Audio-Adresse.");
    auto o = parse_url(origin);
    if (!o) return fail("Ungültiger Server.");
    auto uo = origin_of(u->get());
    auto oo = origin_of(o->get());
    auto path = url_part(u->get(), CURLUPART_PATH);
    const bool credentials = url_part(u->get(), CURLUPART_USER) || url_part(u->get(), CURLUPART_PASSWORD);
    // Plain http only from a service on this machine, where nothing crosses a network.
    if (!uo || !oo || !is_secure_or_local(*uo) || *uo != *oo || !path || path->rfind(kSignedPath, 0) != 0 ||
        credentials)
        return fail(kNotAllowed);
    return std::move(*u);
}

}  // namespace

// Runs the same checks as the download but drops the parsed address, for callers that only
// validate.
Result<Unit> check_source_address(const std::string& url, const std::string& origin) {
    auto r = checked_address(url, origin);
    if (!r) return Error{r.error()};
    return ok();
}

// ---------------------------------------------------------------------------------------
// Download

namespace {

// The cache file being written. Unless marked complete, discarding it deletes the file,
// so no failure path leaves a partial download behind.
class DownloadFile {
public:
    explicit DownloadFile(fs::path path) : path_(std::move(path)) {}
    // Closes a descriptor that is still open. The file is deleted only if this object created it
    // and finish did not succeed, so a file that O_EXCL refused is never removed here.
    ~DownloadFile() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !complete_) ::unlink(path_.c_str());
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Exclusive creation: an existing file is never written over.
    bool create() {
        // The process umask reduces the 0666 mode, and the folder's 0700 already limits access.
        // O_CLOEXEC keeps the descriptor out of child processes.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created_ = fd_ >= 0;
        return created_;
    }
    bool is_open() const { return fd_ >= 0; }

    // Loops because write may accept fewer bytes than asked; for example, 256 KiB with a first
    // write of 100 KiB leaves 156 KiB for the next pass. EINTR retries the same chunk, and every
    // other error is reported with the out-of-space text.
    Result<Unit> write(const char* data, std::size_t n) {
        if (fd_ < 0) return fail("Download bereits geschlossen.");
        while (n > 0) {
            ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail("Nicht genug Platz für Audio.");
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return ok();
    }

    // fd_ is cleared before close, so the destructor never closes the descriptor twice, even when
    // close fails. Only a successful close marks the file complete. A failed close, or a second
    // call, returns the error and leaves the destructor to delete the file.
    Result<Unit> finish() {
        int fd = fd_;
        fd_ = -1;
        if (fd < 0 || ::close(fd) != 0) return fail("Nicht genug Platz für Audio.");
        complete_ = true;
        return ok();
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool created_ = false;
    bool complete_ = false;
};

// Both libcurl callbacks reach this record through their user pointer. It lives on
// prepare_source's stack for the whole of curl_easy_perform.
struct Transfer {
    CURL* curl = nullptr;
    DownloadFile* file = nullptr;
    // Set once a final, non-1xx status has been seen, whether or not its checks pass, so the head
    // checks never run twice.
    bool head_done = false;
    // Counts the body bytes written so far; write_cb keeps it at or below kMaxSourceBytes.
    std::uint64_t total = 0;
    std::optional<std::string> error;  // set by a callback that stopped the transfer
};

// Runs at the end of the response head: status and declared length are checked and the
// cache file is created only after both pass.
bool on_head(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;  // an interim 1xx head; the real one follows
    t.head_done = true;
    // Every 4xx and 5xx answer gets the same expired-link text. 2xx and 3xx go on, so a redirect's
    // own body becomes the download.
    if (status >= 400) {
        t.error = "Audio-Link abgelaufen. Bitte erneut laden.";
        return false;
    }
    // declared stays -1 when the answer gives no length, and -1 never exceeds the limit, so such
    // bodies are only checked byte by byte in write_cb. A declared length exactly equal to
    // kMaxSourceBytes passes.
    curl_off_t declared = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(kMaxSourceBytes)) {
        t.error = kTooLarge;
        return false;
    }
    // The file is created only here, after status and length have passed, so a rejected answer
    // leaves nothing on disk.
    if (!t.file->create()) {
        t.error = "Audio-Cache kann nicht angelegt werden.";
        return false;
    }
    return true;
}

// libcurl passes each header line with its terminator, so the empty line ending a head arrives as
// CRLF or as a bare LF. Returning 0 instead of n makes libcurl abort the transfer. After a 1xx
// head, head_done is still false, so the next blank line is checked again.
std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (blank && !t.head_done && !on_head(t)) return 0;
    return n;
}

// Runs on_head itself if body bytes arrive before any blank header line was seen. Example: with
// total at 219,999,990, a 20-byte chunk would reach 220,000,010, which is over the limit, so it is
// not written and the transfer stops. A chunk that lands exactly on 220,000,000 is kept.
std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.head_done && !on_head(t)) return 0;
    if (t.total + n > kMaxSourceBytes) {
        t.error = kTooLarge;
        return 0;
    }
    if (auto r = t.file->write(data, n); !r) {
        t.error = r.error();
        return 0;
    }
    t.total += n;
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// curl_global_init runs once, under the thread-safe initialisation of a function-local static. A
// failure is cached and never retried, so every later download then fails as unavailable.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace

// The address check comes before root, so a rejected address creates no folder and sends no
// request. The id is drawn before the download and names both the cache file and the table entry.
Result<std::string> prepare_source(const AppHandle& app, AudioState& state, const std::string& url,
                                   const std::string& origin, const DownloadOptions& options) {
    auto address = checked_address(url, origin);
    if (!address) return Error{address.error()};
    // The dereference relies on checked_address having already obtained this origin. Restricting
    // libcurl's protocols to this one scheme below keeps the transfer on it.
    const std::string scheme = origin_of(address->get())->scheme;
    auto dir = root(app);
    if (!dir) return Error{dir.error()};
    const std::string id = new_uuid();
    const fs::path target = *dir / ("cache-" + id + ".audio");

    if (!curl_ready()) return fail("Download nicht verfügbar.");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("Download nicht verfügbar.");
    // file is declared after curl and so is destroyed before it. On every early return below, the
    // partial file is closed and deleted.
    DownloadFile file(target);
    Transfer t;
    t.curl = curl.get();
    t.file = &file;
    CURL* c = curl.get();
    // Redirects are not followed, so the checked address is the only one contacted. The time limit
    // covers the whole exchange, NOSIGNAL keeps libcurl's timeouts off signals while several
    // threads download, and peer and host verification are forced on.
    bool set = curl_easy_setopt(c, CURLOPT_CURLU, address->get()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count())) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    // With a CA file, the default certificate directory is cleared, so only that file's
    // authorities are trusted.
    if (set && !options.ca_file.empty())
        set = curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    if (!set) return fail("Download nicht verfügbar.");

    const CURLcode rc = curl_easy_perform(c);
    // A callback's own text takes precedence over libcurl's code, which is a write error whenever
    // a callback returned 0. Any other failure, timeouts and certificate errors included, gives
    // the interrupted text.
    if (t.error) return Error{*t.error};
    if (rc != CURLE_OK) return fail(kInterrupted);
    // A body of zero bytes never reaches the write callback.
    if (!t.head_done && !on_head(t)) return Error{*t.error};
    // Creates the file if no callback did, so an answer with an empty body is still stored as a
    // zero-byte file.
    if (!file.is_open() && !file.create()) return fail("Audio-Cache kann nicht angelegt werden.");
    // finish must succeed before registration; otherwise the destructor of file deletes the
    // download.
    if (auto r = file.finish(); !r) return Error{r.error()};

    auto table = state.prepared.lock();
    if (!table) return fail(kLockBroken);  // the complete file stays until the start-up clean-up
    (*table)->emplace(id, target);
    return id;
}

// Unknown ids succeed, so releasing twice does nothing the second time. A failed remove is
// ignored, and the entry is dropped anyway.
Result<Unit> release_source(AudioState& state, const std::string& id) {
    auto table = state.prepared.lock();
    if (!table) return fail(kLockBroken);
    auto it = (*table)->find(id);
    if (it != (*table)->end()) {
        // Deleted under the lock, so a concurrent lookup finds the entry with its file or nothing.
        std::error_code ec;
        fs::remove(it->second, ec);
        (*table)->erase(it);
    }
    return ok();
}

// Copies the path while holding the lock. The entry stays, so later calls still find it until
// release_source.
Result<fs::path> prepared_file(AudioState& state, const std::string& id, std::string_view missing) {
    auto table = state.prepared.lock();
    if (!table) return fail(kLockBroken);
    auto it = (*table)->find(id);
    if (it == (*table)->end()) return fail(std::string(missing));
    return it->second;
}

}  // namespace lyrafold
