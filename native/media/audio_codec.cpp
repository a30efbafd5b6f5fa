#include "media/audio_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include <soxr.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace lyrafold {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1024;  // input frames per channel and converter call

// ---------------------------------------------------------------------------------------
// Rate conversion

// The band-limited converter, fed one block of kBlock frames per channel at a time.
// Its output is aligned to the input: soxr absorbs its own filter latency by producing
// fewer frames at the start, so the delay it reports at creation is the number of
// leading frames to drop (0 with the settings below).
class Converter {
public:
    static Result<std::unique_ptr<Converter>> create(std::uint32_t from, std::uint32_t to, std::size_t channels) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One thread: the engine thread converts while the device callbacks run, and soxr's
        // OpenMP pool would otherwise spin on every core for blocks this small.
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_t s = soxr_create(from, to, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
        if (!s) return fail(error ? error : "soxr_create failed");
        auto c = std::unique_ptr<Converter>(new Converter(s, from, to, channels));
        c->skip_ = static_cast<std::uint64_t>(std::llround(soxr_delay(s)));
        return c;
    }
    ~Converter() { soxr_delete(soxr_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts one block (kBlock frames for every channel) and appends the output, less
    // the leading delay, to `out`, never letting it grow past `limit` frames.
    Result<Unit> process(const float* const* block, Channels& out, std::size_t limit) {
        std::size_t in_done = 0, out_done = 0;
        for (std::size_t c = 0; c < scratch_.size(); ++c) scratch_ptrs_[c] = scratch_[c].data();
        soxr_error_t error = soxr_process(soxr_, block, kBlock, &in_done, scratch_ptrs_.data(), scratch_frames_, &out_done);
        if (error) return fail(error);
        if (in_done != kBlock) return fail("soxr consumed a partial block");
        std::size_t start = 0;
        if (skip_ > 0) {
            start = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, out_done));
            skip_ -= start;
        }
        for (std::size_t c = 0; c < out.size(); ++c) {
            std::size_t room = limit > out[c].size() ? limit - out[c].size() : 0;
            std::size_t n = std::min(out_done - start, room);
            out[c].insert(out[c].end(), scratch_[c].data() + start, scratch_[c].data() + start + n);
        }
        produced_ += out_done - start;
        return ok();
    }

    // Output frames produced so far (after the delay), whether kept or not.
    std::uint64_t produced() const { return produced_; }

private:
    Converter(soxr_t s, std::uint32_t from, std::uint32_t to, std::size_t channels)
        : soxr_(s), scratch_(channels), scratch_ptrs_(channels) {
        // Generous room for one block's output, including frames held back from earlier blocks.
        scratch_frames_ = static_cast<std::size_t>(static_cast<std::uint64_t>(kBlock) * to / from) + 2 * kBlock;
        for (auto& s2 : scratch_) s2.resize(scratch_frames_);
    }

    soxr_t soxr_;
    std::vector<std::vector<float>> scratch_;
    std::vector<float*> scratch_ptrs_;
    std::size_t scratch_frames_ = 0;
    std::uint64_t skip_ = 0;
    std::uint64_t produced_ = 0;
};

std::uint64_t wanted_frames(std::uint64_t input_frames, std::uint32_t from, std::uint32_t to) {
    return static_cast<std::uint64_t>(to) * input_frames / from;
}

// Feeds channels that grow packet by packet through the converter, block by block, so the
// decoded input never has to be held whole. Channel c's block k holds its frames
// 1024k … 1024k+1023; a channel that ends early is padded with zeros on its own.
class StreamingConverter {
public:
    StreamingConverter(Converter* converter, std::size_t channels, Channels& out)
        : converter_(converter), pending_(channels), block_(channels, std::vector<float>(kBlock)), ptrs_(channels), out_(out) {}

    std::vector<float>& pending(std::size_t c) { return pending_[c]; }

    // Converts every block that all channels can fill completely.
    Result<Unit> drain_full_blocks() {
        for (;;) {
            for (const auto& p : pending_)
                if (p.size() - consumed_ < kBlock) {
                    compact();
                    return ok();
                }
            for (std::size_t c = 0; c < pending_.size(); ++c) ptrs_[c] = pending_[c].data() + consumed_;
            auto r = converter_->process(ptrs_.data(), out_, SIZE_MAX);
            if (!r) return r;
            consumed_ += kBlock;
        }
    }

    // After the last packet: zero-padded blocks until `wanted` frames per channel exist.
    Result<Unit> finish(std::uint64_t wanted) {
        while (converter_->produced() < wanted) {
            for (std::size_t c = 0; c < pending_.size(); ++c) {
                auto& p = pending_[c];
                std::size_t have = p.size() > consumed_ ? std::min(kBlock, p.size() - consumed_) : 0;
                std::copy_n(p.data() + consumed_, have, block_[c].data());
                std::fill(block_[c].begin() + static_cast<std::ptrdiff_t>(have), block_[c].end(), 0.0f);
                ptrs_[c] = block_[c].data();
            }
            auto r = converter_->process(ptrs_.data(), out_, static_cast<std::size_t>(wanted));
            if (!r) return r;
            consumed_ += kBlock;
        }
        for (auto& o : out_) o.resize(static_cast<std::size_t>(wanted), 0.0f);
        return ok();
    }

private:
    void compact() {
        if (consumed_ == 0) return;
        for (auto& p : pending_) {
            if (p.size() > consumed_)
                p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(consumed_));
            else
                p.clear();
        }
        consumed_ = 0;
    }

    Converter* converter_;
    Channels pending_;
    std::size_t consumed_ = 0;  // frames of every pending list already converted
    Channels block_;
    std::vector<const float*> ptrs_;
    Channels& out_;
};

// ---------------------------------------------------------------------------------------
// Decoding

constexpr std::array<std::string_view, 8> kContainers = {
    "wav", "aiff", "caf", "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "ogg", "flac", "mp3",
};

bool supported_codec(AVCodecID id) {
    // PCM and ADPCM variants occupy their own ranges of the codec id enumeration.
    if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_AMR_NB) return true;
    switch (id) {
        case AV_CODEC_ID_ALAC:
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_VORBIS:
            return true;
        default:
            return false;
    }
}

struct FileSource {
    int fd = -1;
    ~FileSource() {
        if (fd >= 0) ::close(fd);
    }
};

int read_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* src = static_cast<FileSource*>(opaque);
    for (;;) {
        ssize_t n = ::read(src->fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
    auto* src = static_cast<FileSource*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(src->fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    off_t r = ::lseek(src->fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Sample i of channel c of a decoded frame, with the usual full-scale mapping.
template <typename T>
float sample_as_float(T v);
template <>
float sample_as_float(std::uint8_t v) { return (static_cast<int>(v) - 128) / 128.0f; }
template <>
float sample_as_float(std::int16_t v) { return v / 32768.0f; }
template <>
float sample_as_float(std::int32_t v) { return static_cast<float>(v / 2147483648.0); }
template <>
float sample_as_float(std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); }
template <>
float sample_as_float(float v) { return finite_or_zero(v); }
template <>
float sample_as_float(double v) { return finite_or_zero(static_cast<float>(v)); }

template <typename T>
void append_frames(const AVFrame* f, int channels, bool planar, std::size_t lists, StreamingConverter* conv, Channels* direct) {
    const std::size_t n = static_cast<std::size_t>(f->nb_samples);
    const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(channels), lists);
    for (std::size_t c = 0; c < used; ++c) {
        std::vector<float>& dst = conv ? conv->pending(c) : (*direct)[c];
        std::size_t base = dst.size();
        dst.resize(base + n);
        float* out = dst.data() + base;
        if (planar) {
            const T* src = reinterpret_cast<const T*>(f->extended_data[c]);
            for (std::size_t i = 0; i < n; ++i) out[i] = sample_as_float<T>(src[i]);
        } else {
            const T* src = reinterpret_cast<const T*>(f->extended_data[0]) + c;
            for (std::size_t i = 0; i < n; ++i) out[i] = sample_as_float<T>(src[i * static_cast<std::size_t>(channels)]);
        }
    }
}

bool append_any(const AVFrame* f, int channels, std::size_t lists, StreamingConverter* conv, Channels* direct) {
    auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: append_frames<std::uint8_t>(f, channels, planar, lists, conv, direct); return true;
        case AV_SAMPLE_FMT_S16: append_frames<std::int16_t>(f, channels, planar, lists, conv, direct); return true;
        case AV_SAMPLE_FMT_S32: append_frames<std::int32_t>(f, channels, planar, lists, conv, direct); return true;
        case AV_SAMPLE_FMT_S64: append_frames<std::int64_t>(f, channels, planar, lists, conv, direct); return true;
        case AV_SAMPLE_FMT_FLT: append_frames<float>(f, channels, planar, lists, conv, direct); return true;
        case AV_SAMPLE_FMT_DBL: append_frames<double>(f, channels, planar, lists, conv, direct); return true;
        default: return false;
    }
}

constexpr const char* kDecodeFailed = "Audio konnte nicht dekodiert werden.";

}  // namespace

Result<Channels> resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == to_rate) return channels;
    auto created = Converter::create(from_rate, to_rate, channels.size());
    if (!created) return Error{created.error()};
    Converter& conv = **created;
    const std::uint64_t wanted = wanted_frames(channels.empty() ? 0 : channels[0].size(), from_rate, to_rate);

    Channels out(channels.size());
    for (auto& o : out) o.reserve(static_cast<std::size_t>(wanted));
    Channels block(channels.size(), std::vector<float>(kBlock));
    std::vector<const float*> ptrs(channels.size());
    for (std::size_t p = 0; conv.produced() < wanted; p += kBlock) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const auto& in = channels[c];
            if (p + kBlock <= in.size()) {
                ptrs[c] = in.data() + p;
                continue;
            }
            std::size_t have = p < in.size() ? in.size() - p : 0;
            if (have > 0) std::copy_n(in.data() + p, have, block[c].data());
            std::fill(block[c].begin() + static_cast<std::ptrdiff_t>(have), block[c].end(), 0.0f);
            ptrs[c] = block[c].data();
        }
        auto r = conv.process(ptrs.data(), out, static_cast<std::size_t>(wanted));
        if (!r) return Error{r.error()};
    }
    return out;
}

Result<Channels> decode(const fs::path& path) {
    // The native side writes nothing to standard error in normal operation.
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    FileSource src;
    src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("Audiodatei kann nicht geöffnet werden.");

    // A 64 KiB read buffer; the container is probed from the bytes alone (no file name).
    constexpr int kReadBuffer = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
    if (!buffer) return fail("Audioformat nicht lesbar.");
    std::unique_ptr<AVIOContext, IoDeleter> io(avio_alloc_context(buffer, kReadBuffer, 0, &src, read_packet, nullptr, seek_packet));
    if (!io) {
        av_free(buffer);
        return fail("Audioformat nicht lesbar.");
    }
    AVFormatContext* raw_fmt = avformat_alloc_context();
    if (!raw_fmt) return fail("Audioformat nicht lesbar.");
    raw_fmt->pb = io.get();
    raw_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&raw_fmt, "", nullptr, nullptr) < 0) return fail("Audioformat nicht lesbar.");
    std::unique_ptr<AVFormatContext, FormatDeleter> fmt(raw_fmt);
    if (std::find(kContainers.begin(), kContainers.end(), std::string_view(fmt->iformat->name)) == kContainers.end())
        return fail("Audioformat nicht lesbar.");
    // Raw streams (FLAC, MPEG audio) declare their parameters in the first frames.
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return fail("Audioformat nicht lesbar.");

    // The default track: the first audio stream with a known codec.
    AVStream* track = nullptr;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVCodecParameters* par = fmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
            track = fmt->streams[i];
            break;
        }
    }
    if (!track) return fail("Keine Audiospur.");
    const int rate = track->codecpar->sample_rate;
    if (rate <= 0) return fail("Samplerate fehlt.");

    const AVCodec* codec = supported_codec(track->codecpar->codec_id) ? avcodec_find_decoder(track->codecpar->codec_id) : nullptr;
    if (!codec) return fail("Audiodecoder fehlt.");
    std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), track->codecpar) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0)
        return fail("Audiodecoder fehlt.");

    const std::uint32_t from = static_cast<std::uint32_t>(rate);
    const std::uint64_t limit = static_cast<std::uint64_t>(from) * kMaxSeconds;
    std::unique_ptr<Converter> converter;  // made once the first frame fixes the channel count

    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!pkt || !frame) return fail(kDecodeFailed);

    Channels out;
    std::unique_ptr<StreamingConverter> stream;
    std::size_t lists = 0;  // 0 until the first decoded frame fixes the channel count
    std::uint64_t frames0 = 0;
    std::string error;

    // Takes every frame the decoder has ready; false with `error` set on failure.
    auto take_frames = [&]() -> bool {
        for (;;) {
            int r = avcodec_receive_frame(dec.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) {
                error = kDecodeFailed;
                return false;
            }
            const int channels = frame->ch_layout.nb_channels;
            if (channels <= 0 || channels > 2 || frame->sample_rate != rate) {
                error = "Nur Mono/Stereo mit fester Samplerate unterstützt.";
                return false;
            }
            if (lists == 0) {
                lists = static_cast<std::size_t>(channels);
                out.resize(lists);
                // Room for the longest accepted song; pages never written are never touched.
                const std::uint64_t most = wanted_frames(limit, from, kEngineRate) + kBlock;
                for (auto& o : out) o.reserve(static_cast<std::size_t>(most));
                if (from != kEngineRate) {
                    auto created = Converter::create(from, kEngineRate, lists);
                    if (!created) {
                        error = created.error();
                        return false;
                    }
                    converter = std::move(*created);
                    stream = std::make_unique<StreamingConverter>(converter.get(), lists, out);
                }
            }
            if (!append_any(frame.get(), channels, lists, stream.get(), &out)) {
                error = kDecodeFailed;
                return false;
            }
            frames0 += static_cast<std::uint64_t>(frame->nb_samples);
            av_frame_unref(frame.get());
            if (frames0 > limit) {
                error = "Audio überschreitet sechs Minuten plus Vorlauf.";
                return false;
            }
            if (stream) {
                auto r2 = stream->drain_full_blocks();
                if (!r2) {
                    error = r2.error();
                    return false;
                }
            }
        }
    };

    for (;;) {
        int r = av_read_frame(fmt.get(), pkt.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) return fail("Audiodatei ist beschädigt.");
        if (pkt->stream_index != track->index) {
            av_packet_unref(pkt.get());
            continue;
        }
        r = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (r < 0 && r != AVERROR(EAGAIN)) return fail(kDecodeFailed);
        if (!take_frames()) return fail(error);
    }
    // Frames the decoder still holds back.
    if (avcodec_send_packet(dec.get(), nullptr) == 0 && !take_frames()) return fail(error);

    if (lists == 0) return fail("Audiodatei ist leer.");
    if (stream) {
        auto r = stream->finish(wanted_frames(frames0, from, kEngineRate));
        if (!r) return Error{r.error()};
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// WAV writer

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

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
    float y = std::round(std::clamp(x, -1.0f, 1.0f) * 8388607.0f);
    return static_cast<std::int32_t>(y);
}

}  // namespace

Result<Unit> write_wav(const fs::path& path, std::span<const float> samples) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno_text(errno));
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
    put_u32(h + 16, 40);
    put_u16(h + 20, 0xFFFE);
    put_u16(h + 22, 1);
    put_u32(h + 24, kEngineRate);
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

    for (float x : samples) {
        if (used + 3 > sizeof buf) {
            if (!write_all(fd, buf, used)) return failed();
            used = 0;
        }
        const auto v = static_cast<std::uint32_t>(to_24bit(x));
        buf[used++] = static_cast<unsigned char>(v);
        buf[used++] = static_cast<unsigned char>(v >> 8);
        buf[used++] = static_cast<unsigned char>(v >> 16);
    }
    if (!write_all(fd, buf, used)) return failed();

    const std::uint64_t data_bytes = 3ull * samples.size();
    if (data_bytes > 0xFFFFFFFFull - 60) {
        errno = EFBIG;
        return failed();
    }
    unsigned char size[4];
    put_u32(size, static_cast<std::uint32_t>(60 + data_bytes));
    if (!pwrite_all(fd, size, 4, 4)) return failed();
    put_u32(size, static_cast<std::uint32_t>(data_bytes));
    if (!pwrite_all(fd, size, 4, 64)) return failed();
    if (::close(fd) != 0) return fail(errno_text(errno));
    return ok();
}

}  // namespace lyrafold
