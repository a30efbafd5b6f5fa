/*
 * Exercises the song decoder, the rate converter and the 24-bit WAV writer against files that
 * ffmpeg and the shared fixtures create in a temporary directory. Decode tests cover every
 * accepted container and codec, every failure text, manifests and play lists that must not be
 * followed, named pipes, truncation, non-finite samples, the length limit and bit-for-bit
 * agreement with decoding at the source rate and then resampling. Resample tests check exact
 * output length, sine fidelity, per-channel padding and rate errors. WriteWav tests compare header
 * and sample bytes, replacement of an existing file, and whether ffprobe, soxi and the decoder
 * itself read the result.
 */
#include "media/decode.h"
#include "media/wav_writer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <numbers>

#include "testing/fixtures.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::run;
using testing::TempDir;
using testing::write_plain_wav;

// Non-finite inputs, used to check that decode zeroes them, that resample copies them unchanged at
// equal rates, and that write_wav clamps or zeroes them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds `frames` samples of amp·sin(2π·freq·i/rate); the phase is zero at index 0, so the first
// sample is always 0.
std::vector<float> sine(double freq, double rate, std::size_t frames, double amp = 0.5) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
    return out;
}

// Largest deviation from an ideal sine at `rate`, away from both ends.
double sine_error(const std::vector<float>& x, double freq, double rate, double amp = 0.5) {
    // The reference is built at the output rate, so a resampler that shifts phase or frequency
    // shows up as a large deviation.
    const auto ideal = sine(freq, rate, x.size(), amp);
    double worst = 0;
    // Only the middle 80% is compared, from index size/10 up to size·9/10, so filter ramp-up and
    // ramp-down at the ends do not count; for 4800 frames that is indices 480 to 4319.
    for (std::size_t i = x.size() / 10; i < x.size() * 9 / 10; ++i) worst = std::max(worst, std::abs(double(x[i]) - ideal[i]));
    return worst;
}

// Returns ffmpeg input options for a 1 kHz lavfi sine of the given rate and length, quoted for the
// shell.
std::string lavfi_sine(int rate, int seconds = 1) {
    return "-f lavfi -i \"sine=frequency=1000:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
           "\"";
}

// ----------------------------------------------------------------------------------------
// decode

TEST(Decode, EveryListedContainerAndCodec) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* encode;  // ffmpeg output options
        int rate;
        bool lossless;  // exact length expected
    };
    // Lossless entries must come back with exactly 48000 frames for one second of input at any
    // rate; lossy ones may gain or lose frames to codec priming and padding.
    const Case cases[] = {
        {"s16.wav", "-c:a pcm_s16le -f wav", 44100, true},
        {"f32.wav", "-c:a pcm_f32le -f wav", 44100, true},
        {"s24.wav", "-c:a pcm_s24le -f wav", 48000, true},
        {"alaw.wav", "-c:a pcm_alaw -f wav", 8000, true},
        {"mulaw.wav", "-c:a pcm_mulaw -f wav", 8000, true},
        {"ima.wav", "-c:a adpcm_ima_wav -f wav", 22050, false},
        {"ms.wav", "-c:a adpcm_ms -f wav", 22050, false},
        {"s16.aiff", "-c:a pcm_s16be -f aiff", 44100, true},
        {"ima4.aifc", "-c:a adpcm_ima_qt -f aiff", 44100, false},
        {"alac.caf", "-c:a alac -f caf", 44100, true},
        {"aac.m4a", "-c:a aac -b:a 128k -f ipod", 44100, false},
        {"alac.m4a", "-c:a alac -f ipod", 48000, true},
        {"flac.mkv", "-c:a flac -f matroska", 44100, true},
        {"vorbis.webm", "-c:a libvorbis -f webm", 48000, false},
        {"vorbis.ogg", "-c:a libvorbis -f ogg", 44100, false},
        {"native.flac", "-c:a flac -f flac", 44100, true},
        {"l3.mp3", "-c:a libmp3lame -b:a 128k -f mp3", 44100, false},
        {"l2.mp2", "-c:a mp2 -b:a 192k -f mp2", 48000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        // The sine is upmixed to two channels with -ac 2, so every case must decode to stereo; the
        // path is single-quoted for the shell.
        ASSERT_EQ(run("ffmpeg -v error -y " + lavfi_sine(c.rate) + " -ac 2 " + c.encode + " '" + file.string() + "'"), 0);
        auto r = decode(file);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0].size(), (*r)[1].size());
        if (c.lossless) {
            EXPECT_EQ((*r)[0].size(), 48000u);
        }
        // Applies to every case: within 10%, so 43200 to 52800 frames.
        EXPECT_NEAR(double((*r)[0].size()), 48000, 48000 * 0.1);
        // The 1 kHz tone survives: count its periods, with hysteresis against coding noise.
        const auto& x = (*r)[0];
        // One second of a 1 kHz tone gives 1000 positive half-waves; the ±0.05 thresholds keep
        // coding noise near zero from counting extra crossings.
        int periods = 0;
        bool high = false;
        for (float v : x) {
            if (!high && v > 0.05f) {
                high = true;
                ++periods;
            } else if (high && v < -0.05f) {
                high = false;
            }
        }
        EXPECT_NEAR(periods, 1000, 5);
    }
}

TEST(Decode, FailuresCarryTheirTexts) {
    TempDir dir;
    auto make = [&](const std::string& name, const std::string& ffmpeg_args) {
        EXPECT_EQ(run("ffmpeg -v error -y " + ffmpeg_args + " '" + (dir / name).string() + "'"), 0);
        return dir / name;
    };
    std::vector<std::uint8_t> garbage(5000);
    // Fills 5000 bytes by repeating the 18-character text, so the file has an .mp3 name but no
    // audio content.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>("not audio at all. "[i % 18]);
    testing::write_bytes(dir / "garbage.mp3", garbage);
    // A valid WAV header with no frames, which decode must reject as empty rather than return
    // zero-length channels.
    write_plain_wav(dir / "empty.wav", 44100, 2, {});
    // Two MPEG streams back to back whose second half runs at another rate.
    make("a.mp3", lavfi_sine(44100) + " -c:a libmp3lame -write_xing 0 -id3v2_version 0 -f mp3");
    make("b.mp3", lavfi_sine(48000) + " -c:a libmp3lame -write_xing 0 -id3v2_version 0 -f mp3");
    ASSERT_EQ(run("cat '" + (dir / "a.mp3").string() + "' '" + (dir / "b.mp3").string() + "' > '" + (dir / "ab.mp3").string() + "'"), 0);

    struct Case {
        fs::path file;
        const char* error;
    };
    // A missing path and a directory share one open-failure text; each later entry is created by
    // make() while the list is built.
    const Case cases[] = {
        {dir / "missing.wav", "Audiodatei kann nicht geöffnet werden."},
        {dir.path(), "Audiodatei kann nicht geöffnet werden."},
        {dir / "garbage.mp3", "Audioformat nicht lesbar."},
        // ADTS is a readable stream, but not one of the accepted containers.
        {make("adts.aac", lavfi_sine(44100) + " -c:a aac -f adts"), "Audioformat nicht lesbar."},
        {make("video.mkv", "-f lavfi -i testsrc=duration=0.2:size=32x32 -c:v ffv1 -f matroska"), "Keine Audiospur."},
        {make("opus.ogg", lavfi_sine(48000) + " -c:a libopus -f ogg"), "Audiodecoder fehlt."},
        {make("opus.mkv", lavfi_sine(48000) + " -c:a libopus -f matroska"), "Audiodecoder fehlt."},
        {make("ac3.mkv", lavfi_sine(48000) + " -c:a ac3 -f matroska"), "Audiodecoder fehlt."},
        {make("surround.flac", lavfi_sine(44100) + " -af \"pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0\" -c:a flac -f flac"),
         "Nur Mono/Stereo mit fester Samplerate unterstützt."},
        {dir / "ab.mp3", "Nur Mono/Stereo mit fester Samplerate unterstützt."},
        {dir / "empty.wav", "Audiodatei ist leer."},
    };
    // Each failure must carry the exact text, not merely fail, since callers show these texts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto r = decode(c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// A loopback listener that never answers; counts the connections that reached it.
class SilentListener {
public:
    // sin_port stays zero from value-initialisation, so bind picks a free loopback port and
    // getsockname reads it back for url().
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A backlog of 16 lets connection attempts queue without ever being accepted, so a client
        // that connects just waits.
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(); }
    // Builds an http URL on the chosen port that manifests and lists can name.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Connections waiting or taken so far.
    int reached() {
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        // The socket was made non-blocking just above, so accept returns -1 once the queue is
        // empty instead of blocking; each accepted connection is closed at once. After close(),
        // fd_ is -1, both calls fail, and the count taken so far is returned.
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            ++reached_;
            ::close(c);
        }
        return reached_;
    }
    // Resets every pending connection, which frees a client stuck on one.
    void close() {
        // Sets fd_ to -1 so the destructor does not close a descriptor twice when a test already
        // called close().
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int reached_ = 0;
};

// Decodes on another thread; nullopt when it has not returned within the time.
std::optional<Result<Channels>> decode_within(const fs::path& path, std::chrono::seconds limit,
                                              std::function<void()> unstick) {
    // The lambda copies the path, so the task does not depend on the caller's reference.
    auto running = std::async(std::launch::async, [path] { return decode(path); });
    if (running.wait_for(limit) == std::future_status::ready) return running.get();
    // unstick must free the blocked decode; the following wait() joins the task before returning,
    // so a decode that stays stuck after unstick hangs the test instead of leaving a live thread
    // behind.
    unstick();
    running.wait();
    return std::nullopt;
}

TEST(Decode, ListsAndManifestsOpenNothingElse) {
    TempDir dir;
    SilentListener listener;
    const std::vector<float> tone(4800, 0.25f);
    write_plain_wav(dir / "other.wav", kEngineRate, 1, tone);
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text names another file, a network URL, a port or a list of files; decode must refuse
    // all of them as unreadable formats and never open what they name.
    const Case cases[] = {
        {"manifest naming a listener",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + listener.url("/seg.ts") + "\n#EXT-X-ENDLIST\n"},
        {"manifest naming a local file", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nother.wav\n#EXT-X-ENDLIST\n"},
        {"streaming manifest naming a listener",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" mediaPresentationDuration=\"PT10S\" "
         "minBufferTime=\"PT1S\"><Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" "
         "bandwidth=\"64000\" codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\"><BaseURL>" +
             listener.url("/a.mp4") +
             "</BaseURL><SegmentBase indexRange=\"0-100\"/></Representation></AdaptationSet></Period></MPD>\n"},
        {"session description naming a local port",
         "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 9 RTP/AVP 0\n"},
        {"list naming a listener", "ffconcat version 1.0\nfile '" + listener.url("/a.wav") + "'\n"},
        {"list naming a local file", "ffconcat version 1.0\nfile other.wav\n"},
        {"list naming a local file by its full path", "ffconcat version 1.0\nfile '" + (dir / "other.wav").string() + "'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path song = dir / "song.audio";
        // The temporary stream is flushed and closed at the end of this statement, before decode
        // opens the file; trunc removes the previous case's text.
        std::ofstream(song, std::ios::binary | std::ios::trunc) << c.text;
        // If decode hangs on a connection, closing the listener resets it and the case reports
        // "decode did not return".
        auto r = decode_within(song, std::chrono::seconds(15), [&] { listener.close(); });
        ASSERT_TRUE(r) << "decode did not return";
        ASSERT_FALSE(*r) << "decoded " << (*r)->at(0).size() << " frames of another file";
        EXPECT_EQ(r->error(), "Audioformat nicht lesbar.");
    }
    // Checked after every case, so any connection attempt by any case fails the test.
    EXPECT_EQ(listener.reached(), 0);
}

TEST(Decode, NamedPipeIsRefusedAtOnce) {
    TempDir dir;
    const fs::path pipe = dir / "song.audio";
    // A FIFO with no writer: a plain blocking open for reading would wait forever, so decode must
    // refuse it without blocking.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto r = decode_within(pipe, std::chrono::seconds(5), [&] {
        // Without a writer the open never returns: give it one.
        int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    });
    ASSERT_TRUE(r) << "decode waited on the pipe";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "Audiodatei kann nicht geöffnet werden.");
}

TEST(Decode, TruncatedFiles) {
    TempDir dir;
    // A WAV cut after a whole frame keeps the frames it still holds; a cut inside a frame
    // or inside a FLAC frame fails to decode.
    write_plain_wav(dir / "full.wav", 48000, 1, sine(1000, 48000, 48000));
    auto wav = read_bytes(dir / "full.wav");
    // With the fixture's 44-byte header and two bytes per mono frame, 2044 bytes keep exactly 1000
    // whole frames.
    wav.resize(44 + 2 * 1000);
    testing::write_bytes(dir / "cut.wav", wav);
    auto r = decode(dir / "cut.wav");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0].size(), 1000u);
    // One extra byte leaves half a frame, which turns a shorter file into a decode failure.
    wav.push_back(0x12);
    testing::write_bytes(dir / "odd.wav", wav);
    r = decode(dir / "odd.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audio konnte nicht dekodiert werden.");

    ASSERT_EQ(run("ffmpeg -v error -y " + lavfi_sine(44100) + " -c:a flac '" + (dir / "full.flac").string() + "'"), 0);
    auto flac = read_bytes(dir / "full.flac");
    // Cutting the FLAC file in half ends it inside a frame, which gives the decode-failure text.
    flac.resize(flac.size() / 2);
    testing::write_bytes(dir / "cut.flac", flac);
    r = decode(dir / "cut.flac");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audio konnte nicht dekodiert werden.");

    // At 20 bytes even the stream header is incomplete, so the failure is an unreadable format,
    // not a decode error.
    flac.resize(20);  // inside the stream header
    testing::write_bytes(dir / "stub.flac", flac);
    r = decode(dir / "stub.flac");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audioformat nicht lesbar.");
}

TEST(Decode, EngineRateFileComesBackUnchangedWithNonFiniteSamplesZeroed) {
    TempDir dir;
    // Interleaved stereo frames: (0.25, −0.5), (NaN, 1), (Inf, −Inf), (0.125, 0). At 48 kHz no
    // conversion runs, so finite samples come back exactly and only the three non-finite ones
    // become 0.
    std::vector<float> stereo = {0.25f, -0.5f, kNaN, 1.0f, kInf, -kInf, 0.125f, 0.0f};
    write_plain_wav(dir / "f.wav", 48000, 2, stereo, /*as_float=*/true);
    auto r = decode(dir / "f.wav");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0], (std::vector<float>{0.25f, 0.0f, 0.0f, 0.125f}));
    EXPECT_EQ((*r)[1], (std::vector<float>{-0.5f, 1.0f, 0.0f, 0.0f}));
}

TEST(Decode, ConvertsToTheEngineRateWithTheFirstFrameInPlace) {
    TempDir dir;
    // 44117 frames at 44.1 kHz give ⌊48000 × 44117 ÷ 44100⌋ = 48018 output frames, checking the
    // floor in the length rule.
    const std::size_t n = 44100 + 17;
    std::vector<float> mono(n, 0.0f);
    // Clicks at frame 0 and at the half-second mark show where the first frame and a later instant
    // land after conversion.
    mono[0] = 0.9f;  // a click on the very first frame
    mono[22050] = 0.9f;
    write_plain_wav(dir / "click.wav", 44100, 1, mono);
    auto r = decode(dir / "click.wav");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const auto& x = (*r)[0];
    ASSERT_EQ(x.size(), 48000ull * n / 44100);
    EXPECT_GT(x[0], 0.5f);  // first output frame is the first input frame
    // Searching from index 1000 skips the first click and its filter ringing, so the peak found is
    // the second click.
    auto peak = std::max_element(x.begin() + 1000, x.end()) - x.begin();
    EXPECT_EQ(peak, 24000);  // 22050 × 48000 / 44100
}

TEST(Decode, MonoFirstPacketFixesOneChannel) {
    TempDir dir;
    // Two mono and stereo MP3 streams of one second each are concatenated; the first packet's
    // channel count is kept, so the result is one channel of about 96000 frames.
    const std::string common = " -c:a libmp3lame -write_xing 0 -id3v2_version 0 -f mp3 ";
    ASSERT_EQ(run("ffmpeg -v error -y " + lavfi_sine(48000) + " -ac 1" + common + "'" + (dir / "m.mp3").string() + "'"), 0);
    ASSERT_EQ(run("ffmpeg -v error -y " + lavfi_sine(48000) + " -ac 2" + common + "'" + (dir / "s.mp3").string() + "'"), 0);
    ASSERT_EQ(run("cat '" + (dir / "m.mp3").string() + "' '" + (dir / "s.mp3").string() + "' > '" + (dir / "ms.mp3").string() + "'"), 0);
    auto r = decode(dir / "ms.mp3");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_NEAR(double((*r)[0].size()), 96000, 4000);
}

TEST(Decode, EqualsDecodingAtTheSourceRateThenResamplingBitForBit) {
    // decode() converts while it decodes, on a second thread; the result must not depend on
    // that. The songs are long enough for the decoder to fill the queue between them many times.
    TempDir dir;
    // A 20 s stereo signal of a frequency-modulated tone plus noise on one channel and a tone plus
    // noise on the other, long enough to fill the decoder's queue many times.
    const std::string song =
        "-f lavfi -i \"aevalsrc=exprs='0.3*sin(2*PI*220*t+3*sin(2*PI*5*t))+0.1*(random(0)-0.5)|"
        "0.3*sin(2*PI*331*t)+0.1*(random(1)-0.5)':s=44100:d=20\"";
    struct Case {
        const char* file;
        std::string make;  // ffmpeg arguments before the output file
        std::size_t channels;
    };
    const Case cases[] = {
        {"stereo.mp3", song + " -c:a libmp3lame -b:a 192k", 2},
        {"stereo.flac", song + " -c:a flac", 2},
        {"mono22.ogg", lavfi_sine(22050, 20) + " -ac 1 -c:a libvorbis", 1},
        {"at48.flac", lavfi_sine(48000, 5) + " -ac 2 -c:a flac", 2},  // nothing to convert
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        ASSERT_EQ(run("ffmpeg -v error -y " + c.make + " '" + file.string() + "'"), 0);
        // The reference path decodes at the file's own rate and then converts in one call; decode
        // must produce the same floats by memcmp, not just close values.
        auto source = decode_at_source_rate(file);
        ASSERT_TRUE(source) << source.error();
        auto reference = resample(source->channels, source->rate, kEngineRate);
        ASSERT_TRUE(reference) << reference.error();
        auto decoded = decode(file);
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_EQ(decoded->size(), c.channels);
        ASSERT_EQ(reference->size(), c.channels);
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            const auto& x = (*decoded)[ch];
            const auto& y = (*reference)[ch];
            ASSERT_EQ(x.size(), y.size());
            // Each case lasts at least 5 s, so more than 4 s must survive, which rules out
            // matching only a short prefix.
            EXPECT_GT(x.size(), 48000u * 4);
            EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0) << "channel " << ch;
        }
    }
}

TEST(Decode, LengthLimitIsExact) {
    // 370 s at the file's own rate: 8 kHz keeps the fixture small.
    TempDir dir;
    // 8000 × 370 = 2,960,000 frames is exactly the limit at the file's own rate and must pass; one
    // frame more must fail.
    const std::size_t limit = 8000u * 370;
    std::vector<float> samples(limit, 0.1f);
    write_plain_wav(dir / "limit.wav", 8000, 1, samples);
    samples.push_back(0.1f);
    write_plain_wav(dir / "over.wav", 8000, 1, samples);

    auto r = decode(dir / "limit.wav");
    ASSERT_TRUE(r) << r.error();
    // 370 s converted from 8 kHz to 48 kHz gives 17,760,000 frames, with no rounding loss since
    // 48000 ÷ 8000 is whole.
    EXPECT_EQ((*r)[0].size(), 48000u * 370);
    r = decode(dir / "over.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audio überschreitet sechs Minuten plus Vorlauf.");
}

// ----------------------------------------------------------------------------------------
// resample

TEST(Resample, SineKeepsFrequencyPhaseAndExactLength) {
    struct Case {
        std::uint32_t from, to;
        std::size_t frames;
    };
    // Covers upsampling, downsampling with a frame count that is not a multiple of the ratio, a 3×
    // upsample and a 2× downsample with an odd length.
    const Case cases[] = {{44100, 48000, 44100}, {48000, 44100, 48001}, {16000, 48000, 5000}, {96000, 48000, 1023}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
        Channels in = {sine(997, c.from, c.frames), sine(997, c.from, c.frames, 0.25)};
        auto r = resample(in, c.from, c.to);
        ASSERT_TRUE(r) << r.error();
        // The 64-bit product avoids overflow; for 48000→44100 with 48001 frames, 44100 × 48001 ÷
        // 48000 = 44100.92, so 44100 frames.
        const std::size_t expected = std::size_t(std::uint64_t(c.to) * c.frames / c.from);
        ASSERT_EQ((*r)[0].size(), expected);
        ASSERT_EQ((*r)[1].size(), expected);
        EXPECT_LT(sine_error((*r)[0], 997, c.to), 2e-3);
        EXPECT_LT(sine_error((*r)[1], 997, c.to, 0.25), 2e-3);
    }
}

TEST(Resample, ChannelsOfUnequalLengthArePaddedOnTheirOwn) {
    // Channel 0 sets the output length, so every channel gets ⌊48000 × 4410 ÷ 44100⌋ = 4800
    // frames, including the longer and the shorter one.
    Channels in = {sine(500, 44100, 4410), sine(500, 44100, 441), sine(500, 44100, 9000)};
    auto r = resample(in, 44100, 48000);
    ASSERT_TRUE(r) << r.error();
    for (const auto& ch : *r) EXPECT_EQ(ch.size(), 4800u);
    // The short channel carries its tone for its own 441 frames, then silence.
    EXPECT_LT(sine_error(std::vector<float>((*r)[1].begin(), (*r)[1].begin() + 480), 500, 48000), 0.02);
    // The check starts at 700, not 480, to leave room for the filter to decay after the short
    // channel's last sample.
    double tail = 0;
    for (std::size_t i = 700; i < 4800; ++i) tail = std::max(tail, double(std::abs((*r)[1][i])));
    EXPECT_LT(tail, 1e-3);
    EXPECT_LT(sine_error((*r)[2], 500, 48000), 2e-3);
}

TEST(Resample, EdgeCases) {
    // Equal rates: an exact copy, no filtering.
    Channels in = {{0.1f, kNaN, -2.0f}};
    auto same = resample(in, 44100, 44100);
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)[0][0], 0.1f);
    EXPECT_TRUE(std::isnan((*same)[0][1]));
    EXPECT_EQ((*same)[0][2], -2.0f);

    auto empty = resample(Channels{{}}, 44100, 48000);
    ASSERT_TRUE(empty) << empty.error();
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_TRUE((*empty)[0].empty());

    // No channels at all: an empty list back, never a crash.
    auto none = resample(Channels{}, 44100, 48000);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    // A zero rate on either side fails with the converter's own text, for non-empty and empty
    // input alike, so the rate check runs before any shortcut for empty channels.
    for (auto [from, to] : {std::pair{0u, 48000u}, std::pair{44100u, 0u}}) {
        for (const Channels& in : {Channels{{0.5f, 0.5f}}, Channels{}}) {
            auto r = resample(in, from, to);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "I/O ratio out-of-range");
        }
    }
}

// ----------------------------------------------------------------------------------------
// write_wav

TEST(WriteWav, HeaderAndSampleBytes) {
    TempDir dir;
    // Samples that scale to exactly ±0.5 in single precision.
    float half = std::nextafter(0.5f / 8388607.0f, 1.0f);
    while (half * 8388607.0f > 0.5f) half = std::nextafter(half, 0.0f);
    while (half * 8388607.0f < 0.5f) half = std::nextafter(half, 1.0f);
    ASSERT_EQ(half * 8388607.0f, 0.5f);

    struct Case {
        float x;
        std::array<std::uint8_t, 3> bytes;
    };
    const Case cases[] = {
        {1.0f, {0xFF, 0xFF, 0x7F}},  {-1.0f, {0x01, 0x00, 0x80}}, {2.0f, {0xFF, 0xFF, 0x7F}},
        {-2.0f, {0x01, 0x00, 0x80}}, {kInf, {0xFF, 0xFF, 0x7F}},  {-kInf, {0x01, 0x00, 0x80}},
        {kNaN, {0x00, 0x00, 0x00}},  {0.0f, {0x00, 0x00, 0x00}},  {half, {0x01, 0x00, 0x00}},
        {-half, {0xFF, 0xFF, 0xFF}}, {0.5f, {0x00, 0x00, 0x40}},  {-0.5f, {0x00, 0x00, 0xC0}},
    };
    std::vector<float> samples;
    for (const auto& c : cases) samples.push_back(c.x);
    ASSERT_TRUE(write_wav(dir / "t.wav", samples));
    const auto bytes = read_bytes(dir / "t.wav");
    // Each mono sample takes 3 bytes after the 68-byte header: 68 + 3 × 12 = 104 bytes here.
    ASSERT_EQ(bytes.size(), 68 + 3 * samples.size());

    const std::uint8_t header[68] = {
        'R', 'I', 'F', 'F', 0x60, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0, 0xFE, 0xFF, 1, 0,
        0x80, 0xBB, 0, 0, 0x80, 0x32, 0x02, 0, 3, 0, 24, 0, 22, 0, 24, 0, 1, 0, 0, 0,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
        'd', 'a', 't', 'a', 36, 0, 0, 0};
    // The whole header is compared byte for byte, including the size fields that depend on the
    // sample count.
    EXPECT_TRUE(std::equal(header, header + 68, bytes.begin()));
    // Covers clamping of values beyond ±1 and of infinities, NaN written as zero, and the rounding
    // of ±half and ±0.5.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes[68 + 3 * i], cases[i].bytes[0]);
        EXPECT_EQ(bytes[68 + 3 * i + 1], cases[i].bytes[1]);
        EXPECT_EQ(bytes[68 + 3 * i + 2], cases[i].bytes[2]);
    }
}

TEST(WriteWav, EmptyTakeAndReplacingAFile) {
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "t.wav", std::vector<float>(5000, 0.25f)));
    // Writing an empty take over a file of 5000 samples must truncate it to the bare header.
    ASSERT_TRUE(write_wav(dir / "t.wav", {}));
    const auto bytes = read_bytes(dir / "t.wav");
    ASSERT_EQ(bytes.size(), 68u);
    // The RIFF size field holds the file size minus 8, 68 − 8 = 60; the data size starting at byte
    // 64 is 0.
    EXPECT_EQ(bytes[4], 60);
    EXPECT_EQ(bytes[64], 0);

    // A missing parent directory fails, and the text is the system error message, not a message of
    // the writer's own.
    auto r = write_wav(dir / "no-such-dir" / "t.wav", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(WriteWav, OtherProgramsReadOurFile) {
    TempDir dir;
    const auto tone = sine(440, 48000, 30000, 0.8);  // spans several write buffers
    ASSERT_TRUE(write_wav(dir / "t.wav", tone));
    const std::string probe = testing::run_output(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bits_per_raw_sample,duration_ts "
        "-of default=noprint_wrappers=1 '" + (dir / "t.wav").string() + "'");
    EXPECT_NE(probe.find("codec_name=pcm_s24le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration_ts=30000"), std::string::npos) << probe;
    // soxi -s prints the sample count, a second independent reader of the header.
    EXPECT_EQ(testing::run_output("soxi -s '" + (dir / "t.wav").string() + "'"), "30000\n");

    // And our own decoder takes it back within 24-bit precision.
    auto back = decode(dir / "t.wav");
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ((*back)[0].size(), tone.size());
    // One 24-bit step is 1/8388607, about 1.2e-7, so 2e-7 allows for rounding on write and on
    // read.
    for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR((*back)[0][i], tone[i], 2e-7);
}

}  // namespace
}  // namespace lyrafold
