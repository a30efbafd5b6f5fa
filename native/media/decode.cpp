#include "media/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <memory>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "media/resample_stream.h"

namespace lyrafold {

namespace fs = std::filesystem;
using namespace resampling;

namespace {

constexpr std::array<std::string_view, 8> kContainers = {
    "wav", "aiff", "caf", "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "ogg", "flac", "mp3",
};

// The demuxers a song may be opened with, as FFmpeg's format whitelist names them.
std::string container_whitelist() {
    std::string list;
    for (auto c : kContainers) list.append(list.empty() ? "" : ",").append(c);
    return list;
}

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
    std::chrono::steady_clock::time_point deadline;
    bool late() const { return std::chrono::steady_clock::now() > deadline; }
    ~FileSource() {
        if (fd >= 0) ::close(fd);
    }
};

int read_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* src = static_cast<FileSource*>(opaque);
    if (src->late()) return AVERROR_EXIT;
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

// Song files are untrusted: a container that names other files or addresses (lists,
// manifests, session descriptions) gets no second file opened, whatever the protocol.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

int past_deadline(void* opaque) { return static_cast<const FileSource*>(opaque)->late() ? 1 : 0; }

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

// Appends every whole frame to the lists, channel i to list i for i below both counts.
template <typename T>
void append_frames(const AVFrame* f, int channels, bool planar, Channels& lists) {
    const std::size_t n = static_cast<std::size_t>(f->nb_samples);
    const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(channels), lists.size());
    for (std::size_t c = 0; c < used; ++c) {
        std::vector<float>& dst = lists[c];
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

bool append_any(const AVFrame* f, int channels, Channels& lists) {
    auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: append_frames<std::uint8_t>(f, channels, planar, lists); return true;
        case AV_SAMPLE_FMT_S16: append_frames<std::int16_t>(f, channels, planar, lists); return true;
        case AV_SAMPLE_FMT_S32: append_frames<std::int32_t>(f, channels, planar, lists); return true;
        case AV_SAMPLE_FMT_S64: append_frames<std::int64_t>(f, channels, planar, lists); return true;
        case AV_SAMPLE_FMT_FLT: append_frames<float>(f, channels, planar, lists); return true;
        case AV_SAMPLE_FMT_DBL: append_frames<double>(f, channels, planar, lists); return true;
        default: return false;
    }
}

constexpr const char* kDecodeFailed = "Audio konnte nicht dekodiert werden.";

}  // namespace


Result<Channels> decode(const fs::path& path) {
    // The native side writes nothing to standard error in normal operation.
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    FileSource src;
    src.deadline = std::chrono::steady_clock::now() + kDecodeTimeLimit;
    // Non-blocking, so a named pipe or device cannot hold the open; only a regular file is read.
    src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(src.fd, F_SETFL, ::fcntl(src.fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return fail("Audiodatei kann nicht geöffnet werden.");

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
    // Only the accepted containers may open the file, no protocol but the file itself, no
    // nested opens, and every read within the time limit.
    raw_fmt->format_whitelist = av_strdup(container_whitelist().c_str());
    raw_fmt->protocol_whitelist = av_strdup("file");
    raw_fmt->io_open = refuse_nested_open;
    raw_fmt->interrupt_callback = AVIOInterruptCB{past_deadline, &src};
    if (!raw_fmt->format_whitelist || !raw_fmt->protocol_whitelist) {
        avformat_free_context(raw_fmt);
        return fail("Audioformat nicht lesbar.");
    }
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

    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!pkt || !frame) return fail(kDecodeFailed);

    // At the engine rate frames go straight to `out`; otherwise to `pending`, whose full
    // blocks go to one converter pipeline per channel.
    const bool convert = from != kEngineRate;
    Channels out;
    Channels pending;
    std::vector<std::unique_ptr<ChannelPipeline>> pipelines;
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
                if (convert) {
                    pending.resize(lists);
                    for (std::size_t c = 0; c < lists; ++c) {
                        auto created = Converter::create(from, kEngineRate);
                        if (!created) {
                            error = created.error();
                            return false;
                        }
                        pipelines.push_back(std::make_unique<ChannelPipeline>(std::move(*created), out[c]));
                    }
                }
            }
            if (!append_any(frame.get(), channels, convert ? pending : out)) {
                error = kDecodeFailed;
                return false;
            }
            frames0 += static_cast<std::uint64_t>(frame->nb_samples);
            av_frame_unref(frame.get());
            if (frames0 > limit) {
                error = "Audio überschreitet sechs Minuten plus Vorlauf.";
                return false;
            }
            for (std::size_t c = 0; c < pipelines.size(); ++c) {
                auto& p = pending[c];
                std::size_t used = 0;
                for (; p.size() - used >= kBlock; used += kBlock) {
                    if (!pipelines[c]->push(std::vector<float>(p.begin() + used, p.begin() + used + kBlock))) {
                        error = pipelines[c]->finish({}, 0).error();
                        return false;
                    }
                }
                p.erase(p.begin(), p.begin() + used);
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
    const std::uint64_t wanted = wanted_frames(frames0, from, kEngineRate);
    for (std::size_t c = 0; c < pipelines.size(); ++c)
        if (auto r = pipelines[c]->finish(std::move(pending[c]), wanted); !r) return Error{r.error()};
    pipelines.clear();
    return out;
}

}  // namespace lyrafold
