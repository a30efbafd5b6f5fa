// The media commands through the command table, the headless runner and the start-up hook.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <glib.h>

#include "base/uuid.h"
#include "media/cache.h"
#include "media/takes.h"
#include "shell/cmd_runner.h"
#include "shell/commands.h"
#include "shell/startup.h"
#include "testing/fixtures.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::TestDirs;

// The reply expected when the URL is not allowed. Here it is the case whose URL uses http.
constexpr const char* kNotAllowed = "Nur private HTTPS-Audioadressen dieses Servers sind erlaubt.";

// A regular file stands where the data folder should be, so the hook cannot use it as a folder.
TEST(StartupHook, FailsWhenTheDataFolderIsBlocked) {
    TempDir dir;
    testing::write_bytes(dir / "file", std::vector<std::uint8_t>{1});
    TestDirs blocked(dir / "file", "");
    EXPECT_FALSE(startup_hook(blocked));
}

// Each file's modification time is set to now minus its age, then the hook runs. kept is whether
// the table expects the file to survive.
TEST(StartupHook, CleanupRemovesOnlyStaleFiles) {
    TempDir dir;
    TestDirs app(dir / "data", "");
    // The test assumes root succeeds for a fresh data folder and dereferences its result.
    const fs::path audio = *root(app);
    const auto now = fs::file_time_type::clock::now();
    const std::string a = new_uuid(), b = new_uuid(), c = new_uuid(), d = new_uuid();
    struct Entry {
        std::string name;
        std::chrono::seconds age;
        bool kept;
    };
    // The table expects these to be removed: cache files over a day old, .wav files over an hour
    // old without a matching .json, and UUID-named .json.part files over an hour old. Files not
    // named after a UUID survive at any age, and so do future times. The extra 2s keeps the stale
    // entries past their limit while the test runs.
    const Entry entries[] = {
        {"cache-" + a + ".audio", 86'400s + 2s, false},
        {"cache-" + b + ".audio", 23h, true},
        {"cache-future.audio", -1h, true},
        {a + ".wav", 3'600s + 2s, false},  // a recording whose metadata never came
        {b + ".wav", 50min, true},
        {c + ".wav", 72h, true},  // a complete take
        {c + ".json", 72h, true},
        {d + ".json", 72h, true},
        {d + ".json.part", 3'600s + 2s, false},  // a record cut off before it was renamed
        {b + ".json.part", 50min, true},
        {"notes.json.part", 72h, true},
        {"notes.wav", 72h, true},
        {"other.txt", 72h, true},
    };
    for (const auto& e : entries) {
        testing::write_bytes(audio / e.name, std::vector<std::uint8_t>{1, 2, 3});
        // A negative age, as with -1h, puts the time in the future.
        fs::last_write_time(audio / e.name, now - e.age);
    }
    // The clean-up runs from the start-up hook.
    ASSERT_TRUE(startup_hook(app));
    for (const auto& e : entries) EXPECT_EQ(fs::exists(audio / e.name), e.kept) << e.name;
}

// audio_prepare must be in the command table and marked asynchronous.
TEST(PrepareCommand, ArgumentsAndTable) {
    const Command* c = find_command("audio_prepare");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->asynchronous);
    TempDir dir;
    TestDirs app(dir / "data", "");
    AudioState state;
    CommandContext ctx{app, state};
    struct Case {
        const char* args;
        const char* error;
    };
    // When url is missing it is reported even though origin is present. The third case passes both
    // key checks and fails on the http scheme.
    const Case cases[] = {
        {R"({"origin":"https://a.b"})",
         "invalid args `url` for command `audio_prepare`: command audio_prepare missing required key url"},
        {R"({"url":"https://a.b/storage/v1/object/sign/x"})",
         "invalid args `origin` for command `audio_prepare`: command audio_prepare missing required key origin"},
        {R"({"url":"http://a.b/storage/v1/object/sign/x","origin":"https://a.b"})", kNotAllowed},
    };
    for (const auto& k : cases) {
        Reply r = call_command(ctx, "audio_prepare", Json::parse(k.args));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, k.error);
    }
    // Releasing an unknown id is expected to reply with a null value.
    EXPECT_EQ(call_command(ctx, "audio_release", Json::parse(R"({"id":"nothing"})")).value, nullptr);
}


// Runs the built lyrafold-cmd binary with one JSON call per input line and reads one JSON reply
// per output line, so seven calls must give seven replies.
TEST(HeadlessRunner, TakeCommandsThroughTheRunner) {
    const std::string alice = new_uuid(), bob = new_uuid(), s1 = new_uuid();
    // The runner finds the audio root through XDG_DATA_HOME, as the program does.
    TempDir xdg;
    TestDirs runner_app(xdg / "app.lyrafold.desktop", "");
    const fs::path audio = *root(runner_app);
    const Take t{5, new_uuid(), alice, s1, "line-1", 3, -480, 960};
    ASSERT_TRUE(save_take(std::vector<float>{0.5f, -0.5f, 0.0f}, t, audio / (t.id + ".wav"), audio / (t.id + ".json")));
    // Read now, because the audio_delete_take call below removes the take.
    const auto wav = read_bytes(audio / (t.id + ".wav"));  // the runner deletes the take below
    const std::string calls =
        R"({"cmd":"audio_takes","args":{"userId":")" + alice + R"(","sessionId":")" + s1 + R"("}})" "\n" +
        R"({"cmd":"audio_read_take","args":{"id":")" + t.id + R"(","userId":")" + alice + R"("}})" "\n" +
        R"({"cmd":"audio_read_take","args":{"id":")" + t.id + R"(","userId":")" + bob + R"("}})" "\n" +
        R"({"cmd":"audio_delete_take","args":{"id":")" + t.id + R"(","userId":")" + alice + R"("}})" "\n" +
        R"({"cmd":"audio_export","args":{"id":")" + new_uuid() + R"(","extension":"wav","title":null}})" "\n" +
        R"({"cmd":"audio_export","args":{"id":"x"}})" "\n" +
        R"({"cmd":"audio_takes","args":{"userId":")" + alice + R"("}})" "\n";
    testing::write_bytes(xdg / "calls", std::vector<std::uint8_t>(calls.begin(), calls.end()));
    // HOME and XDG_DATA_HOME both point at the temporary folder, so the runner resolves the same
    // audio root as runner_app.
    const std::string out = testing::run_output("cd '" + xdg.path().string() + "' && XDG_DATA_HOME='" + xdg.path().string() +
                                                "' HOME='" + xdg.path().string() + "' '" LYRAFOLD_BUILD_DIR
                                                "/shell/lyrafold-cmd' < calls");
    std::vector<Json> replies;
    std::size_t start = 0;
    // Output is split at each newline. Text after the last newline is not parsed.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        replies.push_back(Json::parse(out.substr(start, nl - start)));
    ASSERT_EQ(replies.size(), 7u) << out;
    EXPECT_EQ(replies[0]["value"], Json::array({to_json(t)}));
    gsize size = 0;
    // The runner returns audio_read_take's bytes base64-encoded under "bytes". Decoded, they must
    // equal the saved .wav file.
    guchar* decoded = g_base64_decode(replies[1]["bytes"].get<std::string>().c_str(), &size);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded, decoded + size), wav);
    g_free(decoded);
    // The same take read with another user's id must be refused.
    EXPECT_EQ(replies[2]["error"], "Dieser Take gehört einem anderen Konto.");
    EXPECT_EQ(replies[3], Json::parse(R"({"ok":true,"value":null})"));
    // Exporting an id that was never prepared must fail.
    EXPECT_EQ(replies[4]["error"], "Audio bitte zuerst laden.");
    EXPECT_EQ(replies[5]["error"],
              "invalid args `extension` for command `audio_export`: command audio_export missing required key extension");
    EXPECT_EQ(replies[6]["error"],
              "invalid args `sessionId` for command `audio_takes`: command audio_takes missing required key sessionId");
    // After the delete, the take's record is gone from the audio root.
    EXPECT_FALSE(fs::exists(audio / (t.id + ".json")));
}

}  // namespace
}  // namespace lyrafold
