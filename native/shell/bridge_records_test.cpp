/*
 * Tests the bridge's JSON records: the exact text written for Devices, how songZeroAt is moved
 * through a ClockPair, how a Request is read and what its error texts say, and that a malformed
 * referencePitch reads successfully but fails check_request. Each failing case applies a JSON
 * Patch to a valid base request, so only one field changes per case.
 */
#include "shell/bridge_records.h"

#include <gtest/gtest.h>

namespace lyrafold {
namespace {

TEST(DevicesJson, KeysInOrderAndNullDefaults) {
    // A nullopt default is written as null, and non-ASCII device names pass through unchanged.
    Devices d{std::nullopt, "Kopfhörer", {"USB Mic", "Mikrofon"}, {"Kopfhörer"}};
    EXPECT_EQ(to_json(d).dump(),
              R"({"defaultInput":null,"defaultOutput":"Kopfhörer","inputs":["USB Mic","Mikrofon"],)"
              R"("outputs":["Kopfhörer"]})");
    // An empty Devices gives null defaults and empty arrays, never missing keys.
    EXPECT_EQ(to_json(Devices{}).dump(), R"({"defaultInput":null,"defaultOutput":null,"inputs":[],"outputs":[]})");
}

// Song position 0 travels as a wall-clock moment, moved through the pair the status was read with.
TEST(StatusJson, SongZeroAsAWallClockMoment) {
    // The device instant is 100 s plus 250 ms. songZeroAt at 103 s is 2.75 s later, so 2750 ms is
    // added to the wall value. At 99 s it is 1.25 s earlier, so 1250 ms is subtracted.
    const ClockPair clock{1'765'000'000'000.5, DeviceInstant{100, 250'000'000}};
    Status s;
    // A default Status has no songZeroAt, so the key is null.
    EXPECT_EQ(to_json(s, clock)["songZeroAtMs"], nullptr);
    s.songZeroAt = DeviceInstant{103, 0};
    EXPECT_DOUBLE_EQ(to_json(s, clock)["songZeroAtMs"].get<double>(), 1'765'000'002'750.5);
    s.songZeroAt = DeviceInstant{99, 0};
    EXPECT_DOUBLE_EQ(to_json(s, clock)["songZeroAtMs"].get<double>(), 1'764'999'998'750.5);
}

TEST(RequestJson, ReadsAndDescribesMismatches) {
    // The base holds the required fields plus input, a null source and an unknown "extra" key,
    // showing that null optional text counts as absent and unknown keys are ignored.
    Json j = Json::parse(R"({"mode":"record","guideGain":0.25,"startMs":-4000,"endMs":5000.5,"latencyMs":12,
        "userId":"u","sessionId":"s","source":null,"input":"Mic","lines":[{"id":"l","startMs":0,"endMs":1}],
        "extra":true})");
    auto q = request_from_json(j);
    ASSERT_TRUE(q.ok()) << q.error();
    // delayMs and scheduled are absent, so they read as 0 and false.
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
    // Each patch breaks one field. A removal gives "missing field", and a wrong type gives
    // "invalid type" with the key path, including the nested path lines[0].id.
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
    // The fraction survives because startAtMs is held as a double.
    EXPECT_EQ(moment->startAtMs, 1765000000123.375);
    auto none = request_from_json(j.patch(Json::parse(R"([{"op":"add","path":"/startAtMs","value":null}])")));
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->startAtMs.has_value());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        // patch returns a new document, so every case starts from the unchanged base j.
        auto r = request_from_json(j.patch(Json::parse(c.patch)));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(RequestJson, ReferencePitch) {
    Json j = Json::parse(R"({"mode":"record","guideGain":0,"startMs":0,"endMs":5000,"latencyMs":0,
        "userId":"6f1c2f1e-8a4b-4c1d-9e2f-0a1b2c3d4e5f","sessionId":"0b9d6f8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b",
        "lines":[{"id":"l","startMs":0,"endMs":1}]})");
    // An empty patch and an explicit null both leave referencePitch unset, and the request passes
    // check_request.
    for (const char* absent : {R"([])", R"([{"op":"add","path":"/referencePitch","value":null}])"}) {
        auto q = request_from_json(j.patch(Json::parse(absent)));
        ASSERT_TRUE(q.ok());
        EXPECT_FALSE(q->referencePitch);
        EXPECT_TRUE(check_request(*q, 0).ok());
    }
    j["referencePitch"] = Json::parse(R"({"hopMs":10,"fromMs":2500.5,"f0Hz":[0,220,440.5]})");
    auto q = request_from_json(j);
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE(q->referencePitch);
    EXPECT_EQ(q->referencePitch->fromMs, 2500.5);
    // 440.5 is exact in float, so the stored values compare equal.
    EXPECT_EQ(q->referencePitch->f0Hz, (std::vector<float>{0, 220, 440.5f}));
    EXPECT_TRUE(check_request(*q, 0).ok());

    // The cases cover wrong shapes (an array, a string, missing keys, an object for f0Hz) and
    // out-of-range values (hopMs 0 or 1000.5, fromMs -1, -220, 20000.5). 1e300 becomes infinity,
    // and null or string entries become NaN.
    const char* bad[] = {
        R"([{"op":"replace","path":"/referencePitch","value":[10,0,[]]}])",
        R"([{"op":"replace","path":"/referencePitch","value":"220"}])",
        R"([{"op":"remove","path":"/referencePitch/hopMs"}])",
        R"([{"op":"replace","path":"/referencePitch/hopMs","value":0}])",
        R"([{"op":"replace","path":"/referencePitch/hopMs","value":1000.5}])",
        R"([{"op":"replace","path":"/referencePitch/fromMs","value":-1}])",
        R"([{"op":"replace","path":"/referencePitch/fromMs","value":"0"}])",
        R"([{"op":"remove","path":"/referencePitch/f0Hz"}])",
        R"([{"op":"replace","path":"/referencePitch/f0Hz","value":{"0":220}}])",
        R"([{"op":"replace","path":"/referencePitch/f0Hz/1","value":-220}])",
        R"([{"op":"replace","path":"/referencePitch/f0Hz/1","value":20000.5}])",
        R"([{"op":"replace","path":"/referencePitch/f0Hz/1","value":1e300}])",
        R"([{"op":"replace","path":"/referencePitch/f0Hz/1","value":null}])",
        R"([{"op":"replace","path":"/referencePitch/f0Hz/1","value":"220"}])",
    };
    for (const char* patch : bad) {
        SCOPED_TRACE(patch);
        auto r = request_from_json(j.patch(Json::parse(patch)));
        // Reading never fails for these; only the check must refuse them.
        ASSERT_TRUE(r.ok()) << r.error();
        auto checked = check_request(*r, 0);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), "Referenztonhöhe ungültig.");
    }
    // One value over kMaxReferenceValues is kept by the reader, and the check refuses it with the
    // same text.
    j["referencePitch"]["f0Hz"] = std::vector<float>(kMaxReferenceValues + 1, 0.0f);
    EXPECT_EQ(check_request(*request_from_json(j), 0).error(), "Referenztonhöhe ungültig.");
}

}  // namespace
}  // namespace lyrafold
