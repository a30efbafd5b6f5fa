/*
 * Turns a claim row into a checked Job and runs it. parse_claim checks the ids, the kind and every
 * path against the band's folder before any work starts. perform_job then sends the job to
 * song_job or mix_job, which download inputs into the work directory, run the processing, upload
 * results through Uploaded and finish the job with the service. Uploaded ties uploads to the
 * lease: each put first reports progress, and its destructor removes what was stored unless the
 * finish succeeded or the job was withdrawn.
 */
#include "worker/job.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "worker/jobs.h"

namespace lyrafold::worker {

namespace {

constexpr std::uint64_t kMaxSongBytes = limits::song::kMaxBytes;
// 400u << 20 is 400 MiB, the download cap for an instrumental or guide stem.
constexpr std::uint64_t kMaxStemBytes = 400u << 20;
// The file of the longest take the service registers (a mono 24-bit WAV).
constexpr std::uint64_t kMaxTakeBytes =
    limits::take::kWavHeaderBytes + limits::take::kBytesPerSample * limits::take::kMaxSamples;
// 1 MiB cap for the lyrics file.
constexpr std::uint64_t kMaxLyricsBytes = 1u << 20;

// Yields an empty string when the key is absent or not a string, so later checks such as in_band
// reject the value instead of a json access throwing.
std::string text_of(const nlohmann::json& row, const char* key) {
    return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string();
}

// An object path of the band (the first folder is the band's id).
bool in_band(const std::string& path, const std::string& group) {
    // The trailing slash keeps one band id from matching another that starts with it: for group
    // "ab" the path "abc/x" fails.
    return is_plain_object_path(path) && path.starts_with(group + "/");
}

// Both carry an empty text; the failure code alone tells which check failed.
Error bad_id() { return fail(failure::kBadId, ""); }
Error foreign_path() { return fail(failure::kForeignPath, ""); }

Result<SongJobClaim> parse_song(const nlohmann::json& input, const std::string& group) {
    SongJobClaim song{"", text_of(input, "title"), text_of(input, "artist"), text_of(input, "original_path"),
                      text_of(input, "lyrics_path")};
    // Both paths must lie in the band, so a claim without a lyrics path fails here too (an empty
    // path never starts with "group/"). song_id stays empty until parse_claim fills it.
    if (!in_band(song.original_path, group) || !in_band(song.lyrics_path, group)) return foreign_path();
    return song;
}

Result<MixJobClaim> parse_mix(const nlohmann::json& input, const std::string& group) {
    MixJobClaim mix;
    mix.instrumental_path = text_of(input, "instrumental_path");
    // Without an instrumental inside the band no mix can be made, so this is reported as a missing
    // stem rather than a foreign path.
    if (!in_band(mix.instrumental_path, group)) return fail(failure::kMissingStem, "");
    // An absent or out-of-band vocals path is dropped without error, leaving vocals_path empty;
    // the guide is optional.
    if (const std::string vocals = text_of(input, "vocals_path"); in_band(vocals, group)) mix.vocals_path = vocals;
    if (!input.contains("chart") || !input["chart"].is_object()) {
        return fail(failure::kMissingInput, "");
    }
    mix.chart = input["chart"];
    // Checks presence and JSON type through a member-function pointer such as &json::is_string, so
    // each setting can be read below with a get of the matching type.
    const auto typed = [&](const char* key, auto is) { return input.contains(key) && (input[key].*is)(); };
    // All five settings are required, with no defaults; one missing or mistyped setting fails the
    // whole claim as kBadSettings. strength accepts any JSON number, and get<double> converts an
    // integer.
    if (!typed("preset", &nlohmann::json::is_string) || !typed("autotune", &nlohmann::json::is_boolean) ||
        !typed("strength", &nlohmann::json::is_number) || !typed("guide", &nlohmann::json::is_boolean) ||
        !typed("takes", &nlohmann::json::is_array)) {
        return fail(failure::kBadSettings, "");
    }
    mix.preset = input["preset"].get<std::string>();
    mix.autotune = input["autotune"].get<bool>();
    mix.strength = input["strength"].get<double>();
    mix.guide = input["guide"].get<bool>();
    for (const auto& take : input["takes"]) {
        // Each take needs to be an object with an in-band storage_path and an integer
        // start_sample; the first take that lacks one fails the claim.
        if (!take.is_object() || !in_band(text_of(take, "storage_path"), group) || !take.contains("start_sample") ||
            !take["start_sample"].is_number_integer()) {
            return fail(failure::kIncompleteTake, "");
        }
        // The singer names a voice file: a uuid, or no voice file for the take.
        const std::string user = text_of(take, "user_id");
        // An absent or null user_id is accepted and leaves user empty; any other value must pass
        // is_uuid.
        if (take.contains("user_id") && !take["user_id"].is_null() && !is_uuid(user)) return bad_id();
        mix.takes.push_back({take["storage_path"].get<std::string>(), take["start_sample"].get<std::int64_t>(), user});
    }
    return mix;
}

// Results stored for the job; removed again unless the job finished. Once the job went to
// another worker they stay: the same names may by then hold that worker's results.
struct Uploaded {
    ServiceClient& service;
    const Job& job;
    // Only uploads that succeeded are recorded, in order; song_job derives its percent from the
    // count.
    std::vector<std::pair<std::string, std::string>> objects;  // bucket, path
    bool keep = false;
    // Runs on every return after construction, including early error returns. Grouping by bucket
    // makes one remove call per bucket, and the results of those calls are ignored.
    ~Uploaded() {
        if (keep) return;
        std::map<std::string, std::vector<std::string>> by_bucket;
        for (const auto& [bucket, path] : objects) by_bucket[bucket].push_back(path);
        for (const auto& [bucket, paths] : by_bucket) (void)service.remove(bucket, paths);
    }
    // Stores one result while the lease is held: the report before it renews the lease and
    // is refused once the job is no longer ours.
    Result<Unit> put(const std::string& bucket, const std::string& path, const std::filesystem::path& file,
                     const std::string& type, int percent) {
        // Reports the percent with the job's lease before each upload. Only a withdrawal stops the
        // upload, and withdrawn_or then sets keep so earlier uploads stay. Any other reporting
        // failure is ignored and the upload goes ahead.
        if (auto held = service.report_progress(job.id, percent, job.lease); !held && is_withdrawn(held.error_code())) {
            return withdrawn_or(held);
        }
        auto r = service.upload(bucket, path, file, type);
        if (r) objects.emplace_back(bucket, path);
        return r;
    }
    // Takes the result of the finish call. On success the uploads are kept; on a withdrawal they
    // are kept as well; on any other failure the destructor removes them.
    Result<Unit> finish(Result<Unit> r) {
        if (r) keep = true;
        return withdrawn_or(r);
    }
    // A withdrawal leaves what was stored: the job's new holder may be writing the same names.
    Result<Unit> withdrawn_or(const Result<Unit>& r) {
        if (!r && is_withdrawn(r.error_code())) keep = true;
        return r;
    }
};

Result<Unit> song_job(ServiceClient& service, const Job& job, const SongJobClaim& song,
                      const std::filesystem::path& dir, const Progress& progress) {
    // A failed transfer returns its error. A false value, meaning no object was fetched, is
    // reported as kOriginalMissing.
    auto got = service.download("songs", song.original_path, dir / "original", kMaxSongBytes);
    if (!got) return got.failure();
    if (!*got) return fail(failure::kOriginalMissing, "");

    SongJobInput input{dir / "original", std::nullopt, song.title, song.artist};
    auto lyrics = service.download("songs", song.lyrics_path, dir / limits::paths::kLyrics, kMaxLyricsBytes);
    if (!lyrics) return lyrics.failure();
    // A missing lyrics object is no error; input.lyrics then stays nullopt.
    if (*lyrics) {
        std::ifstream in(dir / limits::paths::kLyrics, std::ios::binary);
        // Reads the whole file as bytes; the extra parentheses keep the declaration from parsing
        // as a function.
        input.lyrics = std::string((std::istreambuf_iterator<char>(in)), {});
    }

    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    // The processing fills the span from 5% to 90% of the job's progress.
    auto result = run_song_job(input, out, sub_progress(progress, 0.05, 0.9));
    if (!result) return result.failure();

    const std::string folder = limits::paths::song_folder(job.group, song.song_id);
    // Constructed only after processing, so a failure before this point has nothing to remove.
    Uploaded uploaded{service, job, {}};
    int percent = 90;
    // Each put reports the percent of the uploads done so far: 90, then 92 after one (90 +
    // int(2.5)), 95, 97, and 100 once all four are stored.
    for (auto [bucket, name, type] : {std::tuple{"stems", limits::paths::kWaveform, "application/json"},
                                      std::tuple{"stems", limits::paths::kVocals, "audio/wav"},
                                      std::tuple{"stems", limits::paths::kInstrumental, "audio/wav"},
                                      std::tuple{"charts", limits::paths::kChart, "application/json"}}) {
        if (auto r = uploaded.put(bucket, folder + name, out / name, type, percent); !r) return r;
        percent = 90 + int(2.5 * double(uploaded.objects.size()));
        progress(percent / 100.0);
    }
    // The finish names the instrumental, vocals and chart paths plus the chart data the processing
    // returned; the waveform is only stored.
    return uploaded.finish(service.finish_song_job(job.id, result->duration_ms, folder + limits::paths::kInstrumental,
                                                   folder + limits::paths::kVocals, folder + limits::paths::kChart, result->chart,
                                                   job.lease));
}

Result<Unit> mix_job(ServiceClient& service, const Job& job, const MixJobClaim& mix, const std::filesystem::path& dir,
                     const Progress& progress) {
    MixJobInput input;
    input.chart = mix.chart;
    input.preset = mix.preset;
    input.pitch_correction = mix.autotune;
    input.strength = mix.strength;
    input.guide_blend = mix.guide;

    auto got = service.download("stems", mix.instrumental_path, dir / "instrumental.wav", kMaxStemBytes);
    if (!got) return got.failure();
    if (!*got) return fail(failure::kMissingStem, "");
    input.instrumental = dir / "instrumental.wav";
    // The guide is fetched only when asked for and the claim kept a vocals path. A missing vocals
    // object just leaves input.guide unset.
    if (input.guide_blend && mix.vocals_path) {
        auto guide = service.download("stems", *mix.vocals_path, dir / "vocals.wav", kMaxStemBytes);
        if (!guide) return guide.failure();
        if (*guide) input.guide = dir / "vocals.wav";
    }
    // Takes are saved as take-0.wav, take-1.wav and so on, in claim order. The downloads fill
    // progress up to 0.15: with three takes, 0.05, 0.10 and 0.15. With no takes the loop does not
    // run.
    for (std::size_t i = 0; i < mix.takes.size(); ++i) {
        const auto file = dir / ("take-" + std::to_string(i) + ".wav");
        auto fetched = service.download("takes", mix.takes[i].storage_path, file, kMaxTakeBytes);
        if (!fetched) return fetched.failure();
        if (!*fetched) return fail(failure::kTakeMissing, "");
        input.takes.push_back({file, mix.takes[i].start_sample, mix.takes[i].user_id});
        progress(0.15 * double(i + 1) / double(mix.takes.size()));
    }

    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    // The processing fills 15% to 90%.
    auto result = run_mix_job(input, out, sub_progress(progress, 0.15, 0.9));
    if (!result) return result.failure();

    // The folder is derived from the band, the session and this job's id.
    const std::string folder = limits::paths::mix_folder(job.group, mix.session_id, job.id);
    Uploaded uploaded{service, job, {}};
    // The MP3 is stored first, at 90%, and the WAV next, at 94%.
    if (auto r = uploaded.put("mixes", folder + limits::paths::kMixMp3, out / limits::paths::kMixMp3, "audio/mpeg", 90); !r) return r;
    progress(0.94);
    if (auto r = uploaded.put("mixes", folder + limits::paths::kMixWav, out / limits::paths::kMixWav, "audio/wav", 94); !r) return r;
    std::vector<MixVoice> voices;
    for (const VoiceFile& voice : result->voices) {
        // The voice uploads spread over 95 to 98: with four voices the reported percents are 95,
        // 96, 97 and 98.
        const int percent = 95 + int(4.0 * double(voices.size()) / double(result->voices.size()));
        if (auto r = uploaded.put("mixes", folder + voice.file, out / voice.file, "audio/wav", percent); !r) return r;
        // Each voice is listed for the finish with its singer and stored path, and only after its
        // upload succeeded.
        voices.push_back({voice.singer, folder + voice.file});
    }
    return uploaded.finish(service.finish_mix_job(job.id, result->duration_ms, folder + limits::paths::kMixWav,
                                                  folder + limits::paths::kMixMp3, voices, job.lease));
}

}  // namespace

Result<Job> parse_claim(const nlohmann::json& row) {
    // A non-object row is reported as missing input.
    if (!row.is_object()) return fail(failure::kMissingInput, "");
    // input starts as an empty song claim and is replaced below.
    Job job{text_of(row, "id"), text_of(row, "group_id"), text_of(row, "lease"), SongJobClaim{}};
    // An empty lease is allowed; a non-empty one must be a UUID.
    if (!is_uuid(job.id) || !is_uuid(job.group) || (!job.lease.empty() && !is_uuid(job.lease))) return bad_id();
    const std::string kind = text_of(row, "kind");
    // The kind is checked before the input, so an unknown kind with no input reports kUnknownKind.
    if (kind != "song" && kind != "mix") return fail(failure::kUnknownKind, "");
    if (!row.contains("input") || !row["input"].is_object()) {
        return fail(failure::kMissingInput, "");
    }
    if (kind == "song") {
        auto song = parse_song(row["input"], job.group);
        if (!song) return song.failure();
        // song_id and session_id come from the row, not from the input. They are checked only
        // after the input parsed, so a foreign path is reported before a bad id.
        song->song_id = text_of(row, "song_id");
        if (!is_uuid(song->song_id)) return bad_id();
        job.input = std::move(*song);
    } else {
        auto mix = parse_mix(row["input"], job.group);
        if (!mix) return mix.failure();
        mix->session_id = text_of(row, "session_id");
        if (!is_uuid(mix->session_id)) return bad_id();
        job.input = std::move(*mix);
    }
    return job;
}

Result<Unit> perform_job(ServiceClient& service, const Job& job, const std::filesystem::path& work_dir,
                         const Progress& progress) {
    // parse_claim only builds jobs of these two kinds, so whatever is not a song is a mix.
    if (const auto* song = std::get_if<SongJobClaim>(&job.input)) return song_job(service, job, *song, work_dir, progress);
    return mix_job(service, job, std::get<MixJobClaim>(job.input), work_dir, progress);
}

}  // namespace lyrafold::worker
