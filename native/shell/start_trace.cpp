/*
 * Writes one line per start-up step to standard error, but only when LYRAFOLD_TRACE_START is
 * exactly "1". The check is made once and cached. trace_start reads CLOCK_MONOTONIC itself and
 * passes milliseconds on to trace_start_at, which formats the line and flushes it.
 */
#include "shell/start_trace.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace lyrafold {

bool start_traced() {
    static const bool on = [] {
        const char* v = std::getenv("LYRAFOLD_TRACE_START");
        return v && std::string_view(v) == "1";
    }();
    return on;
}

void trace_start(std::string_view step) {
    if (!start_traced()) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 5 s and 250000000 ns become 5250.000 ms.
    trace_start_at(step, static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
}

void trace_start_at(std::string_view step, double monotonic_ms) {
    if (!start_traced()) return;
    std::fprintf(stderr, "lyrafold-start %.*s %.3f\n", static_cast<int>(step.size()), step.data(), monotonic_ms);
    std::fflush(stderr);
}

}  // namespace lyrafold
