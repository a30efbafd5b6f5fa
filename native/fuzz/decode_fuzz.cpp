// Song files are untrusted: any bytes must decode or fail with a text, never crash, hang or
// reach outside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/decode.h"

namespace {

std::string scratch_file() {
    std::string pattern = "/tmp/lyrafold-fuzz-decode-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratch_file();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    auto decoded = lyrafold::decode(path);
    if (decoded) {
        // At most two channels of equal length.
        if (decoded->empty() || decoded->size() > 2) std::abort();
        if (decoded->size() == 2 && (*decoded)[0].size() != (*decoded)[1].size()) std::abort();
    } else if (decoded.error().empty()) {
        std::abort();
    }
    return 0;
}
