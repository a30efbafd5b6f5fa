// The job protocol: a claim row becomes a job, or a coded error naming what is wrong with it.
#include <gtest/gtest.h>

#include "worker/job.h"

namespace lyrafold::worker {
namespace {

// The band id: claims carry it as group_id, and every storage path must begin with it; a path
// whose first segment is any other id fails as foreign.
const std::string kBand = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kJob = "11111111-2222-4333-8444-555555555555";
// One UUID serves as song id, session id, lease token and singer id, and also as a second band
// whose paths the cases below reject; it only has to differ from kBand.
const std::string kOther = "22222222-3333-4444-8555-666666666666";

// A valid song claim: no session, and the original and lyrics paths both lie under kBand.
nlohmann::json song_claim() {
    return {{"id", kJob}, {"kind", "song"}, {"group_id", kBand}, {"song_id", kOther}, {"session_id", nullptr},
            {"lease", kOther},
            {"input", {{"title", "Lied"}, {"artist", "Band"}, {"original_path", kBand + "/" + kOther + "/original.mp3"},
                       {"lyrics_path", kBand + "/" + kOther + "/lyrics.txt"}}}};
}

// A valid mix claim with two takes: the first starts 12000 samples before the song and names a
// singer, the second names none; an empty chart still parses.
nlohmann::json mix_claim() {
    return {{"id", kJob}, {"kind", "mix"}, {"group_id", kBand}, {"song_id", nullptr}, {"session_id", kOther},
            {"lease", kOther},
            {"input",
             {{"preset", "warm"}, {"autotune", true}, {"strength", 0.5}, {"guide", true},
              {"chart", {{"lines", nlohmann::json::array()}}},
              {"instrumental_path", kBand + "/s/instrumental.wav"}, {"vocals_path", kBand + "/s/vocals.wav"},
              {"takes", {{{"storage_path", kBand + "/t/1.wav"}, {"start_sample", -12000}, {"user_id", kOther}},
                         {{"storage_path", kBand + "/t/2.wav"}, {"start_sample", 96000}}}}}}};
}

TEST(JobProtocol, ClaimsBecomeJobsWithEverythingTheyNeed) {
    auto song = parse_claim(song_claim());
    ASSERT_TRUE(song) << song.error();
    EXPECT_EQ(song->id, kJob);
    EXPECT_EQ(song->lease, kOther);
    // std::get throws if the claim parsed as the other kind, so a mix-up of kinds fails the test
    // too.
    const auto& s = std::get<SongJobClaim>(song->input);
    EXPECT_EQ(s.song_id, kOther);
    EXPECT_EQ(s.title, "Lied");
    EXPECT_EQ(s.lyrics_path, kBand + "/" + kOther + "/lyrics.txt");

    auto mix = parse_claim(mix_claim());
    ASSERT_TRUE(mix) << mix.error();
    const auto& m = std::get<MixJobClaim>(mix->input);
    EXPECT_EQ(m.session_id, kOther);
    EXPECT_EQ(m.preset, "warm");
    EXPECT_TRUE(m.autotune);
    EXPECT_DOUBLE_EQ(m.strength, 0.5);
    EXPECT_TRUE(m.guide);
    EXPECT_EQ(m.vocals_path, kBand + "/s/vocals.wav");
    ASSERT_EQ(m.takes.size(), 2u);
    // A negative start survives parsing unchanged; placing the take later has to cope with it.
    EXPECT_EQ(m.takes[0].start_sample, -12000);
    EXPECT_EQ(m.takes[1].storage_path, kBand + "/t/2.wav");
    // A take's singer names its voice file; a claim that names none mixes the take without one.
    EXPECT_EQ(m.takes[0].user_id, kOther);
    EXPECT_EQ(m.takes[1].user_id, "");

    // A song whose guide voice is missing or foreign mixes without it; no lease acts as holder.
    auto without = mix_claim();
    without["input"]["vocals_path"] = nullptr;
    without.erase("lease");
    auto parsed = parse_claim(without);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_FALSE(std::get<MixJobClaim>(parsed->input).vocals_path);
    EXPECT_EQ(parsed->lease, "");
}

// Each case starts from a fresh valid claim, applies one change and must fail with exactly the
// code given, so each code is pinned to a single fault.
TEST(JobProtocol, BrokenClaimsGiveTheirCode) {
    using Change = void (*)(nlohmann::json&);
    struct Case {
        const char* what;
        nlohmann::json (*base)();
        Change change;
        const char* code;
    };
    // The expected codes follow the field, not the kind of fault: a null instrumental path is
    // kMissingStem while a null vocals path parses; a fractional start or a take path under
    // another band is kIncompleteTake, not kBadSettings or kForeignPath; a '..' segment is foreign
    // even under kBand.
    const Case cases[] = {
        {"id missing", song_claim, [](nlohmann::json& c) { c.erase("id"); }, failure::kBadId},
        {"band no UUID", song_claim, [](nlohmann::json& c) { c["group_id"] = "band"; }, failure::kBadId},
        {"lease no UUID", mix_claim, [](nlohmann::json& c) { c["lease"] = "x"; }, failure::kBadId},
        {"song id missing", song_claim, [](nlohmann::json& c) { c["song_id"] = nullptr; }, failure::kBadId},
        {"session id missing", mix_claim, [](nlohmann::json& c) { c.erase("session_id"); }, failure::kBadId},
        {"unknown kind", song_claim, [](nlohmann::json& c) { c["kind"] = "karaoke"; }, failure::kUnknownKind},
        {"no input", song_claim, [](nlohmann::json& c) { c["input"] = nullptr; }, failure::kMissingInput},
        {"song gone", song_claim, [](nlohmann::json& c) { c["input"] = nlohmann::json::array(); }, failure::kMissingInput},
        {"original of another band", song_claim,
         [](nlohmann::json& c) { c["input"]["original_path"] = kOther + "/x/original.mp3"; }, failure::kForeignPath},
        {"lyrics climbing out", song_claim,
         [](nlohmann::json& c) { c["input"]["lyrics_path"] = kBand + "/../x/lyrics.txt"; }, failure::kForeignPath},
        {"no accompaniment yet", mix_claim, [](nlohmann::json& c) { c["input"]["instrumental_path"] = nullptr; },
         failure::kMissingStem},
        {"no chart", mix_claim, [](nlohmann::json& c) { c["input"]["chart"] = nullptr; }, failure::kMissingInput},
        {"strength as text", mix_claim, [](nlohmann::json& c) { c["input"]["strength"] = "0.4"; }, failure::kBadSettings},
        {"preset missing", mix_claim, [](nlohmann::json& c) { c["input"].erase("preset"); }, failure::kBadSettings},
        {"takes no list", mix_claim, [](nlohmann::json& c) { c["input"]["takes"] = nlohmann::json::object(); },
         failure::kBadSettings},
        {"take without start", mix_claim, [](nlohmann::json& c) { c["input"]["takes"][1].erase("start_sample"); },
         failure::kIncompleteTake},
        {"take start as fraction", mix_claim, [](nlohmann::json& c) { c["input"]["takes"][0]["start_sample"] = 1.5; },
         failure::kIncompleteTake},
        {"take of another band", mix_claim,
         [](nlohmann::json& c) { c["input"]["takes"][0]["storage_path"] = kOther + "/t/1.wav"; },
         failure::kIncompleteTake},
        {"singer no UUID", mix_claim, [](nlohmann::json& c) { c["input"]["takes"][0]["user_id"] = "../x"; },
         failure::kBadId},
    };
    // ASSERT_FALSE ends the whole test on the first claim that parses, so later cases go
    // unchecked; a wrong code only records a failure and the loop goes on.
    for (const Case& c : cases) {
        auto claim = c.base();
        c.change(claim);
        auto job = parse_claim(claim);
        // `what` names the case in each failure message, since the loop otherwise gives no hint
        // which entry broke.
        ASSERT_FALSE(job) << c.what;
        EXPECT_EQ(job.error_code(), c.code) << c.what;
    }
}

}  // namespace
}  // namespace lyrafold::worker
