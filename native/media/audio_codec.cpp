#include "media/audio_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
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
//
// Every channel gets its own single-channel converter. soxr treats channels independently,
// so the result equals one multi-channel converter's, and the channels can run on their own
// threads: at most one extra thread per channel, instead of soxr's OpenMP pool, which would
// take every core (and spin on them between these small blocks) while the audio device
// callbacks need the processor.

// One channel's band-limited converter, fed blocks of kBlock frames. Its output is aligned
// to the input: soxr absorbs its filter latency by producing fewer frames at the start, so
// the delay it reports at creation (the leading frames to drop) is 0 with these settings.
class Converter {
public:
    static Result<std::unique_ptr<Converter>> create(std::uint32_t from, std::uint32_t to) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_t s = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
        if (!s) return fail(error ? error : "soxr_create failed");
        auto c = std::unique_ptr<Converter>(new Converter(s, from, to));
        c->skip_ = static_cast<std::uint64_t>(std::llround(soxr_delay(s)));
        return c;
    }
    ~Converter() { soxr_delete(soxr_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts one block of kBlock frames and appends the output, less the leading delay, to
    // `out`, never letting it grow past `limit` frames.
    Result<Unit> process(const float* block, std::vector<float>& out, std::size_t limit) {
        std::size_t in_done = 0, out_done = 0;
        const float* in[1] = {block};
        float* dst[1] = {scratch_.data()};
        soxr_error_t error = soxr_process(soxr_, in, kBlock, &in_done, dst, scratch_.size(), &out_done);
        if (error) return fail(error);
        if (in_done != kBlock) return fail("soxr consumed a partial block");
        std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, out_done));
        skip_ -= start;
        const std::size_t room = limit > out.size() ? limit - out.size() : 0;
        const std::size_t n = std::min(out_done - start, room);
        out.insert(out.end(), scratch_.data() + start, scratch_.data() + start + n);
        produced_ += out_done - start;
        return ok();
    }

    // Zero-padded blocks built from `tail` (fewer than kBlock frames, or none) and then
    // silence, until `wanted` frames have been produced; `out` ends with exactly `wanted`.
    Result<Unit> finish(std::span<const float> tail, std::vector<float>& out, std::uint64_t wanted) {
        std::vector<float> block(kBlock, 0.0f);
        std::copy_n(tail.begin(), std::min(tail.size(), kBlock), block.begin());
        while (produced_ < wanted) {
            auto r = process(block.data(), out, static_cast<std::size_t>(wanted));
            if (!r) return r;
            std::fill(block.begin(), block.end(), 0.0f);
        }
        out.resize(static_cast<std::size_t>(wanted), 0.0f);
        return ok();
    }

    std::uint64_t produced() const { return produced_; }

private:
    Converter(soxr_t s, std::uint32_t from, std::uint32_t to) : soxr_(s) {
        // Room for one block's output plus frames held back from earlier blocks.
        scratch_.resize(static_cast<std::size_t>(static_cast<std::uint64_t>(kBlock) * to / from) + 2 * kBlock);
    }

    soxr_t soxr_;
    std::vector<float> scratch_;
    std::uint64_t skip_ = 0;
    std::uint64_t produced_ = 0;
};

std::uint64_t wanted_frames(std::uint64_t input_frames, std::uint32_t from, std::uint32_t to) {
    return static_cast<std::uint64_t>(to) * input_frames / from;
}

// Runs f(0) … f(n−1), channel 0 on the calling thread and the others on threads of their
// own; returns the first failure.
Result<Unit> for_each_channel(std::size_t n, const std::function<Result<Unit>(std::size_t)>& f) {
    std::vector<std::optional<Result<Unit>>> results(n);
    std::vector<std::thread> threads;
    for (std::size_t c = 1; c < n; ++c) {
        try {
            threads.emplace_back([&, c] { results[c] = f(c); });
        } catch (const std::system_error&) {
            results[c] = f(c);  // no thread to be had: run it here
        }
    }
    results[0] = f(0);
    for (auto& t : threads) t.join();
    for (auto& r : results)
        if (!*r) return *r;
    return ok();
}

// One channel of a decode on its way through its converter on a thread of its own. The
// decoding thread hands over full blocks as they arrive, so the decoded input is never
// held whole; a bounded queue keeps the decoder from running far ahead.
class ChannelPipeline {
public:
    ChannelPipeline(std::unique_ptr<Converter> converter, std::vector<float>& out)
        : converter_(std::move(converter)), out_(out), worker_([this] { work(); }) {}
    ~ChannelPipeline() {
        {
            std::lock_guard lock(mutex_);
            abort_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    ChannelPipeline(const ChannelPipeline&) = delete;
    ChannelPipeline& operator=(const ChannelPipeline&) = delete;

    // Hands over one block of kBlock frames; false once the converter has failed.
    bool push(std::vector<float> block) {
        std::unique_lock lock(mutex_);
        if (queue_.size() >= kQueueBlocks) {
            producer_waiting_ = true;
            changed_.wait(lock, [&] { return queue_.size() < kQueueBlocks || error_; });
            producer_waiting_ = false;
        }
        if (error_) return false;
        queue_.push_back(std::move(block));
        const bool batch_ready = queue_.size() == kBatchBlocks;
        lock.unlock();
        if (batch_ready) changed_.notify_all();  // the worker may be waiting for a batch
        return true;
    }

    // The last frames (fewer than a block) and the output length; waits for the result.
    Result<Unit> finish(std::vector<float> tail, std::uint64_t wanted) {
        {
            std::lock_guard lock(mutex_);
            tail_ = std::move(tail);
            wanted_ = wanted;
            finishing_ = true;
        }
        changed_.notify_all();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ || error_; });
        if (error_) return fail(*error_);
        return ok();
    }

private:
    static constexpr std::size_t kQueueBlocks = 64;
    static constexpr std::size_t kBatchBlocks = 16;

    // Takes everything queued at once, so the two threads meet once per batch, not per block.
    void work() {
        std::deque<std::vector<float>> batch;
        for (;;) {
            bool wake_producer = false;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return abort_ || queue_.size() >= kBatchBlocks || finishing_; });
                if (abort_) return;
                if (queue_.empty()) break;  // finishing, with every block converted
                batch.swap(queue_);
                wake_producer = producer_waiting_;
            }
            if (wake_producer) changed_.notify_all();
            for (auto& block : batch) {
                auto r = converter_->process(block.data(), out_, SIZE_MAX);
                if (!r) return stop(r.error());
            }
            batch.clear();
        }
        auto r = converter_->finish(tail_, out_, wanted_);
        if (!r) return stop(r.error());
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

    void stop(const std::string& error) {
        {
            std::lock_guard lock(mutex_);
            error_ = error;
        }
        changed_.notify_all();
    }

    std::unique_ptr<Converter> converter_;
    std::vector<float>& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<float>> queue_;
    std::vector<float> tail_;
    std::uint64_t wanted_ = 0;
    bool finishing_ = false, done_ = false, abort_ = false, producer_waiting_ = false;
    std::optional<std::string> error_;
    std::thread worker_;  // last: starts once everything above exists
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

Result<Channels> resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == to_rate) return channels;
    if (channels.empty()) {
        // Nothing to convert; unusable rates still fail with the converter's own text.
        auto created = Converter::create(from_rate, to_rate);
        if (!created) return Error{created.error()};
        return Channels{};
    }
    std::vector<std::unique_ptr<Converter>> converters;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        auto created = Converter::create(from_rate, to_rate);
        if (!created) return Error{created.error()};
        converters.push_back(std::move(*created));
    }
    const std::uint64_t wanted = wanted_frames(channels.empty() ? 0 : channels[0].size(), from_rate, to_rate);
    Channels out(channels.size());
    auto converted = for_each_channel(channels.size(), [&](std::size_t c) -> Result<Unit> {
        // Each channel is read against its own length; the rest of its last block is zeros.
        const auto& in = channels[c];
        out[c].reserve(static_cast<std::size_t>(wanted));
        std::size_t p = 0;
        for (; p + kBlock <= in.size() && converters[c]->produced() < wanted; p += kBlock) {
            auto r = converters[c]->process(in.data() + p, out[c], static_cast<std::size_t>(wanted));
            if (!r) return r;
        }
        const std::size_t rest = p < in.size() ? in.size() - p : 0;
        return converters[c]->finish(std::span<const float>(in.data() + p, rest), out[c], wanted);
    });
    if (!converted) return Error{converted.error()};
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
