#include "media/web_address.h"

#include <arpa/inet.h>

namespace lyrafold {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The path with every segment that spells a dot segment with escapes ("%2e", ".%2E",
// "%2e%2e", …) written as plain dots, the way browsers and servers read them.
std::string plain_dot_segments(const std::string& path) {
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string l = lower(segment);
        if (l == "%2e") segment = ".";
        if (l == ".%2e" || l == "%2e." || l == "%2e%2e") segment = "..";
        out += segment;
        if (end == std::string::npos) return out;
        out += '/';
        start = end + 1;
    }
}

std::optional<Url> parse_with(const std::string& text, unsigned flags) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
    return u;
}

}  // namespace

std::optional<std::string> url_part(CURLU* u, CURLUPart which, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
}

std::optional<Url> parse_url(const std::string& text) {
    // Any scheme parses, so a wrong scheme is refused by the caller's rule, not as unreadable.
    constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;
    auto u = parse_with(text, kFlags);
    if (!u) return std::nullopt;
    // Escaped dot segments count as dot segments and are resolved like plain ones, so that
    // ".../sign/%2e%2e/..." neither passes a path rule nor climbs out of it on the server.
    auto raw = parse_with(text, kFlags | CURLU_PATH_AS_IS);
    auto raw_path = raw ? url_part(raw->get(), CURLUPART_PATH) : std::nullopt;
    if (!raw_path) return std::nullopt;
    const std::string path = plain_dot_segments(*raw_path);
    if (path == *raw_path) return u;
    if (curl_url_set(raw->get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto resolved = url_part(raw->get(), CURLUPART_URL);
    if (!resolved) return std::nullopt;
    return parse_with(*resolved, kFlags);
}

std::optional<Origin> origin_of(CURLU* u) {
    auto scheme = url_part(u, CURLUPART_SCHEME);
    auto host = url_part(u, CURLUPART_HOST);
    auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    return Origin{lower(*scheme), lower(*host), port.value_or("")};
}

std::string Origin::text() const {
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    if (host == "[::1]") return true;
    in_addr v4{};
    const std::string h(host);
    // Only the dotted-quad form: other spellings have been normalised by the URL parser.
    return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_secure_or_local(const Origin& o) {
    return o.scheme == "https" || (o.scheme == "http" && is_loopback_host(o.host));
}

}  // namespace lyrafold
