/*
 * Tests the take store, the record format, saving under SIGKILL, cleanup after failed saves,
 * listing, owner-only access, the storage quota, and export naming and copying. TakesTest gives
 * each test a fresh temporary data and Downloads tree, the audio root inside it, and new UUIDs for
 * two users and two sessions. Its helpers save small three-sample takes and return the ids that
 * list_takes reports. ExportTest puts a pattern file into the cache and registers it under a fresh
 * id in the prepared-source table before each test.
 */
#include "media/takes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <stdexcept>

#include "media/decode.h"
#include "media/cache.h"
#include "media/export.h"
#include "testing/fixtures.h"
#include "base/uuid.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::TestDirs;
using testing::write_bytes;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct TakesTest : ::testing::Test {
    TempDir dir;
    TestDirs app{dir / "data", dir / "home" / "Downloads"};
    fs::path audio = *root(app);
    // Fresh UUIDs per test mean nothing carries over between tests through the ids.
    const std::string alice = new_uuid(), bob = new_uuid(), s1 = new_uuid(), s2 = new_uuid();

    Take save(std::uint64_t created, const std::string& user, const std::string& session, std::string id = new_uuid()) {
        // Fields in declaration order: a three-sample take starting 480 samples before the song
        // with a latency offset of 960; both scores are left empty.
        Take t{created, id, user, session, "line-1", 3, -480, 960};
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a helper that returns a
        // value.
        EXPECT_TRUE(save_take(std::vector<float>{0.5f, -0.5f, 0.0f}, t, audio / (id + ".wav"), audio / (id + ".json")));
        return t;
    }
    std::vector<std::string> ids(const std::string& user, const std::string& session) {
        auto r = list_takes(app, user, session);
        EXPECT_TRUE(r) << r.error();
        std::vector<std::string> out;
        if (r)
            for (const auto& t : *r) out.push_back(t.id);
        return out;
    }
};

TEST_F(TakesTest, SaveWritesTheWavAndACompactRecord) {
    const std::string id = "0b7e6f5a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    Take t = save(1'700'000'000'123, alice, s1, id);
    // Only the file size is checked here; sample encoding is not.
    EXPECT_EQ(read_bytes(audio / (id + ".wav")).size(), 68u + 9);
    // The record is compared as exact text: compact dump, keys in write order, empty scores
    // written as null.
    const std::string json(reinterpret_cast<const char*>(read_bytes(audio / (id + ".json")).data()),
                           read_bytes(audio / (id + ".json")).size());
    EXPECT_EQ(json, R"({"createdAtMs":1700000000123,"id":")" + id + R"(","userId":")" + alice + R"(","sessionId":")" + s1 +
                        R"(","lineId":"line-1","durationSamples":3,"songStartSample":-480,"latencyOffsetSamples":960,)"
                        R"("pitchAccuracy":null,"timingMs":null})");
    auto local = local_take(app, id, alice);
    ASSERT_TRUE(local) << local.error();
    // Uses the defaulted ==, so every field, scores included, must survive the round trip.
    EXPECT_EQ(local->take, t);
    EXPECT_EQ(local->wav, audio / (id + ".wav"));
}

// The score keys came after the first records were written: a record without them still
// reads, and what is written reads back the same.
TEST(TakeRecord, ScoreKeysAreOptionalButTyped) {
    // The eight required keys with the closing brace left off; each case supplies the rest.
    const std::string eight = R"({"createdAtMs":1,"id":"i","userId":"u","sessionId":"s","lineId":"l",)"
                              R"("durationSamples":3,"songStartSample":-480,"latencyOffsetSamples":960)";
    struct Case {
        const char* tail;
        bool damaged;
        std::optional<double> accuracy, timing;
    };
    // Cases in order: no score keys, both null, both numbers (the integer -12 reads as -12.0),
    // only one key present, a string score, and an array score.
    const Case cases[] = {
        {"}", false, std::nullopt, std::nullopt},
        {R"(,"pitchAccuracy":null,"timingMs":null})", false, std::nullopt, std::nullopt},
        {R"(,"pitchAccuracy":0.875,"timingMs":-12})", false, 0.875, -12.0},
        {R"(,"timingMs":3.5})", false, std::nullopt, 3.5},
        {R"(,"pitchAccuracy":"hoch"})", true, std::nullopt, std::nullopt},
        {R"(,"timingMs":[1]})", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        auto t = take_from_json(Json::parse(eight + c.tail));
        // `!t` is true exactly when parsing failed, so it must match the expected damage flag.
        ASSERT_EQ(!t, c.damaged);
        if (c.damaged) continue;
        EXPECT_EQ(t->pitchAccuracy, c.accuracy);
        EXPECT_EQ(t->timingMs, c.timing);
        // Writing the parsed take and reading it back must give an equal Take.
        EXPECT_EQ(take_from_json(to_json(*t)).value(), *t);
    }
}

// A child saves takes one after another and reports each finished one; it is killed at a
// random moment, again and again. Whatever the moment, every record on disk is whole and
// every finished take is listed.
TEST_F(TakesTest, KilledSavesLeaveNoDamagedRecordAndLoseNoFinishedTake) {
    // A fixed seed makes the kill moments repeat from run to run.
    std::mt19937 random(20261213);
    std::set<std::string> finished;
    int kills = 0;
    for (; kills < 200; ++kills) {
        int report[2];
        // The pipe carries one line per finished save from the child to the parent.
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // In the child, a failure ends it with _exit, which skips gtest and atexit handlers in the
        // forked copy; the parent then sees a normal exit and the WIFSIGNALED assertion fails.
        if (child == 0) {
            ::close(report[0]);
            const std::vector<float> samples(64, 0.25f);
            for (;;) {
                const std::string id = new_uuid();
                Take t{1, id, alice, s1, "line-1", samples.size(), 0, 0};
                if (!save_take(samples, t, audio / (id + ".wav"), audio / (id + ".json"))) ::_exit(1);
                const std::string line = id + "\n";
                // An id is reported only after save_take returned success, so every reported id
                // must be listed later.
                if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
            }
        }
        ::close(report[1]);
        // Every other kill waits for a first finished save, so that finished takes are at
        // stake however slow the disk is; the others may strike the very first save.
        std::string reported;
        // Odd rounds block until one whole line arrives, so 100 of the 200 kills come after at
        // least one finished save.
        if (kills % 2 == 1) {
            char c = 0;
            while (c != '\n' && ::read(report[0], &c, 1) == 1) reported += c;
        }
        // Kills land between 0 and 3000 microseconds after the wait, somewhere inside a save.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ::kill(child, SIGKILL);
        // Reaping the child before draining makes sure no more reports can arrive.
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own";
        char buf[4096];
        // With both write ends closed and the child dead, read returns 0 at the end and the loop
        // stops.
        for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
        ::close(report[0]);
        // Each line is a 36-character UUID plus a newline, 37 bytes; stepping by 37 takes whole
        // lines only.
        for (std::size_t p = 0; p + 37 <= reported.size(); p += 37) finished.insert(reported.substr(p, 36));
    }
    // Every ".json" file must parse; ".part" files left by kills are skipped by their extension.
    for (const auto& e : fs::directory_iterator(audio)) {
        if (e.path().extension() != ".json") continue;
        const auto bytes = read_bytes(e.path());
        auto parsed = take_from_json(Json::parse(bytes.begin(), bytes.end(), nullptr, false));
        EXPECT_TRUE(parsed) << "damaged record " << e.path().filename();
    }
    const auto listed = ids(alice, s1);
    const std::set<std::string> listed_set(listed.begin(), listed.end());
    for (const auto& id : finished) EXPECT_TRUE(listed_set.count(id)) << "lost finished take " << id;
    // 100 odd rounds each report at least one distinct fresh id, so at least 100 ids are expected.
    EXPECT_GE(finished.size(), 100u);
    EXPECT_EQ(kills, 200);
}

TEST_F(TakesTest, FailedSaveLeavesNeitherFile) {
    Take t{1, new_uuid(), alice, s1, "l", 1, 0, 0};
    // The WAV cannot be written.
    auto r = save_take(std::vector<float>{0.1f}, t, audio / "missing" / "x.wav", audio / "x.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(audio / "x.json"));
    // The record cannot be written: the finished WAV goes too.
    fs::create_directory(audio / "y.json");
    // The empty last element leaves a trailing separator, so the part file lands inside the y.json
    // directory and the rename onto that directory fails after the WAV was written.
    r = save_take(std::vector<float>{0.1f}, t, audio / "y.wav", audio / "y.json" / "");
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(audio / "y.wav"));
    // Text that is not UTF-8 cannot be serialised.
    t.lineId = "\xff";
    r = save_take(std::vector<float>{0.1f}, t, audio / "z.wav", audio / "z.json");
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(audio / "z.wav"));
    EXPECT_FALSE(fs::exists(audio / "z.json"));
}

TEST_F(TakesTest, ListFiltersAndSortsStably) {
    const Take late = save(300, alice, s1);
    // The first character is forced so the two takes at time 100 sort a before b.
    const Take a = save(100, alice, s1, "a" + new_uuid().substr(1));
    const Take b = save(100, alice, s1, "b" + new_uuid().substr(1));
    // Another user's take and another session's take must both be filtered out.
    save(50, bob, s1);
    save(50, alice, s2);
    // Damaged, incomplete or upper-case records are left out without an error.
    write_bytes(audio / (new_uuid() + ".json"), bytes_of("{not json"));
    Json missing = to_json(Take{1, new_uuid(), alice, s1, "l", 1, 0, 0});
    missing.erase("lineId");
    write_bytes(audio / (new_uuid() + ".json"), bytes_of(missing.dump()));
    write_bytes(audio / (new_uuid() + ".JSON"), bytes_of(to_json(Take{1, new_uuid(), alice, s1, "l", 1, 0, 0}).dump()));
    // An extra key is ignored; the file name need not match the record's id.
    Json extra = to_json(Take{200, new_uuid(), alice, s1, "l", 1, 0, 0});
    extra["mood"] = "happy";
    write_bytes(audio / "renamed.json", bytes_of(extra.dump()));

    EXPECT_EQ(ids(alice, s1), (std::vector<std::string>{a.id, b.id, extra["id"].get<std::string>(), late.id}));
    // A user with no matching takes gets an empty list, not an error.
    EXPECT_EQ(ids(bob, s2), std::vector<std::string>{});

    struct Case {
        std::string user, session;
    };
    // A path-like id, a non-UUID and empty strings are refused before the directory is read.
    for (const auto& c : {Case{"../x", s1}, Case{alice, "x"}, Case{"", ""}}) {
        auto r = list_takes(app, c.user, c.session);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Ungültige Audio-ID.");
    }
}

TEST_F(TakesTest, ReadAndDeleteOnlyForTheOwner) {
    const Take t = save(1, alice, s1);
    const Take gone = save(2, alice, s1);
    // This take keeps its record but loses its WAV.
    fs::remove(audio / (gone.id + ".wav"));
    const std::string damaged = new_uuid();
    // A record lacking most keys reads as damaged.
    write_bytes(audio / (damaged + ".json"), bytes_of(R"({"id":"x"})"));
    // A valid record outside the audio root, which the "../x" case must not reach.
    write_bytes(dir / "data" / "x.json", bytes_of(to_json(t).dump()));  // outside the root

    auto bytes = read_take(app, t.id, alice);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_bytes(audio / (t.id + ".wav")));

    struct Case {
        std::string id, user;
        const char* error;
    };
    // read_take and delete_take both go through local_take, so each case must give the same text
    // from both.
    const Case cases[] = {
        {t.id, bob, "Dieser Take gehört einem anderen Konto."},
        {"../x", alice, "Ungültige Audio-ID."},
        {t.id + ".wav", alice, "Ungültige Audio-ID."},
        {new_uuid(), alice, "Take nicht gefunden."},
        {damaged, alice, "Take-Metadaten beschädigt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = read_take(app, c.id, c.user);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        auto d = delete_take(app, c.id, c.user);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
    }
    // The failed deletes left the owner's files untouched.
    EXPECT_TRUE(fs::exists(audio / (t.id + ".wav")));
    EXPECT_TRUE(fs::exists(audio / (t.id + ".json")));
    EXPECT_TRUE(fs::exists(dir / "data" / "x.json"));

    // Record present but WAV missing gives "unreadable", not "not found".
    EXPECT_EQ(read_take(app, gone.id, alice).error(), "Take kann nicht gelesen werden.");
    // Deleting still succeeds, because the missing WAV counts as deleted.
    ASSERT_TRUE(delete_take(app, gone.id, alice));
    EXPECT_FALSE(fs::exists(audio / (gone.id + ".json")));
    ASSERT_TRUE(delete_take(app, t.id, alice));
    EXPECT_FALSE(fs::exists(audio / (t.id + ".wav")));
    EXPECT_FALSE(fs::exists(audio / (t.id + ".json")));
    // The record is gone now, so a second delete reports "not found".
    EXPECT_EQ(delete_take(app, t.id, alice).error(), "Take nicht gefunden.");
}

TEST_F(TakesTest, StorageUseAndQuota) {
    write_bytes(audio / "a", std::vector<std::uint8_t>(10));
    write_bytes(audio / "b", std::vector<std::uint8_t>(20));
    fs::create_directory(audio / "sub");
    write_bytes(audio / "sub" / "big", std::vector<std::uint8_t>(5000));  // not entered
    // The directory entry's own lstat size depends on the file system, so it is read and added to
    // the expectation, or 0 if sub is not a directory.
    const auto sub = fs::symlink_status(audio / "sub").type() == fs::file_type::directory ? [&] {
        struct stat st {};
        ::lstat((audio / "sub").c_str(), &st);
        return std::uint64_t(st.st_size);
    }() : 0;
    auto used = storage_use(audio);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, 30 + sub);

    // Sparse files reach the quota without using the disk.
    fs::remove_all(audio / "sub");
    fs::remove(audio / "b");
    // resize_file makes a sparse file of quota minus one; with one byte in c the total is exactly
    // the quota and passes, and with two it is one over and fails.
    fs::resize_file(audio / "a", kStorageQuota - 1);
    write_bytes(audio / "c", std::vector<std::uint8_t>(1));
    EXPECT_TRUE(check_storage_quota(audio));
    write_bytes(audio / "c", std::vector<std::uint8_t>(2));
    auto over = check_storage_quota(audio);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Lokaler Audiospeicher voll. Bitte alte Takes löschen.");
    // A missing directory is an error, not a total of 0.
    EXPECT_FALSE(storage_use(dir / "nothing-here"));
}

// ----------------------------------------------------------------------------------------
// Export

TEST(ExportName, CleanedTitles) {
    const std::string u = "0b7e6f5a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    struct Case {
        std::optional<std::string> title;
        const char* part;
    };
    const Case cases[] = {
        {"Unser Song: Live/2024!", "Unser Song Live2024"},
        {"Sommer Mix", "Sommer Mix"},
        {std::nullopt, "Mix"},
        {"", "Mix"},
        {"     ", "Mix"},
        {"\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xB6", "Mix"},  // emoji only
        {"  - Über_größe 日本語 ١٢٣ ½ -  ", "- Über_größe 日本語 ١٢٣ ½ -"},
        {"../../etc/passwd", "etcpasswd"},
        {"a.b\tc\nd\"e'f\\g", "abcdefg"},
        {std::string(80, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {std::string(60, '!') + "abc", "abc"},  // dropped characters do not count
        {std::string(49, 'y') + "  zz", "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.value_or("<none>"));
        // Names are the fixed prefix, the cleaned title or "Mix", the UUID and the extension; an
        // 80-character title is cut to 50 characters.
        EXPECT_EQ(export_name(c.title, u, "wav"), std::string("Lyrafold-") + c.part + "-" + u + ".wav");
    }
    // The extension is used as given.
    EXPECT_EQ(export_name("x", u, "mp3"), "Lyrafold-x-" + u + ".mp3");
}

struct ExportTest : ::testing::Test {
    TempDir dir;
    // The Downloads path contains a space, so names must not depend on paths without spaces.
    TestDirs app{dir / "data", dir / "home" / "Neuer Ordner" / "Downloads"};
    PreparedSources prepared;
    std::string id = new_uuid();
    fs::path cache = *root(app) / ("cache-" + id + ".audio");
    std::vector<std::uint8_t> content;

    void SetUp() override {
        // A non-repeating byte pattern, so any misplaced or missing chunk shows up in the
        // comparison.
        for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<std::uint8_t>(i * 13 + i / 7));
        write_bytes(cache, content);
        // value() throws if the lock cannot be taken, which fails the setup.
        prepared.lock().value()->emplace(id, cache);
    }
};

TEST_F(ExportTest, CopiesByteForByteUnderAFreshName) {
    auto first = export_audio(app, prepared, id, "mp3", "Unser Song: Live/2024!");
    ASSERT_TRUE(first) << first.error();
    const fs::path p(*first);
    EXPECT_EQ(p.parent_path(), dir / "home" / "Neuer Ordner" / "Downloads");
    const std::string name = p.filename().string();
    // 29 characters: 9 for the fixed prefix, 19 for the cleaned title, and the dash; the UUID
    // fills 29 to 64 and the extension starts at 65.
    EXPECT_EQ(name.substr(0, 29), "Lyrafold-Unser Song Live2024-");
    EXPECT_TRUE(is_uuid(name.substr(29, 36)));
    EXPECT_EQ(name.substr(65), ".mp3");
    EXPECT_EQ(read_bytes(p), content);

    auto second = export_audio(app, prepared, id, "wav", std::nullopt);
    ASSERT_TRUE(second) << second.error();
    // Each export gets a fresh UUID, so repeated exports never overwrite one another.
    EXPECT_NE(*second, *first);
    EXPECT_EQ(fs::path(*second).filename().string().substr(0, 13), "Lyrafold-Mix-");
    EXPECT_EQ(read_bytes(*second), content);
    EXPECT_TRUE(prepared_file(prepared, id));  // the source stays prepared
}

TEST_F(ExportTest, FailuresLeaveNothingInDownloads) {
    const fs::path downloads = dir / "home" / "Neuer Ordner" / "Downloads";
    // An empty Downloads path stands for a system that has no such folder.
    TestDirs no_downloads(dir / "data", "");
    struct Case {
        const AppHandle* app;
        std::string id, extension;
        const char* error;
    };
    // Bad id, upper-case and unknown extension, an id never prepared, and no Downloads folder;
    // none of them may create the folder.
    const Case cases[] = {
        {&app, "../x", "wav", "Ungültige Audio-ID."},
        {&app, id, "WAV", "Ungültiges Exportformat."},
        {&app, id, "ogg", "Ungültiges Exportformat."},
        {&app, new_uuid(), "wav", "Audio bitte zuerst laden."},
        {&no_downloads, id, "wav", "Download-Ordner nicht verfügbar."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = export_audio(*c.app, prepared, c.id, c.extension, "t");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(downloads));

    // The cache file vanished: the new target is removed again.
    fs::remove(cache);
    // The target is created before the copy fails, then removed, so Downloads exists but is empty.
    auto r = export_audio(app, prepared, id, "wav", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Nicht genug Platz für den Download.");
    EXPECT_TRUE(fs::is_empty(downloads));

    // A released id is no longer known.
    ASSERT_TRUE(release_source(prepared, id));
    EXPECT_EQ(export_audio(app, prepared, id, "wav", "t").error(), "Audio bitte zuerst laden.");

    // The Downloads folder cannot be made: the system's own text.
    write_bytes(dir / "blocker", std::vector<std::uint8_t>{1});
    TestDirs blocked(dir / "data", dir / "blocker" / "Downloads");
    write_bytes(cache, content);
    prepared.lock().value()->emplace(id, cache);
    EXPECT_EQ(export_audio(blocked, prepared, id, "wav", "t").error(), "Not a directory");
}

TEST_F(ExportTest, BrokenTableLock) {
    try {
        // The guard goes out of scope during the throw; afterwards the table answers with its own
        // error text.
        auto held = prepared.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    // The id and the format are checked first; then the table answers with its own text.
    EXPECT_EQ(export_audio(app, prepared, "x", "wav", "t").error(), "Ungültige Audio-ID.");
    EXPECT_EQ(export_audio(app, prepared, id, "ogg", "t").error(), "Ungültiges Exportformat.");
    EXPECT_EQ(export_audio(app, prepared, id, "wav", "t").error(), "Audio-Speicher gesperrt.");
    // Even after reaching the table, the failed export created no Downloads folder.
    EXPECT_FALSE(fs::exists(dir / "home" / "Neuer Ordner" / "Downloads"));
}

}  // namespace
}  // namespace lyrafold
