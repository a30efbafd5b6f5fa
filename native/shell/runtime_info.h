// What the program was built for; the page uses it as a probe that the bridge works.
#pragma once

#include <string>


namespace lyrafold {

inline constexpr const char* kVersion = "0.1.0";

struct RuntimeInfo {
    std::string platform;
    std::string architecture;
    std::string version;
    std::string audioEngine;
};

RuntimeInfo runtime_info();

}  // namespace lyrafold
