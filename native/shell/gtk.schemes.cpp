// The page's scheme: lyrafold://app serves the embedded files, and under /take/<ticket> the
// bytes of one audio_read_take reply, once, to the app's own page.
#include "shell/gtk.shell.h"

#include <libsoup/soup.h>

#include <map>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/start_trace.h"
#include "shell/web_origin.h"

namespace lyrafold {

namespace {

// The prefix that marks a hand-over request. on_page_request tests paths against it and hand_over
// builds addresses with it, so one value keeps both in step.
constexpr std::string_view kHandOverPath = "/take/";

// Answers the request in full from body, with the given status, content type and extra headers.
// Content-Type is also put into the header set handed to the response. The caller's reference on
// body is not consumed: page_cache_ keeps its bytes, and serve_handed_over drops its own
// afterwards.
void finish_response(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                     GBytes* body, const std::map<std::string, std::string>& extra_headers) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

// Every request on the page's scheme comes here. The host is checked first, then hand-over
// tickets, then the embedded files. Each branch returns right after finishing the request, so the
// request is finished once.
void GtkShell::on_page_request(WebKitURISchemeRequest* request) {
    auto not_found = [request](GQuark domain, int code, const std::string& message) {
        GError* e = g_error_new_literal(domain, code, message.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    };
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (start_traced()) trace_start("request:" + path);
    // The second argument is false here, while the checks on the web view's own address pass
    // options_.dev_server.
    if (!on_app_origin(webkit_uri_scheme_request_get_uri(request), false))
        return not_found(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    // rfind with position 0 is a starts-with test. The rest of the path is the ticket, so
    // "/take/abc" yields "abc". Tickets are tested before files, so no embedded file path can
    // shadow them.
    if (path.rfind(kHandOverPath, 0) == 0) return serve_handed_over(request, path.substr(kHandOverPath.size()));
    // The scheme's root, empty or "/", serves the start page.
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* file = find_file(options_.files, path);
    if (!file) return not_found(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path + " not found");
    auto bytes = page_bytes(*file);
    // A file that fails to decompress ends as an invalid-data error carrying the decompressor's
    // message.
    if (!bytes) return not_found(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, bytes.error());
    // The cached bytes are passed without giving up the cache's reference. nosniff makes the
    // engine keep to file->content_type.
    finish_response(request, 200, std::string(file->content_type), *bytes,
                    {{"Content-Security-Policy", page_policy_},
                     {"X-Content-Type-Options", "nosniff"}});
    if (start_traced()) trace_start("served:" + path);
}

// The returned GBytes belongs to page_cache_ and is released in the destructor, so callers must
// not unref it. A failed decompression is not cached, so the next request tries again.
Result<GBytes*> GtkShell::page_bytes(const EmbeddedFile& file) {
    // Each file is decompressed once; the page asks for it again on every reload.
    auto it = page_cache_.find(file.path);
    if (it == page_cache_.end()) {
        auto text = decompress(file);
        if (!text) return fail(text.error());
        // The iterator from emplace is reused, so the new entry returns through the same line as a
        // cached one.
        it = page_cache_.emplace(file.path, g_bytes_new(text->data(), text->size())).first;
    }
    return it->second;
}

// Nothing is warmed with the dev server, whose pages do not come from the embedded files, or
// without an embedded start page.
void GtkShell::warm_page_cache() {
    const EmbeddedFile* start = find_file(options_.files, "/index.html");
    if (options_.dev_server || !start) return;
    auto html = page_bytes(*start);
    if (!html) return;  // the request for it reports the damage
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(*html, &size));
    const std::string_view text(data, size);
    struct Work {
        GtkShell* shell;
        std::vector<const EmbeddedFile*> files;
        std::size_t next = 0;
    };
    // The Work record belongs to the idle source. Its destroy function deletes it when the source
    // goes, whether the source finishes or the destructor removes it.
    auto* work = new Work{this, {}};
    // A file is picked only when its path appears in double quotes in the start page's text. For
    // example, a file "/a.js" is warmed if the page contains "/a.js" in quotes.
    for (const auto& file : options_.files)
        if (text.find("\"" + std::string(file.path) + "\"") != std::string_view::npos) work->files.push_back(&file);
    // One file per turn of the loop, so the web process's messages are not kept waiting.
    warm_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            auto* work = static_cast<Work*>(p);
            // warm_source_ is cleared before the source removes itself, so the destructor never
            // calls g_source_remove on a finished source.
            if (work->next == work->files.size()) {
                work->shell->warm_source_ = 0;
                return G_SOURCE_REMOVE;
            }
            // The index advances before the call, so each listed file is decompressed at most once
            // here. Errors are ignored because the file's own request reports them.
            const EmbeddedFile& file = *work->files[work->next++];
            (void)work->shell->page_bytes(file);
            if (start_traced()) trace_start("warmed:" + std::string(file.path));
            return G_SOURCE_CONTINUE;
        },
        work, [](gpointer p) { delete static_cast<Work*>(p); });
}

// The vector is moved onto the heap and the GBytes points into it. The free function deletes the
// vector when the last reference drops.
std::string GtkShell::hand_over(std::vector<std::uint8_t> bytes) {
    auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
    GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                              owned);
    // Unguessable, so no other page or process can name the address.
    gchar* ticket = g_uuid_string_random();
    // For example, ticket T gives kPageOrigin + "/take/" + T.
    std::string address = std::string(kPageOrigin) + std::string(kHandOverPath) + ticket;
    // handed_over_ holds the one reference made above until the reply is served or dropped.
    handed_over_.emplace(ticket, body);
    g_free(ticket);
    return address;
}

// A request is refused if the window is gone, if it comes from another web view, or if the view's
// current document is not on the app's origin.
void GtkShell::serve_handed_over(WebKitURISchemeRequest* request, const std::string& ticket) {
    auto refuse = [request] {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    };
    // Only for the document of the app's own window, which asked for the bytes.
    if (!view_ || webkit_uri_scheme_request_get_web_view(request) != view_ ||
        !on_app_origin(webkit_web_view_get_uri(view_), options_.dev_server))
        return refuse();
    // An unknown ticket, or one already served, gets the same not-found answer as a refused
    // request.
    auto it = handed_over_.find(ticket);
    if (it == handed_over_.end()) return refuse();
    GBytes* body = it->second;
    // The entry is erased before serving, so a second fetch of the same address is refused.
    handed_over_.erase(it);
    std::map<std::string, std::string> headers{{"Cache-Control", "no-store"}};
    // With the dev server the page is on the dev origin, so its fetch of this scheme is
    // cross-origin and needs this header.
    if (options_.dev_server) headers.emplace("Access-Control-Allow-Origin", std::string(kDevOrigin));
    finish_response(request, 200, "application/octet-stream", body, headers);
    // This drops the reference taken from handed_over_. The response's stream holds its own.
    g_bytes_unref(body);
}

// Releases every reply still waiting. It runs when a new document starts loading and in the
// destructor.
void GtkShell::drop_handed_over() {
    for (auto& [ticket, bytes] : handed_over_) g_bytes_unref(bytes);
    handed_over_.clear();
}

}  // namespace lyrafold
