#include "shell/bridge.h"

#include "shell/web_origin.h"

namespace lyrafold {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace


bool on_app_origin(const char* uri, bool dev_server) {
    if (!uri) return false;
    std::string_view u(uri);
    auto under = [&](std::string_view origin) {
        return u == origin || (starts_with(u, origin) && (u[origin.size()] == '/' || u[origin.size()] == '?' || u[origin.size()] == '#'));
    };
    return under(kPageOrigin) || (dev_server && under(kDevOrigin));
}

bool origin_allowed(std::string_view origin, bool dev_server) {
    return origin == kPageOrigin || (dev_server && origin == kDevOrigin);
}

std::optional<std::string> command_from_uri(std::string_view uri) {
    if (uri.substr(0, kBridgeBase.size()) != kBridgeBase) return std::nullopt;
    std::string_view name = uri.substr(kBridgeBase.size());
    if (auto q = name.find_first_of("?#"); q != std::string_view::npos) name = name.substr(0, q);
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            if (i + 2 >= name.size()) return std::nullopt;
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            int hi = hex(name[i + 1]), lo = hex(name[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            decoded += name[i];
        }
    }
    return decoded;
}

Json args_from_body(std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) return nullptr;
    return j;
}

BridgeResponse to_response(const Reply& reply) {
    if (reply.ok && reply.bytes) return {200, "application/octet-stream", *reply.bytes};
    std::string text = reply.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return {reply.ok ? 200 : 400, "application/json", std::vector<std::uint8_t>(text.begin(), text.end())};
}

BridgeResponse refused(std::string_view why) {
    std::string text = Json(std::string(why)).dump();
    return {403, "application/json", std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace lyrafold
