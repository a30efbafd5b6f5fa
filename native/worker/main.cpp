// lyrafold-worker --service <url> --key-file <file> [--once] [--jobs N]
//                 [--memory-limit-mb N] [--time-limit-s N] [--lease-s N]
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "worker/supervisor.h"

namespace {

// Prints the problem and the call syntax to stderr and returns exit status 2, so every argument
// error in main ends with `return usage(...)`.
int usage(const char* problem) {
    std::fprintf(stderr,
                 "lyrafold-worker: %s\n"
                 "Aufruf: lyrafold-worker --service <url> --key-file <datei> [--once] [--jobs N]\n"
                 "        [--memory-limit-mb N] [--time-limit-s N] [--lease-s N]\n",
                 problem);
    return 2;
}

// Accepts only a whole base-10 number from 1 to max: "4x" leaves end on 'x', an empty text parses
// to 0, and an overflow gives LONG_MAX, so each fails. out is written even when the answer is
// false.
bool positive(const char* text, long max, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end && *end == '\0' && out >= 1 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lyrafold::worker;
    WorkerOptions options;
    std::string key_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that needs a value but comes last falls through to the unknown-argument
        // branch, so a trailing "--jobs" is reported as unknown.
        const bool has_value = i + 1 < argc;
        long number = 0;
        if (arg == "--once") {
            options.once = true;
        } else if (arg == "--service" && has_value) {
            options.service.url = argv[++i];
        } else if (arg == "--key-file" && has_value) {
            key_file = argv[++i];
        } else if (arg == "--jobs" && has_value) {
            if (!positive(argv[++i], 64, number)) return usage("--jobs erwartet eine Zahl von 1 bis 64.");
            options.jobs = int(number);
        } else if (arg == "--memory-limit-mb" && has_value) {
            if (!positive(argv[++i], 1 << 20, number)) return usage("--memory-limit-mb erwartet eine positive Zahl.");
            options.memory_mb = std::uint64_t(number);
        } else if (arg == "--time-limit-s" && has_value) {
            if (!positive(argv[++i], 86400, number)) return usage("--time-limit-s erwartet eine positive Zahl.");
            options.time_limit_s = int(number);
        } else if (arg == "--lease-s" && has_value) {
            if (!positive(argv[++i], 86400, number)) return usage("--lease-s erwartet eine Zahl von 1 bis 86400.");
            options.lease_s = int(number);
        } else {
            // The temporary string lives until the end of the full expression, so the pointer
            // stays valid while usage prints it.
            return usage(("Unbekanntes Argument: " + std::string(arg)).c_str());
        }
    }
    // Checked after the loop, so options may come in any order and both the service address and
    // the key file are required whatever the order.
    const std::string_view url = options.service.url;
    if (!(url.starts_with("http://") || url.starts_with("https://"))) return usage("--service erwartet eine http(s)-Adresse.");
    if (key_file.empty()) return usage("--key-file fehlt.");
    auto key = read_key_file(key_file);
    if (!key) return usage(key.error().c_str());
    options.service.key = *key;
    // libcurl's global setup runs once, before run_worker makes any request, and is undone only
    // after it returns.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = run_worker(options);
    curl_global_cleanup();
    return status;
}
