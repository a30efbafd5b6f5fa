// Take records are read from disk, where anything may lie: any bytes must read as a take
// or as damaged, and a take read must write back to the same record.
#include <cstdint>
#include <cstdlib>

#include "media/take.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const lyrafold::Json j = lyrafold::Json::parse(data, data + size, nullptr, false);
    auto take = lyrafold::take_from_json(j);
    if (!take) return 0;
    auto again = lyrafold::take_from_json(lyrafold::to_json(*take));
    if (!again || !(*again == *take)) std::abort();
    return 0;
}
