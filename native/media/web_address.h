// Reading web addresses: absolute URLs, their origins, and which hosts are this machine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace lyrafold {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// An absolute URL of any scheme, with escaped dot segments resolved like plain ones.
std::optional<Url> parse_url(const std::string& text);

// One part of a parsed URL, absent when the URL has none.
std::optional<std::string> url_part(CURLU* u, CURLUPart which, unsigned flags = 0);

// Scheme and host in lower case, the port with the scheme's default made explicit.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
    std::string text() const;  // scheme://host:port
};
std::optional<Origin> origin_of(CURLU* u);

// localhost, 127.0.0.0/8 or ::1 (in brackets, as a URL's host part spells it).
bool is_loopback_host(std::string_view host);

// https anywhere, or plain http to a service on this machine.
bool is_secure_or_local(const Origin& o);

}  // namespace lyrafold
