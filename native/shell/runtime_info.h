// What the program was built for; the page uses it as a probe that the bridge works.
#pragma once

#include <string>


namespace lyrafold {

// The file VERSION at the top of the source tree, passed in by the build.
inline constexpr const char* kVersion = LYRAFOLD_VERSION;

struct RuntimeInfo {
    std::string platform;
    std::string architecture;
    std::string version;
    std::string audioEngine;
};

RuntimeInfo runtime_info();

}  // namespace lyrafold
