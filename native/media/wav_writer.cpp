/*
 * Writes mono float samples as a 24-bit PCM WAVE_FORMAT_EXTENSIBLE file at kEngineRate. The
 * 68-byte header goes into an 8 KiB buffer with both size fields zero. Converted samples are
 * appended to the same buffer, which is flushed whenever it fills. After all data is written, the
 * RIFF and data sizes are patched in at offsets 4 and 64 with pwrite. Any failure closes the
 * descriptor and returns the errno text.
 */
#include "media/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "base/limits.h"
#include "base/units.h"

namespace lyrafold {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Loops over short writes and retries after EINTR. Any other error returns false and leaves errno
// for failed() to read.
bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Works like write_all at an explicit offset, which leaves the file position where the sample
// writes left it.
bool pwrite_all(int fd, const unsigned char* p, std::size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Clamp, scale by 2^23 − 1 in single precision, round halves away from zero; NaN gives 0.
std::int32_t to_24bit(float x) {
    if (std::isnan(x)) return 0;
    // For example, 0.5 scales to 4194303.5 and rounds to 4194304, and 2.0 clamps to 8388607. -1
    // gives -8388607, so -8388608 never occurs.
    float y = std::round(std::clamp(x, -1.0f, 1.0f) * 8388607.0f);
    return static_cast<std::int32_t>(y);
}

}  // namespace

Result<Unit> write_wav(const fs::path& path, std::span<const float> samples) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno_text(errno));
    // errno is captured before close, which could overwrite it.
    auto failed = [fd]() -> Result<Unit> {
        int e = errno;
        ::close(fd);
        return fail(errno_text(e));
    };

    unsigned char buf[8192];
    std::size_t used = 0;
    unsigned char* h = buf;
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, 0);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    // The 40-byte fmt body is the 16 basic bytes, the 2-byte extension size (22 below) and the 22
    // extension bytes.
    put_u32(h + 16, 40);
    put_u16(h + 20, 0xFFFE);
    put_u16(h + 22, 1);
    put_u32(h + 24, kEngineRate);
    // Byte rate is the rate times 3 bytes per one-channel frame, and block align is 3.
    put_u32(h + 28, kEngineRate * 3);
    put_u16(h + 32, 3);
    put_u16(h + 34, 24);
    put_u16(h + 36, 22);
    put_u16(h + 38, 24);
    put_u32(h + 40, 1);  // front left
    static constexpr unsigned char kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(h + 44, kPcmGuid, 16);
    std::memcpy(h + 60, "data", 4);
    put_u32(h + 64, 0);
    used = 68;
    // The service registers a take only with exactly this file size for its sample count.
    static_assert(limits::take::kWavHeaderBytes == 68 && limits::take::kBytesPerSample == 3);

    for (float x : samples) {
        // The buffer is flushed when fewer than 3 bytes remain, so a sample is never split between
        // two writes.
        if (used + 3 > sizeof buf) {
            if (!write_all(fd, buf, used)) return failed();
            used = 0;
        }
        // The low three bytes of the two's-complement value are stored little-endian, so -1
        // becomes FF FF FF.
        const auto v = static_cast<std::uint32_t>(to_24bit(x));
        buf[used++] = static_cast<unsigned char>(v);
        buf[used++] = static_cast<unsigned char>(v >> 8);
        buf[used++] = static_cast<unsigned char>(v >> 16);
    }
    if (!write_all(fd, buf, used)) return failed();

    const std::uint64_t data_bytes = 3ull * samples.size();
    // The RIFF size is the file size minus 8, which is 60 plus the data bytes, and it must fit in
    // 32 bits. The check runs only after the data has been written.
    if (data_bytes > 0xFFFFFFFFull - 60) {
        errno = EFBIG;
        return failed();
    }
    unsigned char size[4];
    put_u32(size, static_cast<std::uint32_t>(60 + data_bytes));
    if (!pwrite_all(fd, size, 4, 4)) return failed();
    put_u32(size, static_cast<std::uint32_t>(data_bytes));
    if (!pwrite_all(fd, size, 4, 64)) return failed();
    // close can report a write error that earlier calls did not, so its result is checked too.
    if (::close(fd) != 0) return fail(errno_text(errno));
    return ok();
}


}  // namespace lyrafold
