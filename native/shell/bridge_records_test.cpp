#include "shell/bridge_records.h"

#include <gtest/gtest.h>

namespace lyrafold {
namespace {

TEST(DevicesJson, KeysInOrderAndNullDefaults) {
    Devices d{std::nullopt, "Kopfhörer", {"USB Mic", "Mikrofon"}, {"Kopfhörer"}};
    EXPECT_EQ(to_json(d).dump(),
              R"({"defaultInput":null,"defaultOutput":"Kopfhörer","inputs":["USB Mic","Mikrofon"],)"
              R"("outputs":["Kopfhörer"]})");
    EXPECT_EQ(to_json(Devices{}).dump(), R"({"defaultInput":null,"defaultOutput":null,"inputs":[],"outputs":[]})");
}

// Song position 0 travels as a wall-clock moment, moved through the pair the status was read with.
TEST(StatusJson, SongZeroAsAWallClockMoment) {
    const ClockPair clock{1'765'000'000'000.5, DeviceInstant{100, 250'000'000}};
    Status s;
    EXPECT_EQ(to_json(s, clock)["songZeroAtMs"], nullptr);
    s.songZeroAt = DeviceInstant{103, 0};
    EXPECT_DOUBLE_EQ(to_json(s, clock)["songZeroAtMs"].get<double>(), 1'765'000'002'750.5);
    s.songZeroAt = DeviceInstant{99, 0};
    EXPECT_DOUBLE_EQ(to_json(s, clock)["songZeroAtMs"].get<double>(), 1'764'999'998'750.5);
}

TEST(RequestJson, ReadsAndDescribesMismatches) {
    Json j = Json::parse(R"({"mode":"record","guideGain":0.25,"startMs":-4000,"endMs":5000.5,"latencyMs":12,
        "userId":"u","sessionId":"s","source":null,"input":"Mic","lines":[{"id":"l","startMs":0,"endMs":1}],
        "extra":true})");
    auto q = request_from_json(j);
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(q->delayMs, 0);
    EXPECT_FALSE(q->startAtMs.has_value());
    EXPECT_FALSE(q->scheduled);
    EXPECT_FALSE(q->source.has_value());
    EXPECT_EQ(q->input, "Mic");
    EXPECT_EQ(q->endMs, 5000.5);
    ASSERT_EQ(q->lines.size(), 1u);
    EXPECT_EQ(q->lines[0].endMs, 1);

    struct Case {
        const char* patch;
        const char* error;
    };
    const Case cases[] = {
        {R"([{"op":"remove","path":"/guideGain"}])", "missing field `guideGain`"},
        {R"([{"op":"replace","path":"/startMs","value":"0"}])",
         "invalid type: string \"0\", expected a number at `startMs`"},
        {R"([{"op":"replace","path":"/lines/0/id","value":3}])",
         "invalid type: integer `3`, expected a string at `lines[0].id`"},
        {R"([{"op":"add","path":"/scheduled","value":1}])",
         "invalid type: integer `1`, expected a boolean at `scheduled`"},
        {R"([{"op":"remove","path":"/lines"}])", "missing field `lines`"},
        {R"([{"op":"add","path":"/startAtMs","value":"1765000000000"}])",
         "invalid type: string \"1765000000000\", expected a number at `startAtMs`"},
    };
    // A fractional moment arrives whole; null counts as absent.
    auto moment = request_from_json(j.patch(Json::parse(R"([{"op":"add","path":"/startAtMs","value":1765000000123.375}])")));
    ASSERT_TRUE(moment.ok()) << moment.error();
    EXPECT_EQ(moment->startAtMs, 1765000000123.375);
    auto none = request_from_json(j.patch(Json::parse(R"([{"op":"add","path":"/startAtMs","value":null}])")));
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->startAtMs.has_value());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        auto r = request_from_json(j.patch(Json::parse(c.patch)));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace lyrafold
