/*
 * Parses the start arguments and checks the --service origin. read_start_args walks the list once,
 * sets the two flags and passes each service value to service_origin. service_origin screens the
 * raw text, parses it as a URL, then rebuilds scheme, host and any port that was written. An
 * unknown argument, a second --service or a refused origin stops parsing with the text to print.
 */
#include "shell/start_args.h"

#include "media/web_address.h"

namespace lyrafold {

namespace {

bool starts_with_nocase(const std::string& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> service_origin(const std::string& text) {
    if (!starts_with_nocase(text, "https://") && !starts_with_nocase(text, "http://")) return std::nullopt;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '\\' || c == 0x7f)
            return std::nullopt;
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    CURLU* u = url->get();
    auto origin = origin_of(u);
    auto path = url_part(u, CURLUPART_PATH);
    // Only an empty path or "/" passes, so "/rest" is refused; is_secure_or_local decides which
    // hosts may use plain http.
    if (!origin || !is_secure_or_local(*origin) || !path || (*path != "/" && !path->empty())) return std::nullopt;
    if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD) || url_part(u, CURLUPART_QUERY) ||
        url_part(u, CURLUPART_FRAGMENT))
        return std::nullopt;
    // The port only where it was written, as the page's own origin checks expect it.
    auto port = url_part(u, CURLUPART_PORT);
    return origin->scheme + "://" + origin->host + (port ? ":" + *port : "");
}

Result<StartArgs> read_start_args(const std::vector<std::string>& args) {
    static constexpr std::string_view kFlag = "--service";
    StartArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<std::string> value;
        if (a == "--automation") {
            out.automation = true;
            continue;
        }
        if (a == "--version") {
            out.version = true;
            continue;
        }
        if (a == kFlag) {
            if (i + 1 == args.size()) return fail("Lyrafold: --service braucht eine Adresse, z. B. --service https://dienst.example");
            value = args[++i];
        } else if (a.rfind(std::string(kFlag) + "=", 0) == 0) {
            // "--service=" alone yields an empty value, which service_origin refuses.
            value = a.substr(kFlag.size() + 1);
        } else {
            return fail("Lyrafold: unbekannter Startparameter „" + a + "“ (bekannt: --service <Adresse>, --automation, --version)");
        }
        // This runs before the new value is checked, so a second --service fails even when both
        // addresses are equal.
        if (out.service) return fail("Lyrafold: --service ist mehrfach angegeben.");
        out.service = service_origin(*value);
        if (!out.service)
            return fail("Lyrafold: --service „" + *value +
                        "“ ist keine erlaubte Dienst-Adresse. Erwartet wird https://host[:port] oder, für einen "
                        "Dienst auf diesem Rechner, http://127.0.0.1[:port], http://[::1][:port] bzw. "
                        "http://localhost[:port], ohne Pfad, Abfrage oder Fragment.");
    }
    return out;
}

}  // namespace lyrafold
