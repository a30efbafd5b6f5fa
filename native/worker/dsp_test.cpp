// The worker's signal processing on synthetic signals whose truth is known.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <random>

#include <ebur128.h>
#include <nlohmann/json.hpp>

#include "media/decode.h"
#include "base/limits.h"
#include "base/units.h"
#include "media/resample.h"
#include "media/wav_writer.h"
#include "testing/fixtures.h"
#include "worker/analysis.h"
#include "worker/audio_out.h"
#include "worker/chart_builder.h"
#include "worker/effects.h"
#include "worker/loudness.h"
#include "worker/separate.h"
#include "worker/testing/signals.h"
#include "worker/voice.h"
#include "worker/waveform.h"

namespace lyrafold::worker {
namespace {

using testing::SungPhrase;
// The engine rate in seconds-to-samples conversions: at 48 kHz, 1 s is 48000 samples.
constexpr double kRate = kEngineRate;

// Mean power in dB. The max with 1 avoids dividing by zero on an empty span, and the 1e-20 floor
// makes exact silence −200 dB, which the −100 dB tail check of the clean preset relies on.
double energy_db(std::span<const float> x) {
    double sum = 0.0;
    for (float v : x) sum += double(v) * v;
    return 10.0 * std::log10(sum / double(std::max<std::size_t>(x.size(), 1)) + 1e-20);
}

std::span<const float> seconds(const std::vector<float>& x, double from, double to) {
    // Samples from `from` up to `to` seconds, truncated to whole samples.
    return std::span<const float>(x).subspan(std::size_t(from * kRate), std::size_t((to - from) * kRate));
}

// --- separation --------------------------------------------------------------------------

TEST(Separation, CentredVoiceBeatsTheNaiveAnchor) {
    // The voice is added equally to both channels of the accompaniment, so it sits in the centre
    // of the mix.
    const double length = 12.0;
    const auto phrases = testing::test_song_phrases();
    const std::vector<float> voice = testing::synthetic_voice(phrases, length);
    const Channels accompaniment = testing::synthetic_accompaniment(length);
    Channels mix = accompaniment;
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < voice.size(); ++i) mix[c][i] += voice[i];
    }
    const Stems stems = MaskSeparator{}.separate(mix, {});
    ASSERT_EQ(stems.voice.size(), 1u);
    ASSERT_EQ(stems.accompaniment.size(), 2u);
    ASSERT_EQ(stems.voice[0].size(), voice.size());

    // Anchor: the mid signal for the voice, the side signal for the accompaniment.
    std::vector<float> mid(voice.size()), side_l(voice.size()), side_r(voice.size());
    for (std::size_t i = 0; i < voice.size(); ++i) {
        mid[i] = 0.5f * (mix[0][i] + mix[1][i]);
        side_l[i] = 0.5f * (mix[0][i] - mix[1][i]);
        side_r[i] = -side_l[i];
    }
    const double voice_sdr = testing::sdr_db(voice, stems.voice[0]);
    const double voice_anchor = testing::sdr_db(voice, mid);
    const double acc_sdr = 0.5 * (testing::sdr_db(accompaniment[0], stems.accompaniment[0]) +
                                  testing::sdr_db(accompaniment[1], stems.accompaniment[1]));
    const double acc_anchor = 0.5 * (testing::sdr_db(accompaniment[0], side_l) + testing::sdr_db(accompaniment[1], side_r));
    std::printf("voice SDR %.2f dB (anchor L+R %.2f dB); accompaniment SDR %.2f dB (anchor L-R %.2f dB)\n", voice_sdr,
                voice_anchor, acc_sdr, acc_anchor);
    EXPECT_GT(voice_sdr, voice_anchor);
    EXPECT_GT(acc_sdr, acc_anchor);
}

TEST(Separation, MonoStemsAddUpToTheSongAndKeepItsLength) {
    // Voice and accompaniment come from one mask and its complement, so together they must
    // give back the song exactly: this checks the windows, hop and overlap-add.
    for (std::size_t length : {std::size_t(1), std::size_t(1000), std::size_t(48000 * 3 + 17)}) {
        std::vector<float> song(length);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (float& x : song) x = u(rng);
        const auto tone = testing::harmonic_tone(200.0, double(length) / kRate);
        for (std::size_t i = 0; i < length; ++i) song[i] += tone[i];
        const Stems stems = MaskSeparator{}.separate({song}, {});
        ASSERT_EQ(stems.accompaniment.size(), 1u);
        ASSERT_EQ(stems.voice[0].size(), length);
        double worst = 0.0;
        for (std::size_t i = 0; i < length; ++i) {
            worst = std::max(worst, double(std::fabs(stems.voice[0][i] + stems.accompaniment[0][i] - song[i])));
        }
        // The tolerance allows float rounding only; a window or hop mistake would show as far
        // larger errors.
        EXPECT_LT(worst, 1e-4) << "length " << length;
    }
    // A single empty channel must give an empty voice, not a crash or padding.
    EXPECT_TRUE(MaskSeparator{}.separate({{}}, {}).voice[0].empty());
}

TEST(Separation, StereoStemsAddUpToTheSongsMid) {
    // Stereo: the voice is the masked mid and each side keeps the rest, so both sides plus
    // twice the voice give back left plus right, sample for sample to the last one.
    const std::size_t length = 48000 * 2 + 333;
    Channels song(2, std::vector<float>(length));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    const auto tone = testing::harmonic_tone(220.0, double(length) / kRate);
    for (std::size_t i = 0; i < length; ++i) {
        song[0][i] = tone[i] + u(rng);
        song[1][i] = tone[i] + u(rng);
    }
    const Stems stems = MaskSeparator{}.separate(song, {});
    ASSERT_EQ(stems.accompaniment.size(), 2u);
    ASSERT_EQ(stems.accompaniment[1].size(), length);
    double worst = 0.0, voice_energy = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        // The sum is L + R: both accompaniment sides plus the voice counted once per channel.
        const float sum = stems.accompaniment[0][i] + stems.accompaniment[1][i] + 2.0f * stems.voice[0][i];
        worst = std::max(worst, double(std::fabs(sum - song[0][i] - song[1][i])));
        voice_energy += double(stems.voice[0][i]) * stems.voice[0][i];
    }
    EXPECT_LT(worst, 1e-4);
    // This guards against a trivial separator that puts everything in the sides: the sum check
    // alone would pass with a silent voice.
    EXPECT_GT(voice_energy, 0.0) << "the centred tone reaches the voice";
}

TEST(Separation, MonoSongGivesTheSteadyToneToTheVoice) {
    // Mono fallback: a harmonic tone in the voice band over clicks goes to the voice.
    const std::vector<float> tone = testing::harmonic_tone(220.0, 4.0, 0.2);
    std::vector<float> clicks(tone.size(), 0.0f);
    // One click every 12000 samples, four per second, as transient energy outside the steady tone.
    for (std::size_t i = 0; i < clicks.size(); i += 12000) clicks[i] = 0.9f;
    std::vector<float> song(tone.size());
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = tone[i] + clicks[i];
    const Stems stems = MaskSeparator{}.separate({song}, {});
    // The voice stem must be at least 3 dB closer to the tone than the untouched song is.
    EXPECT_GT(testing::sdr_db(tone, stems.voice[0]), testing::sdr_db(tone, song) + 3.0);
}

// --- waveform ----------------------------------------------------------------------------

TEST(Waveform, KeepsTheEditorsLimits) {
    struct Case { double seconds; std::size_t channels; };
    // 48 samples of mono, 10 s of stereo, and 370 s of stereo, long enough that peaks must be
    // merged to stay within kMaxPeaks and kMaxWaveformBytes.
    for (const Case& c : {Case{0.001, 1}, Case{10.0, 2}, Case{370.0, 2}}) {
        const std::size_t n = std::size_t(c.seconds * kRate);
        Channels audio(c.channels, std::vector<float>(n));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.2f, 1.2f);  // beyond full scale on purpose
        for (auto& ch : audio) for (float& x : ch) x = u(rng);
        const std::string text = waveform_json(audio);
        EXPECT_LE(text.size(), kMaxWaveformBytes);
        const auto json = nlohmann::json::parse(text);
        EXPECT_NEAR(json["duration"].get<double>(), double(n) / kRate, 1e-6);
        ASSERT_EQ(json["peaks"].size(), c.channels);
        for (const auto& peaks : json["peaks"]) {
            EXPECT_GE(peaks.size(), 1u);
            EXPECT_LE(peaks.size(), kMaxPeaks);
            for (const auto& p : peaks) {
                ASSERT_TRUE(p.is_number());
                // Input reaches ±1.2, so this checks that stored peaks are limited to full scale.
                ASSERT_LE(std::fabs(p.get<double>()), 1.0);
            }
        }
    }
}

TEST(Waveform, PeakKeepsTheSignOfTheLargestSample) {
    // Ten peaks over 4800 samples, 480 samples each: sample 100 falls in peak 0 and sample 4000 in
    // peak 8.
    Channels audio(1, std::vector<float>(4800, 0.1f));
    audio[0][100] = -0.75f;
    audio[0][4000] = 0.5f;
    const auto json = nlohmann::json::parse(waveform_json(audio));
    const auto& peaks = json["peaks"][0];
    ASSERT_EQ(peaks.size(), 10u);
    // The negative sample has the largest magnitude in its stretch, so the peak is −0.75, not the
    // largest positive value 0.1.
    EXPECT_DOUBLE_EQ(peaks[0].get<double>(), -0.75);
    EXPECT_DOUBLE_EQ(peaks[8].get<double>(), 0.5);
    // A stretch of constant 0.1 keeps exactly that value.
    EXPECT_DOUBLE_EQ(peaks[5].get<double>(), 0.1);
}

// --- phrases, lyrics, chart ----------------------------------------------------------------

TEST(Phrases, StartsWithin100MsOfTheSungPhrases) {
    const auto truth = testing::test_song_phrases();
    std::vector<float> voice = testing::synthetic_voice(truth, 22.0);
    std::mt19937 rng(5);
    // Noise with a standard deviation of 0.002, about −54 dB, sets the stem's floor that the
    // threshold has to rise above.
    std::normal_distribution<float> noise(0.0f, 0.002f);  // what a separated stem leaves behind
    for (float& x : voice) x += noise(rng);
    const auto found = detect_phrases(voice);
    ASSERT_EQ(found.size(), truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) {
        EXPECT_NEAR(double(found[i].start_ms), truth[i].start_s * 1000.0, 100.0) << "phrase " << i;
        // Ends get 150 ms, starts only 100 ms.
        EXPECT_NEAR(double(found[i].end_ms), (truth[i].start_s + truth[i].length_s) * 1000.0, 150.0) << "phrase " << i;
    }
}

TEST(Phrases, ShortPausesJoinAndLongPhrasesSplit) {
    // 0.2 s pause: one phrase. 25 s of singing with a breath at 12 s: cut into lines of at
    // most 10 s.
    const std::vector<SungPhrase> joined = {{0.5, 2.0, 220.0}, {2.7, 2.0, 220.0}};
    // The first phrase ends at 2.5 s and the second starts at 2.7 s; the 200 ms pause is under 300
    // ms, so one phrase ends near 4.7 s.
    auto found = detect_phrases(testing::synthetic_voice(joined, 6.0));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(double(found[0].end_ms), 4700.0, 100.0);

    const std::vector<SungPhrase> long_one = {{0.5, 11.5, 220.0}, {12.1, 13.0, 220.0}};
    // The 100 ms breath at 12 s also merges, making one phrase of about 24.6 s, which must be cut
    // into at least three pieces, each 10 s or shorter, in order and without overlap.
    found = detect_phrases(testing::synthetic_voice(long_one, 26.0));
    ASSERT_GE(found.size(), 3u);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_LE(found[i].end_ms - found[i].start_ms, 10000);
        if (i) {
            EXPECT_GE(found[i].start_ms, found[i - 1].end_ms);
        }
    }
    // One second of digital silence gives no phrase.
    EXPECT_TRUE(detect_phrases(std::vector<float>(48000, 0.0f)).empty());
}

TEST(Lyrics, LinesAreFittedToThePhrasesInOrder) {
    // Pauses between the phrases are 400, 2000 and 100 ms, and the last phrase, 2900 ms, is the
    // longest.
    const std::vector<Span> phrases = {{1000, 2000}, {2400, 3000}, {5000, 6000}, {6100, 9000}};
    struct Case { std::size_t count; std::vector<Span> expected; };
    const Case cases[] = {
        {4, phrases},
        {2, {{1000, 3000}, {5000, 9000}}},             // the two shortest pauses close
        {5, {{1000, 2000}, {2400, 3000}, {5000, 6000}, {6100, 7550}, {7550, 9000}}},  // the longest splits
        {1, {{1000, 9000}}},
    };
    for (const Case& c : cases) {
        // The 10000 ms duration matters only when there are no phrases.
        const auto fitted = fit_phrases(phrases, c.count, 10000);
        ASSERT_EQ(fitted.size(), c.expected.size()) << c.count;
        for (std::size_t i = 0; i < fitted.size(); ++i) {
            EXPECT_EQ(fitted[i].start_ms, c.expected[i].start_ms) << c.count << " line " << i;
            EXPECT_EQ(fitted[i].end_ms, c.expected[i].end_ms) << c.count << " line " << i;
        }
    }
    // No voice found: the lines share the song evenly.
    const auto even = fit_phrases({}, 3, 9000);
    ASSERT_EQ(even.size(), 3u);
    EXPECT_EQ(even[1].start_ms, 3000);
    EXPECT_EQ(even[2].end_ms, 9000);
}

TEST(Lyrics, WordsShareTheLineBySyllables) {
    EXPECT_EQ(syllables("Sonnenschein"), 3);
    EXPECT_EQ(syllables("Straße"), 2);
    EXPECT_EQ(syllables("Bäume"), 2);
    EXPECT_EQ(syllables("–"), 1);
    // \r is white space to the splitter, and the lines that are empty or only a tab are dropped.
    EXPECT_EQ(lyric_lines("  Erste  Zeile \r\n\n\t\nzweite\tZeile"), (std::vector<std::string>{"Erste Zeile", "zweite Zeile"}));

    // "la" 1, "Sonnenschein" 3, "da" 1: five syllables over 600 ms.
    const auto words = distribute_by_syllables("la Sonnenschein da", {1000, 1600});
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].span.start_ms, 1000);
    EXPECT_EQ(words[0].span.end_ms, 1120);
    EXPECT_EQ(words[1].span.end_ms, 1480);
    EXPECT_EQ(words[2].span.end_ms, 1600);
    EXPECT_EQ(words[1].text, "Sonnenschein");
    // Too short for one millisecond per word: no words (the line keeps its text).
    EXPECT_TRUE(distribute_by_syllables("a b c", {0, 2}).empty());
    // Three words over exactly 3 ms: the bound passes squeeze the three-syllable word to 1 ms like
    // the others.
    const auto tight = distribute_by_syllables("a Sonnenschein b", {0, 3});
    ASSERT_EQ(tight.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(tight[i].span.end_ms - tight[i].span.start_ms, 1);
}

TEST(Chart, PartsAlternateAndRepeatedLinesAreSungByBoth) {
    EXPECT_EQ(comparison_key("  Oh, YEAH!! ﬁne "), "oh yeah fine");
    // Fields in order: title, artist, duration 20000 ms, key, bpm, no fingerprint, and three pitch
    // values.
    ChartFacts facts{"Titel", "Band", 20000, "A-Moll", 118.5, std::nullopt, {0.0f, 220.0f, 221.5f}};
    const std::vector<Span> phrases = {{0, 1000}, {2000, 3000}, {4000, 5000}, {6000, 7000}, {8000, 9000}};
    const auto chart = build_chart(facts, phrases, {"Refrain hier", "Strophe eins", "refrain, HIER!", "Strophe zwei", "Ende"});
    const auto& lines = chart["lines"];
    ASSERT_EQ(lines.size(), 5u);
    // Duets do not advance the turn, so the solos go P1, P2, P1.
    const std::vector<std::vector<std::string>> singers = {{"P1", "P2"}, {"P1"}, {"P1", "P2"}, {"P2"}, {"P1"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i]["singers"].get<std::vector<std::string>>(), singers[i]) << i;
        EXPECT_EQ(lines[i]["type"], singers[i].size() == 1 ? "solo" : "duet");
        EXPECT_TRUE(lines[i]["id"].get<std::string>().starts_with("l_"));
    }
    EXPECT_EQ(lines[2]["text"], "refrain, HIER!");
    EXPECT_EQ(chart["song"]["audioFingerprint"], nullptr);
    EXPECT_EQ(chart["referencePitch"]["hopMs"], 10);
    // 221.5 is already a whole number of hundredths, so rounding leaves it unchanged.
    EXPECT_EQ(chart["referencePitch"]["f0Hz"][2], 221.5);

    // Without lyrics: empty lines, no words, still dealt in turn.
    const auto bare = build_chart(facts, phrases, {});
    ASSERT_EQ(bare["lines"].size(), 5u);
    // With empty text no line is a duet, so the second line is P2.
    EXPECT_EQ(bare["lines"][1]["singers"][0], "P2");
    EXPECT_TRUE(bare["lines"][0]["words"].empty());
    EXPECT_EQ(bare["lines"][0]["text"], "");
}

TEST(Chart, StaysWithinTheCapsTheServiceStores) {
    // 2500 phrases of 10 words each: 500 lines and 5000 words more than a stored chart holds.
    ChartFacts facts{"Titel", "Band", 3'600'000, "C", 120.0, std::nullopt, {}};
    std::vector<Span> phrases;
    std::vector<std::string> lyrics;
    for (std::int64_t i = 0; i < 2500; ++i) {
        phrases.push_back({i * 1000, i * 1000 + 600});
        // Ten words per lyric: "Zeile", the number, and the letters a to h.
        lyrics.push_back("Zeile " + std::to_string(i) + " a b c d e f g h");
    }
    for (const auto& [what, chart] : {std::pair{"lyrics", build_chart(facts, phrases, lyrics)},
                                      std::pair{"phrases", build_chart(facts, phrases, {})}}) {
        const auto& lines = chart["lines"];
        EXPECT_EQ(lines.size(), std::size_t(limits::chart::kMaxLines)) << what;
        std::size_t words = 0;
        std::int64_t previous_start = 0;
        for (const auto& line : lines) {
            words += line["words"].size();
            // Merging and joining must keep line starts in time order.
            EXPECT_GE(line["startMs"].get<std::int64_t>(), previous_start) << what;
            previous_start = line["startMs"].get<std::int64_t>();
        }
        EXPECT_LE(words, std::size_t(limits::chart::kMaxWords)) << what;
    }
    // The lyric lines past the cap are not lost: they join the last line, up to its length.
    const auto chart = build_chart(facts, phrases, lyrics);
    const std::string last = chart["lines"].back()["text"];
    // The last kept line, 1999, must be followed by the text of the first line past the cap.
    EXPECT_TRUE(last.starts_with("Zeile 1999 a b c d e f g h Zeile 2000 ")) << last.substr(0, 80);
    // The text is ASCII, so its byte size equals its code point count and the joined line is
    // exactly at the cap.
    EXPECT_EQ(last.size(), std::size_t(limits::chart::kMaxLineChars));
    // The first line has all its words, since the word budget runs out only later.
    EXPECT_EQ(chart["lines"][0]["words"].size(), 10u);
}

// --- pitch, tempo, key, fingerprint ----------------------------------------------------------

TEST(Analysis, PitchTrackFindsTheToneEvery10Ms) {
    std::vector<float> audio(48000, 0.0f);
    const auto tone = testing::harmonic_tone(196.0, 1.0);
    audio.insert(audio.end(), tone.begin(), tone.end());
    // One second of silence, one of tone, then one of silence: 3 s, about 300 frames of 10 ms.
    audio.resize(audio.size() + 48000, 0.0f);
    const auto f0 = pitch_track(audio);
    EXPECT_NEAR(double(f0.size()), 300.0, 1.0);
    EXPECT_EQ(f0[50], 0.0f);      // silence is unvoiced
    EXPECT_NEAR(f0[150], 196.0, 1.0);
    // Voicing starts and ends within 30 ms of the tone.
    const auto first = std::find_if(f0.begin(), f0.end(), [](float hz) { return hz > 0; }) - f0.begin();
    // This is one past the index of the last voiced frame, so it is compared with 200, the frame
    // where the tone stops.
    const auto last = f0.rend() - std::find_if(f0.rbegin(), f0.rend(), [](float hz) { return hz > 0; });
    EXPECT_NEAR(double(first), 100.0, 3.0);
    EXPECT_NEAR(double(last), 200.0, 3.0);
}

TEST(Analysis, TempoOfAClickTrack) {
    for (double bpm : {96.0, 128.0}) {
        std::vector<float> clicks(std::size_t(20 * kRate), 0.0f);
        const double period = 60.0 / bpm * kRate;
        // Each click is a 2000-sample decaying sine. The loop stops before a click would run past
        // the end of the buffer.
        for (double at = 0; at + 2000 < double(clicks.size()); at += period) {
            for (std::size_t i = 0; i < 2000; ++i) {
                clicks[std::size_t(at) + i] = float(0.8 * std::exp(-double(i) / 200.0) * std::sin(0.3 * double(i)));
            }
        }
        // Allowed error is 3% of the tempo, for example ±3.84 bpm at 128.
        EXPECT_NEAR(estimate_bpm(clicks), bpm, bpm * 0.03);
    }
    // Without onsets, the documented fallback of 120 bpm applies.
    EXPECT_EQ(estimate_bpm(std::vector<float>(48000, 0.0f)), 120.0);
}

TEST(Analysis, KeyFromTheChords) {
    auto chords = [](std::vector<std::vector<double>> progression) {
        std::vector<float> out;
        for (const auto& chord : progression) {
            // Each chord lasts one second at amplitude 0.1 per tone.
            for (std::size_t i = 0; i < std::size_t(kRate); ++i) {
                double s = 0.0;
                for (double hz : chord) s += std::sin(2 * std::numbers::pi * hz * double(i) / kRate);
                out.push_back(float(0.1 * s));
            }
        }
        return out;
    };
    // i–iv–v–i in A minor and I–IV–V–I in E flat major.
    const auto a_minor = chords({{220.0, 261.63, 329.63}, {146.83, 174.61, 220.0}, {164.81, 196.0, 246.94}, {220.0, 261.63, 329.63},
                                 {110.0, 220.0, 329.63}, {220.0, 261.63, 329.63}});
    // The key names use the German form that estimate_key returns.
    EXPECT_EQ(estimate_key(a_minor), "A-Moll");
    const auto e_flat = chords({{155.56, 196.0, 233.08}, {207.65, 261.63, 311.13}, {233.08, 293.66, 349.23},
                                {155.56, 196.0, 233.08}, {311.13, 392.0, 466.16}});
    EXPECT_EQ(estimate_key(e_flat), "Es-Dur");
}

TEST(Analysis, FingerprintIsStableAndNeedsAFewSeconds) {
    const Channels music = testing::synthetic_accompaniment(15.0);
    const auto mono = mono_mix(music);
    // Two runs on the same samples must give the same string, and it must stay within 4096
    // characters.
    const auto a = fingerprint(mono), b = fingerprint(mono);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_LE(a->size(), 4096u);
    // One second is too short, so no fingerprint is produced.
    EXPECT_FALSE(fingerprint(std::span<const float>(mono).first(48000)).has_value());
}

// --- voice: pitch correction and denoise ----------------------------------------------------

TEST(PitchCorrection, PullsAFlatVoiceTowardTheReference) {
    const double target = 220.0;
    // 40 cents below 220 Hz.
    const double flat = target * std::pow(2.0, -40.0 / 1200.0);
    const std::vector<float> take = testing::harmonic_tone(flat, 3.0);
    // 1000 reference frames at 10 ms cover 10 s, more than the 3 s take.
    const std::vector<float> reference(1000, float(target));  // 10 s of 220 Hz
    auto cents_off = [&](const std::vector<float>& audio) {
        // Median pitch between 0.5 and 2.5 s, in cents from 220 Hz, away from the edges of the
        // take.
        return 1200.0 * std::log2(testing::median_pitch(seconds(audio, 0.5, 2.5)) / target);
    };
    EXPECT_NEAR(cents_off(take), -40.0, 3.0);
    const auto full = correct_pitch(take, 48000, reference, 1.0);
    ASSERT_EQ(full.size(), take.size());
    EXPECT_NEAR(cents_off(full), 0.0, 5.0);
    // Strength 0.5 moves halfway, leaving the take 20 cents flat.
    EXPECT_NEAR(cents_off(correct_pitch(take, 48000, reference, 0.5)), -20.0, 5.0);
    // The output is the take, retuned: same place in time, same level.
    EXPECT_NEAR(energy_db(seconds(full, 0.5, 2.5)), energy_db(seconds(take, 0.5, 2.5)), 1.0);

    // Where the reference is unvoiced, the nearest semitone (A3 = 220 Hz) is the target.
    const std::vector<float> unvoiced(1000, 0.0f);
    // A reference of zeros is unvoiced throughout, so the target falls back to the nearest
    // semitone, which for this take is 220 Hz.
    EXPECT_NEAR(cents_off(correct_pitch(take, 48000, unvoiced, 1.0)), 0.0, 5.0);
}

TEST(PitchCorrection, StretchesAlreadyInTuneStayAsSung) {
    // A second and a half on pitch, then as long 40 cents flat.
    std::vector<float> take = testing::harmonic_tone(220.0, 1.5);
    const auto flat = testing::harmonic_tone(220.0 * std::pow(2.0, -40.0 / 1200.0), 1.5);
    take.insert(take.end(), flat.begin(), flat.end());
    const std::vector<float> reference(1000, 220.0f);
    const auto out = correct_pitch(take, 0, reference, 1.0);
    ASSERT_EQ(out.size(), take.size());
    // The first second must be bit-identical to the input: in-tune audio is copied, not
    // resynthesised.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 48000, take.begin())) << "the first second as sung";
    EXPECT_NEAR(1200.0 * std::log2(testing::median_pitch(seconds(out, 2.0, 2.9)) / 220.0), 0.0, 5.0);
    const auto in_tune = testing::harmonic_tone(220.0, 1.0);
    // A take in tune everywhere must come back unchanged, sample for sample.
    EXPECT_EQ(correct_pitch(in_tune, 0, reference, 1.0), in_tune);
}

TEST(PitchCorrection, TargetRule) {
    struct Case { double from, reference, cents; };
    const Case cases[] = {
        {220.0 * std::pow(2.0, -0.4 / 12), 220.0, 40.0},        // reference
        {110.0 * std::pow(2.0, -0.4 / 12), 220.0, 40.0},        // an octave below the reference
        {220.0 * std::pow(2.0, 0.2 / 12), 0.0, -20.0},          // no reference: nearest semitone
        {220.0 * std::pow(2.0, 4.3 / 12), 220.0, -30.0},        // reference too far: nearest semitone
    };
    // Each case gives the take's pitch, the reference pitch (0 for none) and the cents to move. An
    // octave below the reference still moves 40 cents, keeping its octave. At 4.3 semitones above
    // the reference, the nearest semitone, 4, is used instead, so the move is −30 cents.
    for (const Case& c : cases) EXPECT_NEAR(pitch_correction_cents(c.from, c.reference), c.cents, 0.01) << c.from;
}

TEST(PitchCorrection, TakeWithoutVoicePassesUnchanged) {
    std::vector<float> noise(48000);
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 0.05f);
    for (float& x : noise) x = n(rng);
    // Noise without a pitch must pass through exactly.
    EXPECT_EQ(correct_pitch(noise, 0, std::vector<float>(100, 220.0f), 1.0), noise);
    const auto tone = testing::harmonic_tone(233.0, 1.0);
    // Strength 0 must leave even an out-of-tune tone untouched.
    EXPECT_EQ(correct_pitch(tone, 0, std::vector<float>(100, 220.0f), 0.0), tone);
}

TEST(Denoise, QuietensHissAndKeepsTheVoice) {
    std::vector<float> take(std::size_t(4 * kRate), 0.0f);
    const auto tone = testing::harmonic_tone(220.0, 1.5, 0.3);
    // A 1.5 s tone placed from 2.0 to 3.5 s, with hiss added everywhere.
    std::copy(tone.begin(), tone.end(), take.begin() + std::ptrdiff_t(2 * kRate));
    std::mt19937 rng(13);
    std::normal_distribution<float> hiss(0.0f, 0.01f);
    for (float& x : take) x += hiss(rng);
    const auto clean = denoise(take);
    ASSERT_EQ(clean.size(), take.size());
    // Hiss alone, 1.0 to 1.9 s, must drop by more than 10 dB.
    EXPECT_LT(energy_db(seconds(clean, 1.0, 1.9)), energy_db(seconds(take, 1.0, 1.9)) - 10.0);
    // The voiced part, 2.5 to 3.4 s, must keep its level within 2 dB.
    EXPECT_NEAR(energy_db(seconds(clean, 2.5, 3.4)), energy_db(seconds(take, 2.5, 3.4)), 2.0);
}

// --- effects, loudness, files ---------------------------------------------------------------

TEST(Effects, FiltersHaveTheirDesignedGain) {
    struct Case { Biquad filter; double hz; double db; };
    // Each case is a filter, a test frequency and the expected gain in dB at that frequency. The
    // highpass with Q 0.707 is Butterworth, −3.01 dB at its cutoff and flat well above it.
    const Case cases[] = {
        {Biquad::peaking(3000.0, 1.0, 2.0), 3000.0, 2.0},
        {Biquad::peaking(3000.0, 1.0, 2.0), 100.0, 0.0},
        {Biquad::low_shelf(220.0, 2.5), 30.0, 2.5},
        {Biquad::high_shelf(6000.0, -2.5), 18000.0, -2.5},
        {Biquad::highpass(90.0, 0.707), 90.0, -3.01},
        {Biquad::highpass(90.0, 0.707), 5000.0, 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(20 * std::log10(c.filter.gain_at(c.hz)), c.db, 0.15) << c.hz;
    // The processed signal follows the response.
    std::vector<float> sine(48000);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = float(0.5 * std::sin(2 * std::numbers::pi * 3000.0 * double(i) / kRate));
    auto boosted = sine;
    Biquad::peaking(3000.0, 1.0, 6.0).process(boosted);
    // Measured from 0.5 s so the filter's start-up transient is excluded.
    EXPECT_NEAR(energy_db(seconds(boosted, 0.5, 1.0)) - energy_db(seconds(sine, 0.5, 1.0)), 6.0, 0.1);
}

TEST(Effects, PresetsColourTheVoiceAsNamed) {
    // A 0.5 s tone burst: "clean" adds no tail, the small room of "warm" rings briefly, the
    // hall of "party" rings long after.
    auto tail_db = [](Preset p, double from, double to) {
        Channels bus(2, std::vector<float>(std::size_t(3 * kRate), 0.0f));
        const auto tone = testing::harmonic_tone(220.0, 0.5, 0.3);
        for (auto& ch : bus) std::copy(tone.begin(), tone.end(), ch.begin());
        apply_preset(bus, p);
        for (const auto& ch : bus) for (float x : ch) EXPECT_TRUE(std::isfinite(x));
        return energy_db(seconds(bus[0], from, to));
    };
    // An exact zero tail reads −200 dB, so this requires no tail at all.
    EXPECT_LT(tail_db(Preset::clean, 0.6, 0.9), -100.0);
    EXPECT_GT(tail_db(Preset::warm, 0.6, 0.9), -60.0);
    EXPECT_GT(tail_db(Preset::party, 1.2, 2.0), tail_db(Preset::warm, 1.2, 2.0) + 10.0);
    // The bus through the preset in one go or with its own gain curve given: the same samples.
    for (Preset p : {Preset::clean, Preset::warm, Preset::party}) {
        const std::vector<float> tone = testing::harmonic_tone(220.0, 1.0, 0.5);
        Channels whole(2, tone), given = whole;
        const GainCurve gain = preset_gain(given, p);
        // apply_preset returns the gain curve it applied, which must equal the one computed
        // separately.
        EXPECT_EQ(apply_preset(whole, p), gain);
        apply_preset_to_part(given, p, gain);
        EXPECT_EQ(whole, given);
        // A centred voice: its gain from one channel, its colour from the mono voice.
        EXPECT_EQ(preset_gain(Channels{tone}, p), gain);
        // Colouring a mono centred voice must give the same stereo result as running the preset on
        // a bus with that voice in both channels.
        EXPECT_EQ(colour_centred(tone, p, gain), whole);
    }
    EXPECT_EQ(preset_by_name("party"), Preset::party);
    // An unknown name gives no preset.
    EXPECT_FALSE(preset_by_name("loud").has_value());
}

TEST(Effects, ChorusMatchesItsPlainForm) {
    // The chorus's turning phase against sin of each tap's own phase, over more than one
    // anchor of the rotation and a whole 10 s, on noise in both channels.
    const double depth_ms = 3.0, rate_hz = 0.8, wet = 0.6;
    Channels input(2, std::vector<float>(std::size_t(10 * kRate)));
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 0.2f);
    for (auto& ch : input) for (float& x : ch) x = n(rng);
    Channels fast = input;
    add_chorus(fast, depth_ms, rate_hz, wet);
    // 15 ms base delay, 720 samples, and 3 ms depth, 144 samples. The line of 720 + 288 + 4 = 1012
    // samples holds the longest delay of base plus twice the depth.
    const double base = 0.015 * kRate, depth = depth_ms * 0.001 * kRate;
    const std::size_t size = std::size_t(base + 2 * depth + 4);
    double worst = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<float> line(size, 0.0f);
        for (std::size_t i = 0, at = 0; i < input[c].size(); ++i, at = (at + 1) % size) {
            line[at] = input[c][i];
            float taps = 0.0f;
            for (int voice = 0; voice < 2; ++voice) {
                // Phase offsets are quarter turns of voice * 2 + channel: channel 0 uses 0 and π,
                // channel 1 uses π/2 and 3π/2.
                const double phase = 2 * std::numbers::pi * rate_hz * double(i) / kRate + std::numbers::pi / 2 * double(voice * 2 + c);
                // The delay moves between base and base + 2·depth. Adding size keeps pos positive
                // before the modulo.
                const double pos = double(at) + double(size) - (base + depth * (1 + std::sin(phase)));
                const std::size_t i0 = std::size_t(pos) % size, i1 = (i0 + 1) % size;
                const double frac = pos - std::floor(pos);
                taps += float(line[i0] * (1 - frac) + line[i1] * frac);
            }
            // Dry signal plus the wet share of the mean of the two taps.
            const float plain = float(input[c][i] + wet * 0.5 * taps);
            worst = std::max(worst, double(std::fabs(plain - fast[c][i])));
        }
    }
    // Over 10 s, a faster phase computation that drifts from this direct sine would exceed the
    // tolerance.
    EXPECT_LT(worst, 1e-5);
}

TEST(Loudness, NormalisesToMinus14WithTheTruePeakCeiling) {
    auto music = [](double gain, bool square) {
        Channels audio = testing::synthetic_accompaniment(8.0);
        for (auto& ch : audio) {
            // The square case ignores gain: every sample becomes ±0.9, dense and near full scale.
            for (float& x : ch) x = float(square ? (x > 0 ? 0.9 : -0.9) : x * gain);
        }
        return audio;
    };
    // Quiet music needs gain and limiting; a square wave at almost full scale needs the gain
    // down; a loud dense mix needs the limiter.
    for (const auto& [name, audio0] : {std::pair{"quiet", music(0.05, false)}, std::pair{"square", music(1.0, true)},
                                       std::pair{"loud", music(1.5, false)}}) {
        Channels audio = audio0;
        auto result = normalise_loudness(audio);
        ASSERT_TRUE(result) << result.error();
        const auto measured = measure_loudness(audio);
        ASSERT_TRUE(measured);
        EXPECT_NEAR(measured->integrated_lufs, -14.0, 0.5) << name;
        // Every case must reach −14 LUFS within 0.5 and stay at or below −1 dBTP true peak.
        EXPECT_LE(measured->true_peak_dbtp, -1.0) << name;
    }
    Channels silence(2, std::vector<float>(48000, 0.0f));
    ASSERT_TRUE(normalise_loudness(silence));
    // Silence must not be amplified, and must not become NaN.
    EXPECT_EQ(silence[0][100], 0.0f);
}

TEST(Loudness, LimiterHoldsItsCeilingAndLeavesQuietPartsAlone) {
    Channels audio(2, std::vector<float>(48000, 0.0f));
    for (std::size_t i = 0; i < 48000; ++i) audio[0][i] = audio[1][i] = float(0.2 * std::sin(double(i) * 0.05));
    // A 10-sample burst at 1.5 in the left channel only, three times the 0.5 ceiling.
    for (std::size_t i = 24000; i < 24010; ++i) audio[0][i] = 1.5f;  // a burst
    limit_peaks(audio, 0.5);
    double peak = 0.0;
    for (const auto& ch : audio) for (float x : ch) peak = std::max(peak, double(std::fabs(x)));
    EXPECT_LE(peak, 0.5 + 1e-6);
    // 5000 samples, about 0.4 s, before the burst, the gain must have stayed at exactly 1.
    EXPECT_NEAR(audio[1][5000], 0.2 * std::sin(5000 * 0.05), 1e-6);  // far before the burst
}

TEST(Loudness, LimiterGivesTheBytesOfThePlainSlidingMinimum) {
    // The plain form: a deque of indices, every gain kept apart from the held ones.
    auto plain = [](Channels audio, double ceiling) {
        // Lookahead of 96 samples, 2 ms, and a release time constant of 80 ms.
        const std::size_t length = audio[0].size(), lookahead = 96;
        const double recover = std::exp(-1.0 / (0.08 * kRate));
        std::vector<float> gain(length, 1.0f), held(length);
        for (std::size_t i = 0; i < length; ++i) {
            double peak = 0.0;
            for (const auto& ch : audio) peak = std::max(peak, double(std::fabs(ch[i])));
            // The per-sample gain that brings the louder channel down to the ceiling, and 1 where
            // no reduction is needed.
            if (peak > ceiling) gain[i] = float(ceiling / peak);
        }
        std::deque<std::size_t> window;
        double release = 1.0;
        for (std::size_t i = 0; i < length + lookahead; ++i) {
            if (i < length) {
                while (!window.empty() && gain[window.back()] >= gain[i]) window.pop_back();
                window.push_back(i);
            }
            if (i < lookahead) continue;
            while (window.front() < i - lookahead) window.pop_front();
            // The gain falls at once to the window's minimum and recovers exponentially toward 1.
            release = std::min<double>(gain[window.front()], release * recover + (1.0 - recover));
            // The window reaches 96 samples past the sample it is stored for, so the gain starts
            // falling before a peak arrives.
            held[i - lookahead] = float(release);
        }
        double sum = 0.0;
        for (std::size_t i = 0; i < length; ++i) {
            sum += held[i];
            if (i >= lookahead) sum -= held[i - lookahead];
            // A moving average of the last 96 held gains, or of fewer at the start, smooths the
            // gain before it scales both channels.
            for (auto& ch : audio) ch[i] = float(ch[i] * sum / double(std::min(i + 1, lookahead)));
        }
        return audio;
    };
    // Dense loud music with peaks close together, in both channels, up to the last sample.
    Channels audio = testing::synthetic_accompaniment(3.0);
    for (auto& ch : audio) {
        for (float& x : ch) x *= 2.5f;
        // A peak in the very last sample tests that the lookahead handles the end of the buffer.
        ch.back() = 1.4f;
    }
    Channels fast = audio;
    limit_peaks(fast, 0.6);
    // Exact equality: the limiter must give the same float values as this direct form.
    EXPECT_EQ(fast, plain(audio, 0.6));
}

TEST(Loudness, MeasuredLikeOneMeterOverBothChannels) {
    Channels audio = testing::synthetic_accompaniment(6.0);
    // Halving the right channel makes the left channel's true peak the larger one, which is what
    // the measurement must report.
    for (float& x : audio[1]) x *= 0.5f;  // the louder channel's true peak counts
    ebur128_state* state = ebur128_init(2, unsigned(kRate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(state, nullptr);
    std::vector<float> interleaved;
    // libebur128 takes interleaved frames.
    for (std::size_t i = 0; i < audio[0].size(); ++i) interleaved.insert(interleaved.end(), {audio[0][i], audio[1][i]});
    ebur128_add_frames_float(state, interleaved.data(), audio[0].size());
    double lufs = 0.0, left = 0.0, right = 0.0;
    ebur128_loudness_global(state, &lufs);
    ebur128_true_peak(state, 0, &left);
    ebur128_true_peak(state, 1, &right);
    ebur128_destroy(&state);
    const auto measured = measure_loudness(audio);
    ASSERT_TRUE(measured);
    // Integrated loudness must match exactly, as a single meter over both channels gives it.
    EXPECT_EQ(measured->integrated_lufs, lufs);
    // The true peak is the larger channel's, in dB, with the same 1e-12 floor.
    EXPECT_NEAR(measured->true_peak_dbtp, 20.0 * std::log10(std::max(left, right) + 1e-12), 1e-9);
    EXPECT_GT(left, right);
}

TEST(AudioFiles, Wav24FloatAndMp3ReadBackWithTheProjectsDecoder) {
    lyrafold::testing::TempDir dir;
    Channels stereo(2, std::vector<float>(48000 * 2));
    for (std::size_t i = 0; i < stereo[0].size(); ++i) {
        stereo[0][i] = float(0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate));
        stereo[1][i] = float(-0.25 * std::sin(2 * std::numbers::pi * 660.0 * double(i) / kRate));
    }
    // Samples 10 and 11 test clamping and NaN handling in each writer.
    stereo[0][10] = 1.5f;          // clamps to full scale
    stereo[1][11] = std::nanf(""); // becomes 0
    ASSERT_TRUE(write_wav24(dir / "a.wav", stereo));
    // 68 header bytes plus 3 bytes × 2 channels per frame.
    EXPECT_EQ(std::filesystem::file_size(dir / "a.wav"), 68u + 6u * stereo[0].size());
    auto back = decode(dir / "a.wav");
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_NEAR((*back)[0][10], 1.0f, 1e-6);
    EXPECT_EQ((*back)[1][11], 0.0f);
    // 24-bit rounding is off by at most half a step, about 6e-8, well within 2e-7.
    for (std::size_t i = 100; i < 200; ++i) EXPECT_NEAR((*back)[1][i], stereo[1][i], 2e-7);
    ASSERT_TRUE(write_wav24(dir / "m.wav", Channels{stereo[0]}));
    EXPECT_EQ(decode(dir / "m.wav")->size(), 1u);
    // Float keeps every sample as it was, past full scale too.
    ASSERT_TRUE(write_wav_float(dir / "f.wav", stereo));
    // 4 bytes × 2 channels per frame.
    EXPECT_EQ(std::filesystem::file_size(dir / "f.wav"), 68u + 8u * stereo[0].size());
    auto exact = decode(dir / "f.wav");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ((*exact)[0][10], 1.5f);
    EXPECT_EQ((*exact)[1][11], 0.0f);
    (*exact)[1][11] = stereo[1][11] = 0.0f;
    EXPECT_EQ(*exact, stereo);

    ASSERT_TRUE(write_mp3(dir / "a.mp3", stereo));
    auto mp3 = decode(dir / "a.mp3");
    ASSERT_TRUE(mp3) << mp3.error();
    ASSERT_EQ(mp3->size(), 2u);
    // Encoder and decoder padding add at most a frame or two.
    EXPECT_NEAR(double((*mp3)[0].size()), double(stereo[0].size()), 2400.0);
    // Level is compared between 0.5 and 1.5 s, away from the encoder's start and end.
    EXPECT_NEAR(energy_db(seconds((*mp3)[1], 0.5, 1.5)), energy_db(seconds(stereo[1], 0.5, 1.5)), 0.5);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // Every writer must rename or delete its .part file.
        EXPECT_NE(e.path().extension(), ".part") << "no temporary file is left";
    }
}

TEST(AudioFiles, AFailedWriteLeavesNothingUnderTheFinalName) {
    lyrafold::testing::TempDir dir;
    const auto target = dir / "missing-folder" / "out.wav";
    // The folder does not exist, so the part file cannot be opened and commit fails before any
    // rename.
    EXPECT_FALSE(write_wav24(target, Channels{{0.1f}}));
    EXPECT_FALSE(std::filesystem::exists(target));
    // No channels is rejected before any file is opened.
    EXPECT_FALSE(write_wav24(dir / "x.wav", Channels{}));
}

}  // namespace
}  // namespace lyrafold::worker
