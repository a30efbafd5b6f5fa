// Start-up trace: with LYRAFOLD_TRACE_START=1 in the environment, each step from main() to
// the page's load event prints one line to standard error,
//   lyrafold-start <step> <CLOCK_MONOTONIC in ms>
// so a launcher on the same machine can place every step on its own clock (the shell
// benchmark does). Without the variable nothing is printed and nothing is measured.
#pragma once

#include <string_view>

namespace lyrafold {

bool start_traced();

// The step at the current monotonic time.
void trace_start(std::string_view step);

// The step at a monotonic time measured elsewhere (the page's own timings).
void trace_start_at(std::string_view step, double monotonic_ms);

}  // namespace lyrafold
