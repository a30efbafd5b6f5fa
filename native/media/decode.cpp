#include "media/decode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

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

bool float_convertible(const AVFrame* f) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format))) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
            return true;
        default:
            return false;
    }
}

// An opened song file: the demuxer and the decoder of its default audio track, handing out
// the decoded frames one by one, each checked (one or two channels at the file's own rate,
// a sample format we turn into floats, within the length limit).
class SongReader {
public:
    static Result<std::unique_ptr<SongReader>> open(const fs::path& path);

    std::uint32_t rate() const { return static_cast<std::uint32_t>(rate_); }
    std::uint64_t frames() const { return frames_; }
    // The track's length as the container declares or estimates it, within the length
    // limit, at the file's rate; 0 when it gives none. A hint for memory, never a promise.
    std::uint64_t expected_frames() const { return expected_; }

    // The next frame into `frame`; false at the end of the track.
    Result<bool> next(AVFrame* frame);

private:
    SongReader() = default;

    FileSource src_;
    std::unique_ptr<AVIOContext, IoDeleter> io_;
    std::unique_ptr<AVFormatContext, FormatDeleter> fmt_;
    std::unique_ptr<AVCodecContext, CodecDeleter> dec_;
    std::unique_ptr<AVPacket, PacketDeleter> pkt_;
    int track_ = -1;
    int rate_ = 0;
    bool flushed_ = false;
    std::uint64_t frames_ = 0;
    std::uint64_t expected_ = 0;
};

Result<std::unique_ptr<SongReader>> SongReader::open(const fs::path& path) {
    // The native side writes nothing to standard error in normal operation.
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    std::unique_ptr<SongReader> reader(new SongReader());
    FileSource& src = reader->src_;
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
    reader->io_.reset(avio_alloc_context(buffer, kReadBuffer, 0, &src, read_packet, nullptr, seek_packet));
    if (!reader->io_) {
        av_free(buffer);
        return fail("Audioformat nicht lesbar.");
    }
    AVFormatContext* raw_fmt = avformat_alloc_context();
    if (!raw_fmt) return fail("Audioformat nicht lesbar.");
    raw_fmt->pb = reader->io_.get();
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
    reader->fmt_.reset(raw_fmt);
    AVFormatContext* fmt = raw_fmt;
    if (std::find(kContainers.begin(), kContainers.end(), std::string_view(fmt->iformat->name)) == kContainers.end())
        return fail("Audioformat nicht lesbar.");
    // Raw streams (FLAC, MPEG audio) declare their parameters in the first frames.
    if (avformat_find_stream_info(fmt, nullptr) < 0) return fail("Audioformat nicht lesbar.");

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
    reader->track_ = track->index;
    reader->rate_ = track->codecpar->sample_rate;
    if (reader->rate_ <= 0) return fail("Samplerate fehlt.");
    std::int64_t expected = 0;
    if (track->duration > 0)
        expected = av_rescale_q(track->duration, track->time_base, AVRational{1, reader->rate_});
    else if (fmt->duration > 0)
        expected = av_rescale(fmt->duration, reader->rate_, AV_TIME_BASE);
    reader->expected_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(expected, 0)),
                                                static_cast<std::uint64_t>(reader->rate_) * kMaxSeconds);

    const AVCodec* codec = supported_codec(track->codecpar->codec_id) ? avcodec_find_decoder(track->codecpar->codec_id) : nullptr;
    if (!codec) return fail("Audiodecoder fehlt.");
    reader->dec_.reset(avcodec_alloc_context3(codec));
    if (!reader->dec_ || avcodec_parameters_to_context(reader->dec_.get(), track->codecpar) < 0 ||
        avcodec_open2(reader->dec_.get(), codec, nullptr) < 0)
        return fail("Audiodecoder fehlt.");
    reader->pkt_.reset(av_packet_alloc());
    if (!reader->pkt_) return fail(kDecodeFailed);
    return reader;
}

Result<bool> SongReader::next(AVFrame* frame) {
    const std::uint64_t limit = static_cast<std::uint64_t>(rate_) * kMaxSeconds;
    for (;;) {
        int r = avcodec_receive_frame(dec_.get(), frame);
        if (r == 0) {
            const int channels = frame->ch_layout.nb_channels;
            if (channels <= 0 || channels > 2 || frame->sample_rate != rate_)
                return fail("Nur Mono/Stereo mit fester Samplerate unterstützt.");
            if (!float_convertible(frame)) return fail(kDecodeFailed);
            frames_ += static_cast<std::uint64_t>(frame->nb_samples);
            if (frames_ > limit) return fail("Audio überschreitet sechs Minuten plus Vorlauf.");
            return true;
        }
        if (r == AVERROR_EOF) return false;
        if (r != AVERROR(EAGAIN)) return fail(kDecodeFailed);
        if (flushed_) return false;
        // The decoder wants input: the next packet of the track, or at the end the flush
        // that releases the frames it still holds back.
        for (;;) {
            r = av_read_frame(fmt_.get(), pkt_.get());
            if (r == AVERROR_EOF) {
                flushed_ = true;
                if (avcodec_send_packet(dec_.get(), nullptr) != 0) return false;
                break;
            }
            if (r < 0) return fail("Audiodatei ist beschädigt.");
            if (pkt_->stream_index != track_) {
                av_packet_unref(pkt_.get());
                continue;
            }
            r = avcodec_send_packet(dec_.get(), pkt_.get());
            av_packet_unref(pkt_.get());
            if (r < 0 && r != AVERROR(EAGAIN)) return fail(kDecodeFailed);
            break;
        }
    }
}

// Frames handed from the decoding thread to the converting one. Bounded, so the decoder
// runs at most kFrames frames ahead and the decoded data is never held twice. The threads
// meet once per batch, not per frame: a waiting converter wakes when a batch is ready and
// takes the whole queue, and a waiting decoder wakes when a batch of room is free. Frames
// are recycled; their sample buffers go back to the decoder's pool once converted.
class FrameQueue {
public:
    static constexpr std::size_t kFrames = 48;
    static constexpr std::size_t kBatch = 16;

    ~FrameQueue() {
        for (AVFrame* f : queue_) av_frame_free(&f);
        for (AVFrame* f : spare_) av_frame_free(&f);
    }

    // A frame to decode into: a recycled one, or null when none can be allocated.
    AVFrame* take_spare() {
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                AVFrame* f = spare_.back();
                spare_.pop_back();
                return f;
            }
        }
        return av_frame_alloc();
    }

    // Queues a decoded frame, waiting while the queue is full; false once the converter has
    // stopped (the frame is then freed here).
    bool push(AVFrame* f) {
        std::unique_lock lock(mutex_);
        if (queue_.size() >= kFrames && !stopped_) {
            producer_waiting_ = true;
            room_.wait(lock, [&] { return queue_.size() + kBatch <= kFrames || stopped_; });
            producer_waiting_ = false;
        }
        if (stopped_) {
            lock.unlock();
            av_frame_free(&f);
            return false;
        }
        queue_.push_back(f);
        const bool wake = consumer_waiting_ && queue_.size() >= kBatch;
        lock.unlock();
        if (wake) ready_.notify_one();
        return true;
    }

    // No more frames will come.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }

    // Moves the queued frames into `batch` (empty on entry), waiting for a whole batch unless
    // the queue is closed; false once it is closed and empty.
    bool take(std::vector<AVFrame*>& batch) {
        std::unique_lock lock(mutex_);
        if (queue_.size() < kBatch && !closed_) {
            consumer_waiting_ = true;
            ready_.wait(lock, [&] { return queue_.size() >= kBatch || closed_; });
            consumer_waiting_ = false;
        }
        if (queue_.empty()) return false;
        batch.assign(queue_.begin(), queue_.end());
        queue_.clear();
        const bool wake = producer_waiting_;
        lock.unlock();
        if (wake) room_.notify_one();
        return true;
    }

    // Takes converted frames back for reuse.
    void recycle(std::vector<AVFrame*>& batch) {
        for (AVFrame* f : batch) av_frame_unref(f);
        std::lock_guard lock(mutex_);
        spare_.insert(spare_.end(), batch.begin(), batch.end());
        batch.clear();
    }

    // The converter gives up: a waiting decoder is released.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<AVFrame*> queue_;
    std::vector<AVFrame*> spare_;
    bool closed_ = false, stopped_ = false, consumer_waiting_ = false, producer_waiting_ = false;
};

constexpr std::uintptr_t kPage = 4096;

std::uintptr_t page_up(const float* p) { return (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1); }

// Reserves room for `capacity` samples in `list` and maps the first `mapped` of them at once.
// Writing a song's 140 MB into fresh memory otherwise takes one page fault per page (per 2 MB
// with huge pages), and on virtual machines those faults cost several times what decoding
// does; mapping the range in one call costs a fraction. Pages past `mapped` are mapped when
// first written, and pages never written never are. The advice calls only speed things up:
// where they fail, nothing changes but the speed.
void reserve_mapped(std::vector<float>& list, std::size_t capacity, std::size_t mapped) {
    list.reserve(capacity);
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto from_huge = (reinterpret_cast<std::uintptr_t>(list.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto to_huge = reinterpret_cast<std::uintptr_t>(list.data() + list.capacity()) & ~(kHuge - 1);
    if (to_huge > from_huge) ::madvise(reinterpret_cast<void*>(from_huge), to_huge - from_huge, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    const auto first = page_up(list.data());
    const auto last = page_up(list.data() + std::min(mapped, list.capacity()));
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)mapped;
#endif
}

// Room for the longest accepted song at the engine rate, the expected length mapped at once.
void reserve_engine_rate(Channels& out, std::size_t channels, std::uint32_t from, std::uint64_t expected) {
    out.resize(channels);
    const std::uint64_t most = wanted_frames(static_cast<std::uint64_t>(from) * kMaxSeconds, from, kEngineRate) + kBlock;
    for (auto& o : out)
        reserve_mapped(o, static_cast<std::size_t>(most), static_cast<std::size_t>(wanted_frames(expected, from, kEngineRate)));
}

// Gives back the pages of the first `mapped` samples that reserve_mapped() mapped ahead and
// the song did not fill, when the container promised more than it held.
void release_unwritten(std::vector<float>& list, std::size_t mapped) {
#ifdef MADV_POPULATE_WRITE
    const auto first = page_up(list.data() + list.size());
    const auto last = page_up(list.data() + std::min(mapped, list.capacity()));
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)list, (void)mapped;
#endif
}

void release_unwritten(Channels& out, std::uint32_t from, std::uint64_t expected) {
    for (auto& o : out) release_unwritten(o, static_cast<std::size_t>(wanted_frames(expected, from, kEngineRate)));
}

// Turns frames into float samples and feeds one converter per channel in blocks of kBlock,
// keeping each channel's unfinished block in `pending_`.
class ChannelConverters {
public:
    ChannelConverters(std::vector<std::unique_ptr<Converter>> converters, Channels& out)
        : converters_(std::move(converters)), out_(out), pending_(converters_.size()) {}

    Result<Unit> add(const AVFrame* f) {
        append_any(f, f->ch_layout.nb_channels, pending_);
        for (std::size_t c = 0; c < converters_.size(); ++c) {
            auto& p = pending_[c];
            std::size_t used = 0;
            for (; p.size() - used >= kBlock; used += kBlock)
                if (auto r = converters_[c]->process(p.data() + used, out_[c], SIZE_MAX); !r) return r;
            p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(used));
        }
        return ok();
    }

    Result<Unit> finish(std::uint64_t wanted) {
        for (std::size_t c = 0; c < converters_.size(); ++c)
            if (auto r = converters_[c]->finish(pending_[c], out_[c], wanted); !r) return r;
        return ok();
    }

private:
    std::vector<std::unique_ptr<Converter>> converters_;
    Channels& out_;
    Channels pending_;
};

}  // namespace

Result<SourceAudio> decode_at_source_rate(const fs::path& path) {
    auto opened = SongReader::open(path);
    if (!opened) return Error{opened.error()};
    SongReader& reader = **opened;
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!frame) return fail(kDecodeFailed);
    SourceAudio audio{{}, reader.rate()};
    for (;;) {
        auto got = reader.next(frame.get());
        if (!got) return Error{got.error()};
        if (!*got) break;
        if (audio.channels.empty()) {
            audio.channels.resize(static_cast<std::size_t>(frame->ch_layout.nb_channels));
            // A second to spare: decoders may give a few frames more than the container declares
            // (AAC's priming), and growing a song-sized list past its room copies all of it.
            const auto expected = static_cast<std::size_t>(reader.expected_frames());
            for (auto& c : audio.channels) reserve_mapped(c, expected + reader.rate(), expected);
        }
        append_any(frame.get(), frame->ch_layout.nb_channels, audio.channels);
        av_frame_unref(frame.get());
    }
    if (audio.channels.empty()) return fail("Audiodatei ist leer.");
    for (auto& c : audio.channels) release_unwritten(c, reader.expected_frames());
    return audio;
}

Result<Channels> decode(const fs::path& path) {
    auto opened = SongReader::open(path);
    if (!opened) return Error{opened.error()};
    SongReader& reader = **opened;
    const std::uint32_t from = reader.rate();

    // The first frame fixes the channel count.
    std::unique_ptr<AVFrame, FrameDeleter> first(av_frame_alloc());
    if (!first) return fail(kDecodeFailed);
    auto got = reader.next(first.get());
    if (!got) return Error{got.error()};
    if (!*got) return fail("Audiodatei ist leer.");
    const std::size_t lists = static_cast<std::size_t>(first->ch_layout.nb_channels);
    Channels out;
    const std::uint64_t expected = reader.expected_frames();
    reserve_engine_rate(out, lists, from, expected);

    if (from == kEngineRate) {
        // Nothing to convert: the frames go straight into the result on this thread.
        for (AVFrame* f = first.get();;) {
            append_any(f, f->ch_layout.nb_channels, out);
            av_frame_unref(f);
            got = reader.next(f);
            if (!got) return Error{got.error()};
            if (!*got) {
                release_unwritten(out, from, expected);
                return out;
            }
        }
    }

    std::vector<std::unique_ptr<Converter>> converters;
    for (std::size_t c = 0; c < lists; ++c) {
        auto created = Converter::create(from, kEngineRate);
        if (!created) return Error{created.error()};
        converters.push_back(std::move(*created));
    }
    ChannelConverters convert(std::move(converters), out);

    // This thread decodes; a second one turns the frames into floats and converts the rate,
    // so on two cores the decoder rarely waits for the converter or the other way round.
    FrameQueue queue;
    std::optional<Result<Unit>> converted;
    std::thread converter;
    try {
        converter = std::thread([&] {
            std::vector<AVFrame*> batch;
            while (queue.take(batch)) {
                for (AVFrame* f : batch) {
                    if (auto r = convert.add(f); !r) {
                        converted = r;
                        queue.recycle(batch);
                        queue.stop();
                        return;
                    }
                }
                queue.recycle(batch);
            }
            converted = ok();
        });
    } catch (const std::system_error&) {
        return fail(kDecodeFailed);
    }
    // The decoder's result. Either way the queue is then closed: the converter converts what
    // is queued and ends.
    auto decoded = [&]() -> Result<Unit> {
        AVFrame* f = first.release();
        for (;;) {
            if (!queue.push(f)) return ok();  // the converter failed; its error is reported
            f = queue.take_spare();
            if (!f) return fail(kDecodeFailed);
            auto next = reader.next(f);
            if (!next || !*next) {
                av_frame_free(&f);
                if (!next) return Error{next.error()};
                return ok();
            }
        }
    }();
    queue.close();
    converter.join();
    if (!decoded) return Error{decoded.error()};
    if (!*converted) return Error{converted->error()};
    if (auto r = convert.finish(wanted_frames(reader.frames(), from, kEngineRate)); !r) return Error{r.error()};
    release_unwritten(out, from, expected);
    return out;
}

}  // namespace lyrafold
