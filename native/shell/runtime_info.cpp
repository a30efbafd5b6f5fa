/*
 * Reports the platform, processor architecture, build version and audio back end; the first two
 * are fixed by the compiler's predefined macros for the target being built.
 */
#include "shell/runtime_info.h"

namespace lyrafold {

namespace {

// Any target that none of these macros names reports "unknown".
constexpr const char* kPlatform =
#if defined(__APPLE__)
    "macos";
#elif defined(_WIN32)
    "windows";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr const char* kArchitecture =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#else
    "unknown";
#endif

// The native audio back end.
constexpr const char* kAudioEngine = "portaudio";

}  // namespace

RuntimeInfo runtime_info() { return {kPlatform, kArchitecture, kVersion, kAudioEngine}; }

}  // namespace lyrafold
