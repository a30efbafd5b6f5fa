/*
 * Writes the worker's audio to disk: WAV through one template that builds the header and streams
 * the samples, and MP3 through LAME, each into a PartFile. PartFile renames onto the target only
 * when every write and the final flush succeeded. The two WAV writers differ only in sample width,
 * format GUID and the lambda that appends one sample's little-endian bytes. An early return on any
 * path leaves the PartFile destructor to close and delete the temporary file, so nothing appears
 * under the final name.
 */
#include "base/units.h"
#include "worker/audio_out.h"

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace lyrafold::worker {

namespace {

// A file written under "<name>.part" and renamed over `path` once complete; removed when
// not committed.
class PartFile {
public:
    // path_ is declared before part_, so it is set first and part_ copies it before ".part" is
    // appended. trunc replaces a part file left behind earlier. A failed open, for example into a
    // missing folder, leaves the stream failed, and commit reports that.
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)), part_(path_) {
        part_ += ".part";
        out_.open(part_, std::ios::binary | std::ios::trunc);
    }
    // Any return before commit lands here. The error_code overload keeps removal failures from
    // throwing out of the destructor.
    ~PartFile() {
        if (!committed_) {
            out_.close();
            std::error_code ec;
            std::filesystem::remove(part_, ec);
        }
    }
    std::ofstream& out() { return out_; }
    // Flushing first makes a failed buffered write show in the stream state before the rename is
    // tried. The standard rename replaces an existing file at path_.
    Result<Unit> commit() {
        out_.flush();
        if (!out_) return fail("Die Datei " + path_.filename().string() + " konnte nicht geschrieben werden.");
        out_.close();
        std::error_code ec;
        std::filesystem::rename(part_, path_, ec);
        if (ec) return fail(ec.message());
        committed_ = true;
        return ok();
    }

private:
    std::filesystem::path path_, part_;
    std::ofstream out_;
    bool committed_ = false;
};

// Little-endian, as RIFF headers and PCM samples are stored.
void put16(std::string& s, std::uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
void put32(std::string& s, std::uint32_t v) {
    s.append({char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)});
}

}  // namespace

namespace {

// A WAVE_FORMAT_EXTENSIBLE file of `bytes` per sample, each sample as `put_sample` writes it.
template <typename PutSample>
Result<Unit> write_wav_as(const std::filesystem::path& path, const Channels& audio, std::uint16_t bytes,
                          const unsigned char (&format_guid)[16], PutSample put_sample) {
    const std::uint16_t channels = std::uint16_t(audio.size());
    // An empty Channels fails here, before any file is created.
    if (channels < 1 || channels > 2) return fail("Nur Mono/Stereo mit fester Samplerate unterstützt.");
    // The first channel sets the frame count: a shorter channel is padded with zeros at the sample
    // loop, and samples past this count in a longer one are not written.
    const std::size_t frames = audio[0].size();
    const std::uint64_t data_bytes = std::uint64_t(frames) * channels * bytes;
    // The header is 68 bytes and the RIFF size excludes its first 8, hence 60 + data. Example:
    // 96000 stereo 24-bit frames give 576000 data bytes, a RIFF size of 576060 and a 576068-byte
    // file.
    if (data_bytes > 0xFFFFFFFFull - 60) return fail("Die Audiodatei wäre zu groß.");
    std::string header;
    header += "RIFF";
    put32(header, std::uint32_t(60 + data_bytes));
    header += "WAVEfmt ";
    // The 40-byte extensible fmt body is the 16 classic bytes, a 2-byte extension size (the 22
    // below) and 22 extension bytes: valid bits, channel mask and GUID.
    put32(header, 40);
    put16(header, 0xFFFE);
    put16(header, channels);
    put32(header, kEngineRate);
    // Byte rate, then block align, which is one frame's bytes.
    put32(header, kEngineRate * bytes * channels);
    put16(header, std::uint16_t(bytes * channels));
    put16(header, std::uint16_t(8 * bytes));
    put16(header, 22);
    put16(header, std::uint16_t(8 * bytes));
    put32(header, channels == 1 ? 0x4u : 0x3u);  // front centre, or front left + right
    header.append(reinterpret_cast<const char*>(format_guid), 16);
    header += "data";
    put32(header, std::uint32_t(data_bytes));

    PartFile file(path);
    file.out().write(header.data(), std::streamsize(header.size()));
    std::string block;
    block.reserve(8192 * bytes * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const float x = i < audio[c].size() ? audio[c][i] : 0.0f;
            // NaN is replaced here, so both sample lambdas store it as 0.
            put_sample(block, std::isnan(x) ? 0.0f : x);
        }
        // The threshold is checked only after a whole frame, so a block never ends inside a frame.
        if (block.size() >= 8192 * 3) {
            file.out().write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    file.out().write(block.data(), std::streamsize(block.size()));
    // A failed write during streaming leaves the stream failed, so commit reports it instead of
    // renaming.
    return file.commit();
}

}  // namespace

Result<Unit> write_wav24(const std::filesystem::path& path, const Channels& audio) {
    static constexpr unsigned char pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The sample is clamped, scaled by 2^23 − 1 and rounded half away from zero, then its low
    // three bytes are written little-endian. Example: 1.5 clamps to 1.0 and gives 8388607, and
    // −1.0 gives −8388607, so −8388608 never occurs.
    return write_wav_as(path, audio, 3, pcm_guid, [](std::string& block, float x) {
        const std::int32_t v = std::int32_t(std::lround(double(std::clamp(x, -1.0f, 1.0f)) * 8388607.0));
        block.append({char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff)});
    });
}

Result<Unit> write_wav_float(const std::filesystem::path& path, const Channels& audio) {
    static constexpr unsigned char float_guid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The float's bit pattern is copied unchanged, so values past full scale survive.
    return write_wav_as(path, audio, 4, float_guid, [](std::string& block, float x) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &x, 4);
        put32(block, bits);
    });
}

Result<Unit> write_mp3(const std::filesystem::path& path, const Channels& stereo) {
    if (stereo.size() != 2) return fail("Der Mix muss zwei Kanäle haben.");
    // lame_close is the deleter, so the encoder is freed on every return below.
    std::unique_ptr<lame_global_flags, int (*)(lame_global_flags*)> lame(lame_init(), lame_close);
    if (!lame) return fail("Der MP3-Kodierer konnte nicht starten.");
    lame_set_in_samplerate(lame.get(), int(kEngineRate));
    lame_set_out_samplerate(lame.get(), int(kEngineRate));
    lame_set_num_channels(lame.get(), 2);
    lame_set_VBR(lame.get(), vbr_default);
    lame_set_VBR_quality(lame.get(), 2.0f);
    lame_set_bWriteVbrTag(lame.get(), 1);
    if (lame_init_params(lame.get()) < 0) return fail("Der MP3-Kodierer konnte nicht starten.");

    PartFile file(path);
    const std::size_t frames = stereo[0].size();
    constexpr std::size_t block = 8192;
    // LAME's stated worst case for one call's output is 1.25 bytes per sample plus 7200.
    std::vector<unsigned char> buffer(block * 5 / 4 + 7200);
    // LAME's psychoacoustic model aborts the process on NaN input; it gets what the WAV
    // writer would store instead.
    std::vector<float> left(block), right(block);
    auto clean = [](float x) { return std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f); };
    for (std::size_t at = 0; at < frames; at += block) {
        // Only the final block can be shorter than 8192 frames.
        const int n = int(std::min(block, frames - at));
        for (int i = 0; i < n; ++i) {
            left[std::size_t(i)] = clean(stereo[0][at + std::size_t(i)]);
            // A shorter right channel is padded with silence, as the WAV writer does.
            right[std::size_t(i)] = i + at < stereo[1].size() ? clean(stereo[1][at + std::size_t(i)]) : 0.0f;
        }
        const int bytes = lame_encode_buffer_ieee_float(lame.get(), left.data(), right.data(), n, buffer.data(),
                                                        int(buffer.size()));
        if (bytes < 0) return fail("Der Mix konnte nicht als MP3 kodiert werden.");
        // LAME may hold frames back and return 0 bytes for a block; they come out in later calls
        // or in the flush.
        file.out().write(reinterpret_cast<const char*>(buffer.data()), bytes);
    }
    const int tail = lame_encode_flush(lame.get(), buffer.data(), int(buffer.size()));
    if (tail < 0) return fail("Der Mix konnte nicht als MP3 kodiert werden.");
    file.out().write(reinterpret_cast<const char*>(buffer.data()), tail);
    // The VBR tag frame replaces the placeholder LAME left at the very start.
    const std::size_t tag_size = lame_get_lametag_frame(lame.get(), buffer.data(), buffer.size());
    // When the tag frame would not fit the buffer, the start of the file is left as LAME wrote it.
    if (tag_size > 0 && tag_size <= buffer.size()) {
        file.out().seekp(0);
        file.out().write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(tag_size));
    }
    return file.commit();
}

}  // namespace lyrafold::worker
