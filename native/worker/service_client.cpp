/*
 * Talks to the service over HTTP through libcurl. perform builds every request, sends the key both
 * as an apikey header and as a bearer token, and either collects the body in memory or streams a
 * successful download into a file. rpc posts JSON to a named procedure and turns a non-2xx answer
 * into a failure carrying the service's code and message; the job calls are thin wrappers over it
 * that add the lease token when one is given. download, upload and remove use the storage object
 * endpoints, and each object path is validated by is_plain_object_path before it is escaped
 * segment by segment.
 */
#include "worker/service_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>

namespace lyrafold::worker {

namespace {

// Prefix of every transport failure, followed by curl's own error text.
constexpr const char* kUnreachable = "Der Dienst ist nicht erreichbar: ";

struct Response {
    long status = 0;
    std::string body;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;
    std::string body;                              // sent when not reading from `upload_file`
    std::optional<std::filesystem::path> upload_file;
    std::FILE* download_to = nullptr;              // the body goes here instead of `Response::body`
    std::uint64_t max_bytes = 0;                   // 0: no limit
    long timeout_s = 60;
};

// A libcurl write callback must return size·n to continue; anything less aborts the transfer.
std::size_t to_string(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// fread counts whole items, so multiplying by size gives bytes; it returns 0 at end of file or on
// a read error, which curl takes as the end of the upload.
std::size_t from_file(char* buffer, std::size_t size, std::size_t n, void* in) {
    return std::fread(buffer, size, n, static_cast<std::FILE*>(in)) * size;
}

// The request is taken by value so the key headers appended here never reach the caller's copy;
// the unique_ptrs free the handle and the header list on every return path.
Result<Response> perform(const ServiceConfig& config, Request request) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail(std::string(kUnreachable) + "curl");
    CURL* c = curl.get();
    curl_slist* headers = nullptr;
    request.headers.push_back("apikey: " + config.key);
    request.headers.push_back("Authorization: Bearer " + config.key);
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);

    Response response;
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Only http and https are allowed and redirects are not followed, so a 3xx status comes back
    // as the response and callers treat it as a failure. NOSIGNAL keeps libcurl from using signals
    // for its timeouts, which matters with several threads.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // Total time allowed for the transfer: 60 s by default, 600 s for storage downloads and
    // uploads.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_s);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> upload(nullptr, std::fclose);
    if (request.upload_file) {
        upload.reset(std::fopen(request.upload_file->c_str(), "rb"));
        if (!upload) return fail("Das Ergebnis " + request.upload_file->filename().string() + " fehlt.");
        std::error_code ec;
        const auto size = std::filesystem::file_size(*request.upload_file, ec);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        // CURLOPT_UPLOAD alone would make the request a PUT; setting the method again afterwards
        // sends request.method instead, which is POST for upload.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(c, CURLOPT_READFUNCTION, from_file);
        curl_easy_setopt(c, CURLOPT_READDATA, upload.get());
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(ec ? 0 : size));
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }
    // Error bodies are small and always read into memory; a download goes to its file only
    // once the status says it is the object.
    struct Sink {
        Response* response;
        std::FILE* file;
        std::uint64_t written = 0, max = 0;
        bool too_large = false;
        CURL* curl;
    } sink{&response, request.download_to, 0, request.max_bytes, false, c};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // The unary plus turns the capture-less lambda into a plain function pointer, which is what
    // curl's variadic setopt needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* p) -> std::size_t {
        auto* s = static_cast<Sink*>(p);
        long status = 0;
        // The status is asked for at each chunk; the headers have arrived before any body data, so
        // it is already known.
        curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
        if (s->file && status >= 200 && status < 300) {
            s->written += size * n;
            // Bytes are counted before writing, so the chunk that crosses the limit is never
            // written: with a maximum of 100, 80 written and a chunk of 30, 110 > 100 aborts. The
            // flag tells this abort apart from other write errors.
            if (s->max && s->written > s->max) {
                s->too_large = true;
                return 0;
            }
            return std::fwrite(data, size, n, s->file) * size;
        }
        // Bodies kept in memory stop at 1 MiB: once the stored body exceeds 1 << 20 bytes, the
        // next chunk aborts the transfer. The check comes before appending, so the body may end up
        // slightly larger.
        if (s->response->body.size() > (1u << 20)) return 0;
        return to_string(data, size, n, &s->response->body);
    });
    const CURLcode code = curl_easy_perform(c);
    // Checked before the curl code, because the abort itself also makes curl report a write error.
    if (sink.too_large) return fail("Die Datei ist größer als erlaubt.");
    if (code != CURLE_OK) return fail(std::string(kUnreachable) + (error[0] ? error : curl_easy_strerror(code)));
    // A non-2xx status is still a successful response here; each caller decides what it means.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// The service's own message for a failed request: PostgREST's and storage's JSON bodies
// carry it as "message"; the raw body or status otherwise.
std::string service_error(const Response& response) {
    // Parsing with exceptions off turns invalid JSON into a discarded value, which is not an
    // object. The keys are tried in order and the first string wins.
    auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (json.is_object()) {
        for (const char* key : {"message", "error", "msg"}) {
            if (json.contains(key) && json[key].is_string()) return json[key].get<std::string>();
        }
    }
    // A short raw body (under 300 bytes) is shown as it is; a long or empty one gives only the
    // status.
    if (!response.body.empty() && response.body.size() < 300) return response.body;
    return "Der Dienst antwortete mit HTTP " + std::to_string(response.status) + ".";
}

// PostgREST's code of a refused procedure: the SQL state, or its own PGRST… code.
std::string service_code(const Response& response) {
    // Returns an empty string when the body has no string "code", e.g. for a plain-text error.
    auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (json.is_object() && json.contains("code") && json["code"].is_string()) return json["code"].get<std::string>();
    return {};
}

// Escapes each '/'-separated segment and keeps the slashes: "a b/c" becomes "a%20b/c". Looping
// while at ≤ size also handles the last segment. Callers run is_plain_object_path first, so no
// segment is empty.
std::string escape_segments(const std::string& path) {
    std::string out;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        char* e = curl_easy_escape(nullptr, path.data() + at, int(end - at));
        if (!out.empty() || at > 0) out += '/';
        out += e ? e : "";
        curl_free(e);
        at = end + 1;
    }
    return out;
}

}  // namespace

// The pattern is compiled once and must match the whole text: 8-4-4-4-12 hex digits in either
// case.
bool is_uuid(const std::string& text) {
    static const std::regex pattern("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
    return std::regex_match(text, pattern);
}

// Rejects paths that are empty or longer than 1024, empty segments ("/a", "a/", "a//b"), "." and
// "..", and any segment with a control character below 0x20 or a backslash.
bool is_plain_object_path(const std::string& path) {
    if (path.empty() || path.size() > 1024) return false;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (unsigned char ch : segment) {
            if (ch < 0x20 || ch == '\\') return false;
        }
        at = end + 1;
    }
    return true;
}

// Leading and trailing whitespace, including a final newline, is trimmed; spaces inside are kept,
// but an inner line break means more than one key and fails.
Result<std::string> read_key_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Die Schlüsseldatei kann nicht gelesen werden: " + path.string());
    std::string key((std::istreambuf_iterator<char>(in)), {});
    const auto first = key.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return fail("Die Schlüsseldatei ist leer: " + path.string());
    key = key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
    if (key.find_first_of("\r\n") != std::string::npos) return fail("Die Schlüsseldatei enthält mehr als einen Schlüssel.");
    return key;
}

// Trailing slashes are removed so that the "/rest/…" and "/storage/…" suffixes appended later
// never produce a double slash.
ServiceClient::ServiceClient(ServiceConfig config) : config_(std::move(config)) {
    while (!config_.url.empty() && config_.url.back() == '/') config_.url.pop_back();
}

// A 2xx answer with an empty body becomes JSON null and an unreadable one a failure; a non-2xx
// answer fails with the service's code and its message.
Result<nlohmann::json> ServiceClient::rpc(const std::string& name, const nlohmann::json& args) {
    Request request;
    request.method = "POST";
    request.url = config_.url + "/rest/v1/rpc/" + name;
    request.headers = {"Content-Type: application/json", "Accept: application/json"};
    request.body = args.dump();
    auto response = perform(config_, std::move(request));
    if (!response) return Error{response.error()};
    if (response->status < 200 || response->status >= 300) return fail(service_code(*response), service_error(*response));
    if (response->body.empty()) return nlohmann::json(nullptr);
    auto json = nlohmann::json::parse(response->body, nullptr, false);
    if (json.is_discarded()) return fail("Der Dienst antwortete unlesbar.");
    return json;
}

namespace {

// The call's arguments with the lease token, when there is one.
nlohmann::json with_lease(nlohmann::json args, const std::string& lease) {
    // With an empty lease the arguments go out without p_lease.
    if (!lease.empty()) args["p_lease"] = lease;
    return args;
}

}  // namespace

// Only these two codes mean that the job was taken away from this worker; every other error code
// does not count as withdrawn.
bool is_withdrawn(const std::string& error_code) {
    return error_code == kJobNotRunning || error_code == kJobReassigned;
}

// Accepts either an array whose first row is an object or a single object with an "id"; any other
// answer means no job was waiting and gives an empty optional.
Result<std::optional<nlohmann::json>> ServiceClient::claim_job(int lease_s) {
    auto result = rpc("claim_job", {{"p_lease_seconds", lease_s}});
    if (!result) return result.failure();
    const auto& rows = *result;
    if (rows.is_array() && !rows.empty() && rows[0].is_object()) return std::optional<nlohmann::json>(rows[0]);
    if (rows.is_object() && rows.contains("id")) return std::optional<nlohmann::json>(rows);
    return std::optional<nlohmann::json>();
}

Result<Unit> ServiceClient::report_progress(const std::string& job, int percent, const std::string& lease) {
    auto r = rpc("report_job_progress", with_lease({{"p_job", job}, {"p_progress", percent}}, lease));
    if (!r) return r.failure();
    return ok();
}

Result<Unit> ServiceClient::fail_job(const std::string& job, const std::string& code, const std::string& detail,
                                     const std::string& lease) {
    nlohmann::json args{{"p_job", job}, {"p_code", code}};
    if (!detail.empty()) args["p_error"] = detail;
    auto r = rpc("fail_job", with_lease(std::move(args), lease));
    if (!r) return r.failure();
    return ok();
}

Result<Unit> ServiceClient::finish_song_job(const std::string& job, std::int64_t duration_ms,
                                            const std::string& instrumental, const std::string& vocals,
                                            const std::string& chart_path, const nlohmann::json& chart,
                                            const std::string& lease) {
    auto r = rpc("finish_song_job", with_lease({{"p_job", job},
                                                {"p_duration_ms", duration_ms},
                                                {"p_instrumental_path", instrumental},
                                                {"p_vocals_path", vocals},
                                                {"p_chart_path", chart_path},
                                                {"p_chart", chart}},
                                               lease));
    if (!r) return r.failure();
    return ok();
}

Result<Unit> ServiceClient::finish_mix_job(const std::string& job, std::int64_t duration_ms, const std::string& wav,
                                           const std::string& mp3, const std::vector<MixVoice>& voices,
                                           const std::string& lease) {
    // Each voice is sent as an object with its user_id and path.
    nlohmann::json listed = nlohmann::json::array();
    for (const MixVoice& voice : voices) listed.push_back({{"user_id", voice.user_id}, {"path", voice.path}});
    auto r = rpc("finish_mix_job", with_lease({{"p_job", job}, {"p_duration_ms", duration_ms}, {"p_wav_path", wav},
                                               {"p_mp3_path", mp3}, {"p_voices", listed}},
                                              lease));
    if (!r) return r.failure();
    return ok();
}

Result<bool> ServiceClient::download(const std::string& bucket, const std::string& path, const std::filesystem::path& file,
                                     std::uint64_t max_bytes) {
    if (!is_plain_object_path(path)) return fail("Ungültiger Dateipfad im Auftrag.");
    // Mode "x" creates the file exclusively, so a file already at that place makes the download
    // fail instead of being overwritten.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wbx"), std::fclose);
    if (!out) return fail("Die Arbeitsdatei kann nicht angelegt werden.");
    Request request;
    request.url = config_.url + "/storage/v1/object/authenticated/" + bucket + "/" + escape_segments(path);
    request.download_to = out.get();
    request.max_bytes = max_bytes;
    request.timeout_s = 600;
    auto response = perform(config_, std::move(request));
    // Flushing before closing is what reveals a failed write; the file is closed before it may be
    // removed.
    const bool written = std::fflush(out.get()) == 0;
    out.reset();
    auto discard = [&] {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    };
    if (!response) {
        discard();
        return Error{response.error()};
    }
    // A missing object gives false rather than an error; storage may report it as a 400 whose body
    // carries one of these texts.
    if (response->status == 404 || (response->status == 400 && response->body.find("not_found") != std::string::npos) ||
        (response->status == 400 && response->body.find("Object not found") != std::string::npos)) {
        discard();
        return false;
    }
    // Only a 200 with every byte written counts as a download; any other status, or a failed
    // write, removes the file.
    if (response->status != 200 || !written) {
        discard();
        return fail("Die Datei konnte nicht vom Dienst geladen werden: " + service_error(*response));
    }
    return true;
}

Result<Unit> ServiceClient::upload(const std::string& bucket, const std::string& path, const std::filesystem::path& file,
                                   const std::string& content_type) {
    if (!is_plain_object_path(path)) return fail("Ungültiger Dateipfad im Auftrag.");
    Request request;
    request.method = "POST";
    request.url = config_.url + "/storage/v1/object/" + bucket + "/" + escape_segments(path);
    // x-upsert makes the upload replace an object already stored under that path.
    request.headers = {"Content-Type: " + content_type, "x-upsert: true", "Cache-Control: max-age=3600"};
    request.upload_file = file;
    request.timeout_s = 600;
    auto response = perform(config_, std::move(request));
    if (!response) return Error{response.error()};
    if (response->status < 200 || response->status >= 300) {
        return fail("Das Ergebnis konnte nicht hochgeladen werden: " + service_error(*response));
    }
    return ok();
}

Result<Unit> ServiceClient::remove(const std::string& bucket, const std::vector<std::string>& paths) {
    // An empty list makes no request at all.
    if (paths.empty()) return ok();
    Request request;
    request.method = "DELETE";
    request.url = config_.url + "/storage/v1/object/" + bucket;
    request.headers = {"Content-Type: application/json"};
    // The objects to delete are sent as a JSON body of the form {"prefixes": [...]}.
    request.body = nlohmann::json{{"prefixes", paths}}.dump();
    auto response = perform(config_, std::move(request));
    if (!response) return Error{response.error()};
    if (response->status < 200 || response->status >= 300) return fail(service_error(*response));
    return ok();
}

}  // namespace lyrafold::worker
