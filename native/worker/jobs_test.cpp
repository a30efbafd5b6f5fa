// The song and mix jobs from input files to output files, on synthetic songs and takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "media/decode.h"
#include "media/resample.h"
#include "media/wav_writer.h"
#include "testing/fixtures.h"
#include "worker/audio_out.h"
#include "worker/jobs.h"
#include "worker/loudness.h"
#include "worker/testing/signals.h"

namespace lyrafold::worker {
namespace {

using lyrafold::testing::TempDir;

// The page's chart check (ui/shared/chart), run by node on a chart file: "ok" or its message.
std::string page_chart_check(const std::filesystem::path& chart) {
    // The path is passed to the shell inside single quotes, and `2>&1` sends the script's error
    // stream into `out` too, so a failing check comes back as its message rather than as an empty
    // string.
    const std::string command = std::string("node '") + LYRAFOLD_UI_DIR + "/shared/chart/check-chart.mjs' '" + chart.string() + "' 2>&1";
    std::string out;
    // If the pipe cannot be opened, `out` stays empty, which never equals "ok", so the calling
    // test fails.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The whole file as raw bytes. A file that cannot be opened reads as an empty string, because the
// iterator starts at end of stream.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A 22 s stereo song: the test phrases sung in the centre over a wide accompaniment.
std::filesystem::path write_song(const TempDir& dir, bool mono = false) {
    const double length = 22.0;
    const auto voice = testing::synthetic_voice(testing::test_song_phrases(), length);
    Channels song = testing::synthetic_accompaniment(length);
    for (auto& ch : song) {
        // The loop indexes the accompaniment by the voice's length, so both must be at least that
        // long; here both come from the same 22 s. The voice is added equally to every channel,
        // which puts it in the centre, over the accompaniment at 0.6.
        for (std::size_t i = 0; i < voice.size(); ++i) ch[i] = 0.6f * ch[i] + voice[i];
    }
    // The mono song keeps only the first channel, which holds both the voice and that channel's
    // accompaniment.
    if (mono) song.resize(1);
    const auto path = dir / (mono ? "mono.wav" : "song.wav");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that
    // return void.
    EXPECT_TRUE(write_wav24(path, song));
    return path;
}

struct ProgressLog {
    std::vector<double> values;
    Progress callback() {
        // The lambda captures `this`, so the log must outlive every call the job makes to it.
        return [this](double f) { values.push_back(f); };
    }
    // Requires a start at exactly 0, an end at exactly 1, and no decrease in between; equal
    // neighbours are allowed.
    void expect_complete() const {
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.front(), 0.0);
        EXPECT_EQ(values.back(), 1.0);
        for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);
    }
};

TEST(SongJob, StemsWaveformAndAChartThatPassesThePagesCheck) {
    TempDir dir;
    const auto song = write_song(dir);
    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    const auto truth = testing::test_song_phrases();
    std::string lyrics;
    for (std::size_t i = 0; i < truth.size(); ++i) lyrics += "Zeile " + std::to_string(i + 1) + " singt hier\n\n";
    ProgressLog progress;
    // Aggregate order is original, lyrics, title, artist.
    auto result = run_song_job({song, lyrics, "Testlied", "Die Band"}, out, progress.callback());
    ASSERT_TRUE(result) << result.error();
    progress.expect_complete();
    EXPECT_EQ(result->duration_ms, 22000);

    auto instrumental = decode(out / limits::paths::kInstrumental);
    auto vocals = decode(out / limits::paths::kVocals);
    ASSERT_TRUE(instrumental && vocals);
    EXPECT_EQ(instrumental->size(), 2u);
    EXPECT_EQ(vocals->size(), 1u);
    // 22 s at 48 kHz is 1,056,000 samples per channel.
    EXPECT_EQ((*instrumental)[0].size(), std::size_t(22 * 48000));

    const auto waveform = nlohmann::json::parse(read_file(out / limits::paths::kWaveform));
    EXPECT_NEAR(waveform["duration"].get<double>(), double(result->duration_ms) / 1000.0, 0.05);
    EXPECT_EQ(waveform["peaks"].size(), 2u);

    // The stored chart is the one returned; its lines follow the sung phrases and the lyrics.
    const auto chart = nlohmann::json::parse(read_file(out / limits::paths::kChart));
    EXPECT_EQ(chart, result->chart);
    EXPECT_EQ(chart["song"]["title"], "Testlied");
    EXPECT_EQ(chart["song"]["durationMs"], 22000);
    EXPECT_TRUE(chart["song"]["audioFingerprint"].is_string());
    EXPECT_NEAR(chart["song"]["bpm"].get<double>(), 120.0, 3.0);
    EXPECT_EQ(chart["song"]["key"], "A-Moll");
    // 22 s on a 10 ms grid gives 2200 pitch values, with a tolerance of 2.
    EXPECT_NEAR(double(chart["referencePitch"]["f0Hz"].size()), 2200.0, 2.0);
    const auto& lines = chart["lines"];
    ASSERT_EQ(lines.size(), truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) {
        EXPECT_NEAR(lines[i]["startMs"].get<double>(), truth[i].start_s * 1000.0, 100.0) << "line " << i;
        EXPECT_EQ(lines[i]["text"], "Zeile " + std::to_string(i + 1) + " singt hier");
        EXPECT_EQ(lines[i]["words"].size(), 4u);
    }
    // The reference pitch follows the sung notes (first phrase at 220 Hz, third at 261.6 Hz).
    EXPECT_NEAR(chart["referencePitch"]["f0Hz"][200].get<double>(), 220.0, 8.0);
    EXPECT_NEAR(chart["referencePitch"]["f0Hz"][700].get<double>(), 261.6, 8.0);
    EXPECT_EQ(page_chart_check(out / limits::paths::kChart), "ok");
}

TEST(SongJob, MonoSongWithoutLyricsGivesEmptyLinesReadyForTheEditor) {
    TempDir dir;
    const auto song = write_song(dir, true);
    // A default-constructed Progress is passed here. The output goes into the directory that holds
    // the input.
    auto result = run_song_job({song, std::nullopt, "Mono", ""}, dir.path(), {});
    ASSERT_TRUE(result) << result.error();
    const auto& lines = result->chart["lines"];
    EXPECT_GE(lines.size(), 6u);
    for (const auto& line : lines) {
        EXPECT_EQ(line["text"], "");
        EXPECT_TRUE(line["words"].empty());
    }
    // A mono upload still yields a stereo instrumental.
    EXPECT_EQ(decode(dir / limits::paths::kInstrumental)->size(), 2u);
    EXPECT_EQ(page_chart_check(dir / limits::paths::kChart), "ok");
}

TEST(SongJob, BadUploadsFailWithTheirGermanTextAndLeaveNoOutput) {
    TempDir dir;
    std::mt19937 rng(1);
    // 20000 bytes from a generator with fixed seed 1, so the junk is the same on every run.
    std::string junk(20000, '\0');
    for (char& c : junk) c = char(rng());
    std::ofstream(dir / "junk.mp3", std::ios::binary) << junk;
    // 24000 samples at 48 kHz is 0.5 s, below the one-second minimum.
    Channels blip(2, std::vector<float>(24000, 0.1f));
    ASSERT_TRUE(write_wav24(dir / "short.wav", blip));
    struct Case { std::filesystem::path file; std::string error; };
    for (const Case& c : {Case{dir / "junk.mp3", "Audioformat nicht lesbar."},
                          Case{dir / "absent.wav", "Audiodatei kann nicht geöffnet werden."},
                          Case{dir / "short.wav", "Der Song ist kürzer als eine Sekunde."}}) {
        // Each case gets its own output directory, named after the input's stem, so that emptiness
        // can be checked per case.
        const auto out = dir / ("out-" + c.file.stem().string());
        std::filesystem::create_directory(out);
        auto result = run_song_job({c.file, std::nullopt, "x", ""}, out, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(std::filesystem::is_empty(out)) << c.file;
    }
}

// --- mix --------------------------------------------------------------------------------

struct MixFixture {
    TempDir dir;
    std::filesystem::path instrumental = dir / "instrumental.wav";
    std::filesystem::path guide = dir / "vocals.wav";
    std::filesystem::path click_take = dir / "click.wav";
    std::filesystem::path hum_take = dir / "hum.wav";
    // The click's sample inside each 96000-sample take.
    std::int64_t click_offset = 12345;

    MixFixture() {
        EXPECT_TRUE(write_wav24(instrumental, testing::synthetic_accompaniment(10.0)));
        EXPECT_TRUE(write_wav24(guide, Channels{testing::synthetic_voice(testing::test_song_phrases(), 10.0)}));
        // A hummed take (a sine, whose peaks stay far below the limiter's ceiling) with a click
        // in it, stored the way a take is: mono, 48 kHz, 24 bit.
        std::vector<float> take(96000);
        // 96000 samples is 2 s of a 220 Hz sine at amplitude 0.05, the same pitch as the fixture
        // chart's reference.
        for (std::size_t i = 0; i < take.size(); ++i) take[i] = float(0.05 * std::sin(2 * M_PI * 220.0 * double(i) / 48000.0));
        EXPECT_TRUE(write_wav24(hum_take, Channels{take}));
        // The click is set after the hum take is written, so the two take files differ only at
        // sample 12345.
        take[std::size_t(click_offset)] = 0.95f;
        EXPECT_TRUE(write_wav24(click_take, Channels{take}));
    }

    MixJobInput input(std::string preset) const {
        MixJobInput in;
        in.instrumental = instrumental;
        in.guide = guide;
        in.preset = std::move(preset);
        // 1000 values on the 10 ms grid cover the 10 s instrumental at a steady 220 Hz.
        in.chart = {{"referencePitch", {{"hopMs", 10}, {"f0Hz", std::vector<double>(1000, 220.0)}}}};
        // Two takes at samples 100000 and 300000 with no singer, so they are mixed but get no
        // voice file.
        in.takes = {{click_take, 100000}, {click_take, 300000}};
        return in;
    }
};

TEST(MixJob, TakesLandOnTheirSampleAndTheMixMeetsItsLoudness) {
    MixFixture f;
    struct Case { const char* preset; bool tune; bool guide; };
    for (const Case& c : {Case{"clean", false, false}, Case{"warm", true, false}, Case{"party", true, true}}) {
        SCOPED_TRACE(c.preset);
        // Returns empty Channels on any failure, so the size ASSERTs below stop the case instead
        // of indexing an empty mix.
        auto mix_of = [&](const std::filesystem::path& take, const std::string& name) -> Channels {
            auto in = f.input(c.preset);
            for (auto& t : in.takes) t.file = take;
            in.pitch_correction = c.tune;
            in.strength = 1.0;
            in.guide_blend = c.guide;
            const auto out = f.dir / (name + "-" + c.preset);
            std::filesystem::create_directory(out);
            ProgressLog progress;
            auto result = run_mix_job(in, out, progress.callback());
            EXPECT_TRUE(result) << result.error();
            if (!result) return {};
            progress.expect_complete();
            EXPECT_EQ(result->duration_ms, 10000);
            auto mix = decode(out / limits::paths::kMixWav);
            EXPECT_TRUE(mix) << mix.error();
            if (!mix) return {};
            const auto loudness = measure_loudness(*mix);
            EXPECT_NEAR(loudness->integrated_lufs, -14.0, 0.5);
            EXPECT_LE(loudness->true_peak_dbtp, -1.0 + 0.05);  // 24-bit rounding
            auto mp3 = decode(out / limits::paths::kMixMp3);
            EXPECT_TRUE(mp3) << mp3.error();
            if (mp3) {
                // 480000 samples is 10 s at 48 kHz; the decoded MP3 may differ by up to 2400
                // samples (50 ms).
                EXPECT_NEAR(double((*mp3)[0].size()), 480000.0, 2400.0);
            }
            return std::move(*mix);
        };
        // Both mixes use the same preset and settings and differ only in the click, so their
        // difference points at where each click landed.
        const Channels with_click = mix_of(f.click_take, "click"), without = mix_of(f.hum_take, "hum");
        ASSERT_EQ(with_click.size(), 2u);
        ASSERT_EQ(without.size(), 2u);
        ASSERT_EQ(with_click[0].size(), std::size_t(480000));
        // Where the two mixes differ most, near each take, is its click.
        for (std::int64_t start : {100000, 300000}) {
            std::size_t loudest = std::size_t(start);
            auto difference = [&](std::size_t i) { return std::fabs(with_click[0][i] - without[0][i]); };
            // Scans each take's 2 s span. The largest difference must fall exactly on 100000 +
            // 12345 = 112345 and 300000 + 12345 = 312345, so a take placed even one sample off
            // fails.
            for (std::size_t i = std::size_t(start); i < std::size_t(start) + 96000; ++i) {
                // The strict comparison keeps the earliest index on ties.
                if (difference(i) > difference(loudest)) loudest = i;
            }
            EXPECT_EQ(std::int64_t(loudest), start + f.click_offset);
        }
    }
}

TEST(MixJob, LinesWithoutATakeStayInstrumental) {
    MixFixture f;
    auto in = f.input("clean");
    in.takes.clear();
    auto result = run_mix_job(in, f.dir.path(), {});
    ASSERT_TRUE(result) << result.error();
    // Only the accompaniment, raised to the target loudness: the same waveform up to a gain.
    auto mix = decode(f.dir / limits::paths::kMixWav);
    auto original = decode(f.instrumental);
    ASSERT_TRUE(mix && original);
    // The gain is taken from one sample 0.5 s in, so that sample of the instrumental must be
    // non-zero.
    const double gain = (*mix)[0][24000] / (*original)[0][24000];
    // Over 100 samples, the mix must equal the instrumental times one gain to within 2e-4, so
    // nothing but a gain was applied there.
    for (std::size_t i = 24000; i < 24100; ++i) EXPECT_NEAR((*mix)[0][i], (*original)[0][i] * gain, 2e-4);
}

TEST(MixJob, FailuresNameTheirCauseAndLeaveNoMix) {
    MixFixture f;
    // 16 bytes that carry the RIFF and WAVE markers but no valid chunks.
    std::ofstream(f.dir / "broken.wav", std::ios::binary) << "RIFF....WAVEjunk";
    struct Case { std::string name; MixJobInput input; std::string error; };
    auto broken_take = f.input("clean");
    // The broken take comes after the two good takes.
    broken_take.takes.push_back({f.dir / "broken.wav", 0});
    auto no_instrumental = f.input("clean");
    no_instrumental.instrumental = f.dir / "none.wav";
    std::vector<Case> cases = {
        {"take", broken_take, "Ein Take konnte nicht gelesen werden: "},
        {"instrumental", no_instrumental, "Die Begleitspur konnte nicht gelesen werden: Audiodatei kann nicht geöffnet werden."},
        {"preset", f.input("disco"), "Diesen Sound gibt es nicht."},
    };
    for (const auto& c : cases) {
        const auto out = f.dir / ("out-" + c.name);
        std::filesystem::create_directory(out);
        auto result = run_mix_job(c.input, out, {});
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        EXPECT_TRUE(std::filesystem::is_empty(out)) << c.name;
    }
}

// Energy of (a − b) against the energy of b, in dB.
double error_db(const Channels& a, const Channels& b) {
    double error = 0.0, signal = 0.0;
    for (std::size_t c = 0; c < b.size(); ++c) {
        for (std::size_t i = 0; i < b[c].size(); ++i) {
            const double d = double(a[c][i]) - double(b[c][i]);
            error += d * d;
            signal += double(b[c][i]) * b[c][i];
        }
    }
    // Identical inputs give 10·log10(0) = −infinity, which still passes the upper bounds used
    // below.
    return 10.0 * std::log10(error / signal);
}

const std::string kAda = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kBen = "11111111-2222-4333-8444-555555555555";

TEST(MixJob, InstrumentalAndVoiceFilesAddUpToTheMixBeforeLoudness) {
    MixFixture f;
    for (const char* preset : {"clean", "warm", "party"}) {
        SCOPED_TRACE(preset);
        auto in = f.input(preset);
        // Ada sings two lines, Ben one between them, over each other near the end.
        in.takes = {{f.click_take, 100000, kAda}, {f.hum_take, 200000, kBen}, {f.click_take, 250000, kAda}};
        in.pitch_correction = true;
        in.strength = 1.0;
        const auto out = f.dir / (std::string("voices-") + preset);
        std::filesystem::create_directory(out);
        auto mixed = premix(in, out, {});
        ASSERT_TRUE(mixed) << mixed.error();
        ASSERT_EQ(mixed->voices.size(), 2u);
        EXPECT_EQ(mixed->voices[0].singer, kAda);
        EXPECT_EQ(mixed->voices[1].file, limits::paths::voice(kBen));

        // The sum starts from the instrumental. The guide is not added, because guide_blend keeps
        // its default of false.
        auto sum = decode(f.instrumental);
        ASSERT_TRUE(sum);
        std::vector<Channels> voices;
        for (const VoiceFile& voice : mixed->voices) {
            auto decoded = decode(out / voice.file);
            ASSERT_TRUE(decoded) << decoded.error();
            ASSERT_EQ(decoded->size(), 2u);
            // Every voice file spans the whole song, not just its singer's takes.
            ASSERT_EQ((*decoded)[0].size(), mixed->mix[0].size()) << "from song start to its end";
            for (std::size_t c = 0; c < 2; ++c) {
                for (std::size_t i = 0; i < (*sum)[c].size(); ++i) (*sum)[c][i] += (*decoded)[c][i];
            }
            voices.push_back(std::move(*decoded));
        }
        // −40 dB means the error energy is at most 1/10000 of the mix energy.
        EXPECT_LT(error_db(*sum, mixed->mix), -40.0);

        // Each file holds its own singer only, in place: Ada's loudest sample is the click of her
        // first take, and she is silent where only Ben sings.
        const Channels& ada = voices[0];
        std::size_t loudest = 0;
        // The search stops before 250000, so the click of Ada's second take at 262345 is left out.
        for (std::size_t i = 0; i < 250000; ++i) {
            if (std::fabs(ada[0][i]) > std::fabs(ada[0][loudest])) loudest = i;
        }
        EXPECT_NEAR(double(loudest), double(100000 + f.click_offset), 2.0);
        double ada_alone = 0.0, ben_alone = 0.0;
        // Samples 0 to 89999 come before the first take at 100000, so both voice files must be
        // exactly zero there.
        for (std::size_t i = 0; i < 90000; ++i) ada_alone += std::fabs(ada[0][i]) + std::fabs(voices[1][0][i]);
        // 200000 to 239999 is Ben's take alone, before Ada's second take starts.
        for (std::size_t i = 200000; i < 240000; ++i) ben_alone += std::fabs(voices[1][0][i]);
        EXPECT_EQ(ada_alone, 0.0) << "nothing before the first take";
        EXPECT_GT(ben_alone, 0.0);
    }
}

TEST(MixJob, ATakeOfNoSingerIsMixedButInNoVoiceFile) {
    MixFixture f;
    auto in = f.input("party");
    in.takes = {{f.click_take, 100000, kAda}, {f.hum_take, 200000, ""}};
    std::vector<Channels> mixes;
    // The same takes, first without voice files and then with them.
    for (bool files : {false, true}) {
        in.voice_files = files;
        const auto out = f.dir / (files ? "unsung-files" : "unsung");
        std::filesystem::create_directory(out);
        auto mixed = premix(in, out, {});
        ASSERT_TRUE(mixed) << mixed.error();
        EXPECT_EQ(mixed->voices.size(), files ? 1u : 0u);
        mixes.push_back(std::move(mixed->mix));
    }
    // The same mix, whether the voices went through the preset apart or as one bus.
    EXPECT_LT(error_db(mixes[0], mixes[1]), -80.0);
}

TEST(MixJob, TakesOnTwoThreadsGiveTheBytesOfOne) {
    MixFixture f;
    auto in = f.input("party");
    in.takes.clear();
    for (int t = 0; t < 6; ++t) {
        // Starts 20000, 80000, …, 320000. Odd t uses the hum take and even t the click take; t = 0
        // and 3 are Ben's, the rest Ada's.
        in.takes.push_back({t % 2 ? f.hum_take : f.click_take, 20000 + 60000 * t, t % 3 ? kAda : kBen});
    }
    in.pitch_correction = true;
    in.strength = 0.8;
    std::vector<std::string> files;
    for (std::size_t threads : {1, 2}) {
        in.threads = threads;
        const auto out = f.dir / ("threads-" + std::to_string(threads));
        std::filesystem::create_directory(out);
        auto result = run_mix_job(in, out, {});
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->voices.size(), 2u);
        // The mix and both voice files are joined into one byte string, so a single comparison
        // checks all three.
        files.push_back(read_file(out / limits::paths::kMixWav) + read_file(out / result->voices[0].file) +
                        read_file(out / result->voices[1].file));
    }
    // At least 480000 samples × 3 bytes × 2 channels × 3 files, so the comparison cannot pass on
    // empty or truncated files.
    EXPECT_GT(files[0].size(), 480000u * 3 * 2 * 3);
    EXPECT_TRUE(files[0] == files[1]);
}

TEST(MixJob, ReferencePitchIsReadOnTheTenMillisecondGrid) {
    const nlohmann::json chart = {{"referencePitch", {{"hopMs", 20}, {"f0Hz", {100.0, 0.0, 300.0}}}}};
    // With a 20 ms hop, each value fills two 10 ms slots, and a 0 (no pitch) is kept as 0.
    EXPECT_EQ(reference_pitch_of(chart), (std::vector<float>{100.0f, 100.0f, 0.0f, 0.0f, 300.0f, 300.0f}));
    EXPECT_TRUE(reference_pitch_of(nlohmann::json::object()).empty());
    // A zero hop yields no pitch rather than a division by zero.
    EXPECT_TRUE(reference_pitch_of({{"referencePitch", {{"hopMs", 0}, {"f0Hz", {1.0}}}}}).empty());
}

}  // namespace
}  // namespace lyrafold::worker
