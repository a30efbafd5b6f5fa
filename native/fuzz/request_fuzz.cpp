// The request of audio_start comes from the page: any JSON must be read and checked, or
// refused with a text, never crash.
#include <cstdint>
#include <cstdlib>

#include "shell/bridge_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const lyrafold::Json j = lyrafold::Json::parse(data, data + size, nullptr, false);
    auto request = lyrafold::request_from_json(j);
    if (!request) {
        if (request.error().empty()) std::abort();
        return 0;
    }
    auto checked = lyrafold::check_request(*request, 1.7e12);
    if (checked) {
        // An accepted request has a known mode and a playback length the engine can hold.
        auto mode = lyrafold::parse_mode(request->mode);
        if (!mode) std::abort();
        (void)lyrafold::run_frames(*request, *mode);
    }
    return 0;
}
