/*
 * Exercises the command table through call_command and run_command_line, with a context whose
 * folders do not exist. The cases cover name lookup and the exact argument-failure texts that Args
 * builds. They also cover runtime_info's key order and the one-line replies of the text runner.
 */
#include <gtest/gtest.h>

#include "shell/cmd_runner.h"
#include "shell/commands.h"
#include "testing/fixtures.h"

namespace lyrafold {
namespace {

struct CommandsTest : ::testing::Test {
    // Folders that do not exist suffice here: the commands called are lookup failures, audio_stop
    // and runtime_info.
    testing::TestDirs dirs{"/nonexistent", "/nonexistent"};
    AudioState state;
    CommandContext ctx{dirs, state};
};

TEST_F(CommandsTest, CallTable) {
    struct Case {
        const char* name;
        const char* args;
        bool ok;
        const char* reply;  // the dumped reply value
    };
    // A null args, parsed from "null", behaves like an empty object for a command that reads no
    // keys; failures dump as quoted JSON strings, so the empty name leaves two spaces.
    const Case cases[] = {
        {"audio_stop", "{}", true, "null"},
        {"audio_stop", "null", true, "null"},
        {"Audio_Stop", "{}", false, R"("Command Audio_Stop not found")"},
        {"RUNTIME_INFO", "{}", false, R"("Command RUNTIME_INFO not found")"},
        {"no_such", "{}", false, R"("Command no_such not found")"},
        {"", "{}", false, R"("Command  not found")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call_command(ctx, c.name, Json::parse(c.args));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_FALSE(r.bytes.has_value());
        EXPECT_EQ(r.value.dump(), c.reply);
    }
}

TEST_F(CommandsTest, RuntimeInfoKeysInOrder) {
    Reply r = call_command(ctx, "runtime_info", Json::object());
    ASSERT_TRUE(r.ok);
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this relies on the Json object keeping insertion
    // order.
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "architecture", "version", "audioEngine"}));
    EXPECT_EQ(r.value["version"], "0.1.0");
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(r.value["platform"], "linux");
    EXPECT_EQ(r.value["architecture"], "x86_64");
#endif
    EXPECT_FALSE(r.value["audioEngine"].get<std::string>().empty());
}

TEST_F(CommandsTest, AudioStopSetsTheFlagWithoutRunning) {
    // A fresh AudioState starts with the flag clear; audio_stop sets it even though no run exists.
    EXPECT_FALSE(state.stop_flag->load());
    EXPECT_TRUE(call_command(ctx, "audio_stop", Json::object()).ok);
    EXPECT_TRUE(state.stop_flag->load());
}

TEST(ArgsTest, FailureTexts) {
    struct Case {
        const char* args;
        const char* key;
        bool optional;
        const char* expect;  // failure text, or "" for success
    };
    const Case cases[] = {
        {R"({})", "userId", false,
         "invalid args `userId` for command `audio_takes`: command audio_takes missing required key userId"},
        {R"({"userId":"u"})", "sessionId", false,
         "invalid args `sessionId` for command `audio_takes`: command audio_takes missing required key sessionId"},
        {R"({"userId":5})", "userId", false,
         "invalid args `userId` for command `audio_takes`: invalid type: integer `5`, expected a string"},
        {R"({"userId":null})", "userId", false,
         "invalid args `userId` for command `audio_takes`: invalid type: null, expected a string"},
        {R"({"userId":"u"})", "userId", false, ""},
        {R"({"title":null})", "title", true, ""},
        {R"({})", "title", true, ""},
        {R"({"title":[1]})", "title", true,
         "invalid args `title` for command `audio_takes`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Json j = Json::parse(c.args);
        // The Json must outlive a, since Args holds only a reference to it.
        Args a(j, "audio_takes");
        std::string error;
        // Each case calls text() or optional_text(); an empty error string stands for success.
        if (c.optional) {
            auto r = a.optional_text(c.key);
            if (!r) error = r.error();
        } else {
            auto r = a.text(c.key);
            if (!r) error = r.error();
        }
        EXPECT_EQ(error, c.expect);
    }
}

TEST_F(CommandsTest, RunnerRepliesOneLinePerCall) {
    EXPECT_EQ(run_command_line(ctx, R"({"cmd":"audio_stop","args":{}})"), R"({"ok":true,"value":null})");
    EXPECT_EQ(run_command_line(ctx, R"({"cmd":"nope"})"), R"({"ok":false,"error":"Command nope not found"})");
    // rfind at position 0 checks only the prefix, since runtime_info's values differ by platform.
    EXPECT_EQ(run_command_line(ctx, R"({"cmd":"runtime_info","args":null})").rfind(R"({"ok":true,"value":{"platform":)", 0), 0u);
    std::string bad = run_command_line(ctx, "not json");
    // Text that is not JSON gets the invalid-call reply; only its ok field is checked.
    EXPECT_NE(bad.find(R"("ok":false)"), std::string::npos);
}

}  // namespace
}  // namespace lyrafold
