/*
 * Implements the test helpers: a temporary folder made by mkdtemp and removed recursively, shell
 * commands run through system and popen, and WAV files built byte by byte. write_plain_wav lays
 * out a little-endian RIFF header in a buffer and hands it to write_bytes. write_float_wav streams
 * a float header and interleaved samples straight to a file at the engine rate. prepare_file
 * writes such a file under a fresh id and records the id and path in the locked prepared-sources
 * map.
 */
#include "testing/fixtures.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/units.h"
#include "base/uuid.h"

namespace lyrafold::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lyrafold-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the folder, so
    // pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every filesystem call takes this error code, so the destructor never throws; the walk stops
    // at its first error and removal still goes ahead.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    // system returns a wait status; a command ended by a signal gives -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // An unopened pipe gives an empty result, the same as a command that prints nothing.
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

namespace {
// Appends the low bytes of v, least significant first: v = 0x12345678 with bytes = 2 appends 0x78,
// then 0x56.
void le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

void write_plain_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::span<const float> interleaved,
                     bool as_float) {
    const std::uint16_t bytes_per_sample = as_float ? 4 : 2;
    // Data size in bytes: 1000 stereo frames (2000 samples) of 16-bit PCM give 4000.
    const std::uint32_t data = static_cast<std::uint32_t>(interleaved.size() * bytes_per_sample);
    std::vector<std::uint8_t> out;
    out.reserve(44 + data);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after its own 8 bytes, the 36 remaining header bytes plus
    // the data, so 4000 data bytes give 4036.
    le(out, 36 + data, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(out, 16, 4);
    // Format tag 3 marks IEEE float, 1 integer PCM.
    le(out, as_float ? 3 : 1, 2);
    le(out, channels, 2);
    le(out, rate, 4);
    // Byte rate, then block align: 48000 Hz stereo 16-bit gives 48000 × 2 × 2 = 192000 bytes per
    // second and 4 bytes per frame.
    le(out, rate * channels * bytes_per_sample, 4);
    le(out, channels * bytes_per_sample, 2);
    le(out, bytes_per_sample * 8, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    le(out, data, 4);
    for (float x : interleaved) {
        if (as_float) {
            std::uint32_t bits;
            std::memcpy(&bits, &x, 4);
            le(out, bits, 4);
        } else {
            // Clamping first makes out-of-range floats saturate at ±32767; 0.5 gives 16383.5,
            // rounded away from zero to 16384.
            long v = std::lround(std::fmax(-1.0, std::fmin(1.0, x)) * 32767.0);
            // Going through int16 keeps a negative value's two's-complement bits in the two low
            // bytes that are written.
            le(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(v)), 2);
        }
    }
    write_bytes(path, out);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_float_wav(const fs::path& path, const Channels& ch) {
    std::ofstream f(path, std::ios::binary);
    // These write each value in the host's byte order, while the WAV layout is little-endian.
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto c = static_cast<std::uint16_t>(ch.size());
    // Every channel is read for the first channel's frame count, so ch must not be empty.
    const auto frames = static_cast<std::uint32_t>(ch[0].size());
    f.write("RIFF", 4);
    u32(36 + frames * c * 4);
    f.write("WAVEfmt ", 8);
    // The same 44-byte layout as write_plain_wav, with format 3, 32 bits and the rate fixed to
    // kEngineRate.
    u32(16), u16(3), u16(c), u32(kEngineRate), u32(kEngineRate * c * 4), u16(c * 4), u16(32);
    f.write("data", 4);
    u32(frames * c * 4);
    // Interleaves the channels: sample i of every channel goes out before any sample i + 1.
    for (std::uint32_t i = 0; i < frames; ++i)
        for (const auto& chan : ch) f.write(reinterpret_cast<const char*>(&chan[i]), 4);
}

std::string prepare_file(PreparedSources& prepared, const fs::path& root, const Channels& channels) {
    std::string id = new_uuid();
    fs::path path = root / ("cache-" + id + ".audio");
    write_float_wav(path, channels);
    (*prepared.lock())->emplace(id, path);
    return id;
}

}  // namespace lyrafold::testing
