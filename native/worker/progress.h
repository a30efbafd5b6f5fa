// Progress of a long step as a fraction from 0 to 1; steps call it often and cheaply.
#pragma once

#include <functional>

namespace lyrafold::worker {

using Progress = std::function<void(double fraction)>;

// The part [from, to] of a parent's progress, for one step of several.
inline Progress sub_progress(const Progress& parent, double from, double to) {
    return [parent, from, to](double f) {
        if (parent) parent(from + (to - from) * f);
    };
}

}  // namespace lyrafold::worker
