#include "worker/jobs.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "media/decode.h"
#include "base/units.h"
#include "media/resample.h"
#include "media/wav_writer.h"
#include "worker/analysis.h"
#include "worker/audio_out.h"
#include "worker/chart_builder.h"
#include "worker/effects.h"
#include "worker/voice.h"
#include "worker/waveform.h"

namespace lyrafold::worker {

namespace {

Result<Unit> write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            return fail("Die Datei " + path.filename().string() + " konnte nicht geschrieben werden.");
        }
    }
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) return fail(ec.message());
    return ok();
}

double rms(std::span<const float> x) {
    double sum = 0.0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// RMS of the 10 ms blocks that carry sound (within 40 dB of the loudest block).
double active_rms(std::span<const float> x) {
    std::vector<double> blocks;
    for (std::size_t at = 0; at + 480 <= x.size(); at += 480) blocks.push_back(rms(x.subspan(at, 480)));
    if (blocks.empty()) return rms(x);
    const double loudest = *std::max_element(blocks.begin(), blocks.end());
    double sum = 0.0;
    std::size_t n = 0;
    for (double b : blocks) {
        if (b > loudest * 0.01) {
            sum += b * b;
            ++n;
        }
    }
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

}  // namespace

std::vector<float> reference_pitch_of(const nlohmann::json& chart) {
    const auto* pitch = chart.is_object() && chart.contains("referencePitch") ? &chart["referencePitch"] : nullptr;
    if (!pitch || !pitch->is_object() || !(*pitch)["f0Hz"].is_array() || !(*pitch)["hopMs"].is_number()) return {};
    const double hop = (*pitch)["hopMs"].get<double>();
    const auto& values = (*pitch)["f0Hz"];
    if (!(hop > 0.0) || values.empty()) return {};
    const std::size_t count = std::size_t(double(values.size()) * hop / 10.0);
    std::vector<float> grid(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = std::min(values.size() - 1, std::size_t(double(i) * 10.0 / hop));
        if (values[k].is_number()) grid[i] = std::max(0.0f, values[k].get<float>());
    }
    return grid;
}

Result<SongJobOutput> run_song_job(const SongJobInput& input, const std::filesystem::path& out_dir,
                                   const Progress& progress, const Separator& separator) {
    auto report = [&](double f) {
        if (progress) progress(f);
    };
    report(0.0);
    auto decoded = decode(input.original);
    if (!decoded) return Error{decoded.error()};
    Channels song = std::move(*decoded);
    const std::size_t length = song[0].size();
    const std::int64_t duration_ms = std::llround(double(length) * 1000.0 / kEngineRate);
    if (length < kEngineRate) return fail("Der Song ist kürzer als eine Sekunde.");
    report(0.15);

    ChartFacts facts;
    facts.title = input.title;
    facts.artist = input.artist;
    facts.duration_ms = duration_ms;
    {
        const std::vector<float> mono = mono_mix(song);
        facts.key = estimate_key(mono);
        report(0.26);
        facts.fingerprint = fingerprint(mono);
        report(0.3);
    }

    Stems stems = separator.separate(std::move(song), sub_progress(progress, 0.3, 0.75));
    if (stems.accompaniment.size() == 1) stems.accompaniment.push_back(stems.accompaniment[0]);
    report(0.75);

    if (auto r = write_wav24(out_dir / limits::paths::kInstrumental, stems.accompaniment); !r) return Error{r.error()};
    report(0.78);
    if (auto r = write_text(out_dir / limits::paths::kWaveform, waveform_json(stems.accompaniment)); !r) return Error{r.error()};
    // The beat is clearest without the voice's syllables in the way. The accompaniment is
    // folded to mono in its own first channel: no further copy of the song is made.
    {
        Channels& accompaniment = stems.accompaniment;
        for (std::size_t i = 0; i < length; ++i) accompaniment[0][i] = 0.5f * (accompaniment[0][i] + accompaniment[1][i]);
        accompaniment.resize(1);
        facts.bpm = estimate_bpm(accompaniment[0]);
        accompaniment.clear();
    }
    report(0.8);
    if (auto r = write_wav24(out_dir / limits::paths::kVocals, stems.voice); !r) return Error{r.error()};
    report(0.84);

    facts.f0_hz = pitch_track(stems.voice[0]);
    report(0.93);
    const std::vector<Span> phrases = detect_phrases(stems.voice[0]);
    const std::vector<std::string> lyrics = input.lyrics ? lyric_lines(*input.lyrics) : std::vector<std::string>{};
    SongJobOutput out;
    out.duration_ms = duration_ms;
    out.chart = build_chart(facts, phrases, lyrics);
    if (auto r = write_text(out_dir / limits::paths::kChart, out.chart.dump()); !r) return Error{r.error()};
    report(1.0);
    return out;
}

namespace {

// A take cleaned, tuned and levelled as it goes into the voice bus (mono; the bus carries it
// on both channels), from song sample `start`.
struct PlacedTake {
    std::size_t start = 0;
    std::vector<float> samples;
};

PlacedTake place(const MixTake& take, const std::vector<float>& voice, double voice_level, std::size_t length) {
    const double level = active_rms(voice);
    const double gain = level > 1e-5 ? std::min(voice_level / level, 10.0) : 0.0;
    // 10 ms fades so that a take's cut edges do not click.
    const std::size_t fade = std::min<std::size_t>(480, voice.size() / 2);
    const std::int64_t first = std::max<std::int64_t>(take.start_sample, 0);
    const std::int64_t end = std::min<std::int64_t>(take.start_sample + std::int64_t(voice.size()), std::int64_t(length));
    PlacedTake placed{std::size_t(first), {}};
    if (end <= first) return placed;
    placed.samples.resize(std::size_t(end - first));
    for (std::int64_t at = first; at < end; ++at) {
        const std::size_t i = std::size_t(at - take.start_sample);
        double g = gain;
        if (i < fade) g *= double(i) / double(fade);
        if (voice.size() - 1 - i < fade) g *= double(voice.size() - 1 - i) / double(fade);
        placed.samples[std::size_t(at - first)] = float(voice[i] * g * std::sqrt(0.5));
    }
    return placed;
}

void remove_voice_files(const std::vector<VoiceFile>& voices, const std::filesystem::path& dir) {
    std::error_code ec;
    for (const VoiceFile& voice : voices) std::filesystem::remove(dir / voice.file, ec);
}

// Runs `work(i)` for i in [0, count) on up to `threads` threads, the calling one included.
// The first failure (a text, or an exception, rethrown here) stops the items not yet begun.
Result<Unit> for_each_parallel(std::size_t count, std::size_t threads,
                               const std::function<Result<Unit>(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failing;
    std::optional<std::string> failure;
    std::exception_ptr thrown;
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                if (auto r = work(i); !r) {
                    std::lock_guard lock(failing);
                    if (!failure) failure = r.error();
                }
            } catch (...) {
                std::lock_guard lock(failing);
                if (!thrown) thrown = std::current_exception();
            }
            std::lock_guard lock(failing);
            if (failure || thrown) {
                next = count;
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < std::min(std::max<std::size_t>(threads, 1), count); ++i) helpers.emplace_back(run);
    run();
    for (auto& helper : helpers) helper.join();
    if (thrown) std::rethrow_exception(thrown);
    if (failure) return fail(*failure);
    return ok();
}

}  // namespace

Result<Premix> premix(const MixJobInput& input, const std::filesystem::path& out_dir, const Progress& progress) {
    auto report = [&](double f) {
        if (progress) progress(f);
    };
    const auto preset = preset_by_name(input.preset);
    if (!preset) return fail("Diesen Sound gibt es nicht.");
    report(0.0);
    auto instrumental = decode(input.instrumental);
    if (!instrumental) return fail("Die Begleitspur konnte nicht gelesen werden: " + instrumental.error());
    Premix out;
    Channels& mix = out.mix;
    mix = std::move(*instrumental);
    if (mix.size() == 1) mix.push_back(mix[0]);
    const std::size_t length = mix[0].size();
    if (length == 0) return fail("Die Begleitspur ist leer.");
    report(0.05);

    const std::vector<float> reference = input.pitch_correction ? reference_pitch_of(input.chart) : std::vector<float>{};
    // Each voice sits at about the accompaniment's own level before the preset.
    const double voice_level = std::max(0.5 * (active_rms(mix[0]) + active_rms(mix[1])), 0.01);
    // Each take is cleaned and tuned on its own, on every core given; the bus and the voice
    // files add them in take order, so the result does not depend on which finished first.
    std::vector<PlacedTake> placed(input.takes.size());
    std::atomic<std::size_t> done{0};
    const std::thread::id job_thread = std::this_thread::get_id();
    auto prepared = for_each_parallel(input.takes.size(), input.threads, [&](std::size_t t) -> Result<Unit> {
        const MixTake& take = input.takes[t];
        auto decoded = decode(take.file);
        if (!decoded) return fail("Ein Take konnte nicht gelesen werden: " + decoded.error());
        std::vector<float> voice = denoise(mono_mix(*decoded));
        decoded->clear();
        if (input.pitch_correction) voice = correct_pitch(voice, take.start_sample, reference, input.strength);
        placed[t] = place(take, voice, voice_level, length);
        const std::size_t n = ++done;
        // Only the job's own thread reports progress.
        if (std::this_thread::get_id() == job_thread) report(0.05 + 0.6 * double(n) / double(input.takes.size()));
        return ok();
    });
    if (!prepared) return Error{prepared.error()};

    // The voices go through the preset with the bus's compressor gain, side by side on the
    // job's threads: with voice files each singer's voice (and the takes of no singer
    // together), else the whole bus. Every stage but the compressor gain is linear, so the
    // coloured parts add up to the coloured bus; they are added in part order, so the result
    // does not depend on which finished first.
    std::vector<std::string> singers;
    if (input.voice_files) {
        for (const MixTake& take : input.takes) {
            if (!take.singer.empty() && std::find(singers.begin(), singers.end(), take.singer) == singers.end()) {
                singers.push_back(take.singer);
            }
        }
    }
    for (const std::string& singer : singers) out.voices.push_back({singer, limits::paths::voice(singer)});
    const bool unsung_rest = std::any_of(input.takes.begin(), input.takes.end(), [&](const MixTake& take) {
        return std::find(singers.begin(), singers.end(), take.singer) == singers.end();
    });
    // Part k < singers.size() is that singer's; a last part holds the takes of no listed singer.
    const std::size_t parts = singers.size() + (unsung_rest ? 1 : 0);
    // The placed takes that `keep` selects, summed into one mono voice as long as the song.
    auto summed = [&](auto keep) {
        std::vector<float> voice(length, 0.0f);
        for (std::size_t t = 0; t < placed.size(); ++t) {
            if (!keep(input.takes[t])) continue;
            for (std::size_t i = 0; i < placed[t].samples.size(); ++i) voice[placed[t].start + i] += placed[t].samples[i];
        }
        return voice;
    };
    auto centred = [&](std::size_t part) {
        return summed([&](const MixTake& take) {
            const auto listed = std::find(singers.begin(), singers.end(), take.singer);
            return part < singers.size() ? listed == singers.begin() + std::ptrdiff_t(part) : listed == singers.end();
        });
    };
    const GainCurve bus_gain = [&] {
        Channels bus(1);
        bus[0] = summed([](const MixTake&) { return true; });
        return preset_gain(bus, *preset);
    }();
    report(0.68);
    std::mutex adding;
    std::condition_variable added;
    std::size_t next_to_add = 0;
    auto coloured = for_each_parallel(parts, input.threads, [&](std::size_t part) -> Result<Unit> {
        // A part takes its turn even when it fails, so that the parts after it are not held up.
        Channels voice;
        struct Turn {
            std::mutex& adding;
            std::condition_variable& added;
            std::size_t& next;
            std::size_t part;
            const Channels& voice;
            Channels& mix;
            ~Turn() {
                std::unique_lock lock(adding);
                added.wait(lock, [&] { return next == part; });
                if (!voice.empty()) {
                    for (std::size_t c = 0; c < 2; ++c) {
                        for (std::size_t i = 0; i < voice[c].size(); ++i) mix[c][i] += voice[c][i];
                    }
                }
                ++next;
                added.notify_all();
            }
        } turn{adding, added, next_to_add, part, voice, mix};
        voice = colour_centred(centred(part), *preset, bus_gain);
        if (part < singers.size()) return write_wav_float(out_dir / out.voices[part].file, voice);
        return ok();
    });
    if (!coloured) {
        remove_voice_files(out.voices, out_dir);
        return Error{coloured.error()};
    }
    report(0.72);

    if (input.guide_blend && input.guide) {
        auto guide = decode(*input.guide);
        if (!guide) {
            remove_voice_files(out.voices, out_dir);
            return fail("Die Originalstimme konnte nicht gelesen werden: " + guide.error());
        }
        const std::vector<float> g = mono_mix(*guide);
        // Quietly under the voices: 12 dB below its own level in the song.
        for (std::size_t i = 0; i < std::min(length, g.size()); ++i) {
            mix[0][i] += g[i] * 0.25f;
            mix[1][i] += g[i] * 0.25f;
        }
    }
    report(1.0);
    return out;
}

Result<MixJobOutput> run_mix_job(const MixJobInput& input, const std::filesystem::path& out_dir,
                                 const Progress& progress) {
    auto mixed = premix(input, out_dir, sub_progress(progress, 0.0, 0.76));
    if (!mixed) return Error{mixed.error()};
    Channels& mix = mixed->mix;
    const std::size_t length = mix[0].size();
    // A failed job leaves no voice files behind.
    auto failed = [&](const std::string& error) {
        remove_voice_files(mixed->voices, out_dir);
        return Error{error};
    };
    auto loudness = normalise_loudness(mix);
    if (!loudness) return failed(loudness.error());
    if (progress) progress(0.86);
    // The MP3 encoder is the slower of the two; it runs beside the WAV writer.
    auto mp3 = std::async(std::launch::async, [&] { return write_mp3(out_dir / limits::paths::kMixMp3, mix); });
    auto wav = write_wav24(out_dir / limits::paths::kMixWav, mix);
    auto encoded = mp3.get();
    if (!wav) return failed(wav.error());
    if (!encoded) return failed(encoded.error());
    if (progress) progress(1.0);
    return MixJobOutput{std::llround(double(length) * 1000.0 / kEngineRate), *loudness, std::move(mixed->voices)};
}

}  // namespace lyrafold::worker
