#include <gtest/gtest.h>

#include "shell/bridge.h"

namespace lyrafold {
namespace {

TEST(BridgeTest, OnlyTheAppOriginRunsCommands) {
    EXPECT_TRUE(origin_allowed("lyrafold://app", false));
    EXPECT_FALSE(origin_allowed("lyrafold://app.evil", false));
    EXPECT_FALSE(origin_allowed("https://example.org", false));
    EXPECT_FALSE(origin_allowed("null", false));
    EXPECT_FALSE(origin_allowed("", false));
    EXPECT_FALSE(origin_allowed("http://localhost:1420", false));
    EXPECT_TRUE(origin_allowed("http://localhost:1420", true));
}

TEST(BridgeTest, CommandNameFromUri) {
    struct Case {
        const char* uri;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"ipc://localhost/runtime_info", "runtime_info"},
        {"ipc://localhost/audio_stop?x=1", "audio_stop"},
        {"ipc://localhost/Audio%5FStop", "Audio_Stop"},
        {"ipc://localhost/", std::nullopt},
        {"ipc://localhost/a/b", std::nullopt},
        {"ipc://other/runtime_info", std::nullopt},
        {"lyrafold://app/runtime_info", std::nullopt},
        {"ipc://localhost/bad%zz", std::nullopt},
        {"ipc://localhost/cut%4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(command_from_uri(c.uri), c.name);
    }
}

TEST(BridgeTest, ArgumentsFromBody) {
    EXPECT_EQ(args_from_body(""), Json::object());
    EXPECT_EQ(args_from_body(R"({"userId":"u"})")["userId"], "u");
    EXPECT_TRUE(args_from_body("{broken").is_null());
}

TEST(BridgeTest, RepliesBecomeResponses) {
    auto ok = to_response(Reply::success(Json{{"a", 1}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "application/json");
    EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), R"({"a":1})");

    auto null = to_response(Reply::success(nullptr));
    EXPECT_EQ(std::string(null.body.begin(), null.body.end()), "null");

    auto failed = to_response(Reply::failure("Take nicht gefunden."));
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(std::string(failed.body.begin(), failed.body.end()), "\"Take nicht gefunden.\"");

    auto bytes = to_response(Reply::raw({0, 1, 2, 255}));
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.content_type, "application/octet-stream");
    EXPECT_EQ(bytes.body, (std::vector<std::uint8_t>{0, 1, 2, 255}));
}

}  // namespace
}  // namespace lyrafold
