// Device choice, sample conversions, the real-time callbacks and the event queue, without a
// host: the callbacks are called directly as a back end would.
#include <gtest/gtest.h>

#include <thread>

#include "audio/events.h"
#include "audio/sim.host.h"
#include "audio/stream.h"

namespace lyrafold {
namespace {

constexpr const char* kAbsent =
    "Das gewählte Gerät ist nicht mehr angeschlossen. Geräte neu laden und erneut kalibrieren.";
constexpr const char* kDuplicate = "Mehrere Geräte heißen gleich. Bitte in den Systemeinstellungen eindeutig benennen.";

std::shared_ptr<SimHost> host_with_names() {
    SimHostSpec spec;
    auto dev = [](std::optional<std::string> name, bool in, bool out) {
        SimDeviceSpec d;
        d.name = std::move(name);
        d.input = in;
        d.output = out;
        return d;
    };
    spec.devices = {dev("USB Mic", true, false), dev("Kopfhörer", false, true), dev(std::nullopt, true, true),
                    dev("Twin", true, false), dev("Twin", true, false), dev("Twin", false, true)};
    spec.default_input = 2;   // unreadable name
    spec.default_output = 1;
    return SimHost::create(spec);
}

TEST(Devices, ListsNamesAndDefaults) {
    auto host = host_with_names();
    auto d = list_devices(*host);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->defaultInput, std::nullopt);
    EXPECT_EQ(d->defaultOutput, "Kopfhörer");
    EXPECT_EQ(d->inputs, (std::vector<std::string>{"USB Mic", "Mikrofon", "Twin", "Twin"}));
    EXPECT_EQ(d->outputs, (std::vector<std::string>{"Kopfhörer", "Ausgabe", "Twin"}));
    SimHostSpec broken;
    broken.enumerate_error = "ALSA lib: cannot enumerate";
    EXPECT_EQ(list_devices(*SimHost::create(broken)).error(), "ALSA lib: cannot enumerate");
    auto none = list_devices(*SimHost::create({}));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->defaultInput || none->defaultOutput);
    EXPECT_TRUE(none->inputs.empty() && none->outputs.empty());
}

// A PipeWire system as PortAudio's ALSA back end lists it: one sink and one source, and four
// names for the system default, which is itself the default device. The page gets each real
// device once and no default name, so its own system default choice is the one preselected.
TEST(Devices, SystemDefaultAliasesListedOnce) {
    SimHostSpec pipewire;
    auto dev = [](const char* name, bool in, bool out) {
        SimDeviceSpec d;
        d.name = name;
        d.input = in;
        d.output = out;
        return d;
    };
    pipewire.devices = {dev("HDA Intel PCH: ALC892 Analog (hw:0,0)", true, true), dev("sysdefault", true, true),
                    dev("lyra_sink", false, true), dev("pipewire", true, true), dev("pulse", true, true),
                    dev("default", true, true)};
    pipewire.default_input = 5;
    pipewire.default_output = 5;
    auto host = SimHost::create(pipewire);
    auto d = list_devices(*host);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->inputs, (std::vector<std::string>{"HDA Intel PCH: ALC892 Analog (hw:0,0)"}));
    EXPECT_EQ(d->outputs, (std::vector<std::string>{"HDA Intel PCH: ALC892 Analog (hw:0,0)", "lyra_sink"}));
    EXPECT_EQ(d->defaultInput, std::nullopt);
    EXPECT_EQ(d->defaultOutput, std::nullopt);
    // A run without a name still gets the system default.
    auto outputs = *host->devices(Direction::output);
    auto chosen = choose_device(outputs, std::nullopt, host->default_device(Direction::output));
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ((*chosen)->name(), "default");

    // Only the exact names of the default: real devices that merely contain such a word stay.
    for (const char* alias : {"default", "sysdefault", "pipewire", "pulse"}) EXPECT_TRUE(names_system_default(alias)) << alias;
    for (const char* real : {"Default", "pipewire-sink", "PulseAudio USB", "sysdefault:CARD=PCH", "", "lyra_sink"})
        EXPECT_FALSE(names_system_default(real)) << real;
}

TEST(Devices, ChooseByExactName) {
    auto host = host_with_names();
    auto inputs = *host->devices(Direction::input);
    auto def = host->default_device(Direction::input);
    struct Case {
        std::optional<std::string> requested;
        const char* error;  // nullptr: found
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"USB Mic", nullptr, "USB Mic"},
        {"usb mic", kAbsent, {}},  // letter case matters
        {"Twin", kDuplicate, {}},  // even though either would work
        {"Mikrofon", kAbsent, {}},  // an unreadable name never matches
        {"", kAbsent, {}},
        {std::nullopt, nullptr, std::nullopt},  // the default, whose name is unreadable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.value_or("<default>"));
        auto r = choose_device(inputs, c.requested, def);
        if (c.error) {
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ((*r)->name(), c.found);
        }
    }
    EXPECT_EQ(choose_device(inputs, std::nullopt, nullptr).error(), "Kein Standard-Audiogerät gefunden.");
}

TEST(Conversions, Table) {
    EXPECT_EQ(float_to_i16(1.0f), 32767);
    EXPECT_EQ(float_to_i16(-1.0f), -32768);
    EXPECT_EQ(float_to_i16(2.0f), 32767);
    EXPECT_EQ(float_to_i16(0.5f), 16384);
    EXPECT_EQ(float_to_i16(-0.99999f), -32767);  // truncated toward zero
    EXPECT_EQ(float_to_u16(1.0f), 65535);
    EXPECT_EQ(float_to_u16(0.0f), 32768);
    EXPECT_EQ(float_to_u16(-1.0f), 0);
    EXPECT_EQ(sample_to_float(std::int16_t(-32768)), -1.0f);
    EXPECT_EQ(sample_to_float(std::uint16_t(49152)), 0.5f);
    EXPECT_EQ(sample_to_float(std::uint16_t(0)), -1.0f);
}

BufferInfo at(double t) { return {instant_from_seconds(t), instant_from_seconds(t), instant_from_seconds(t)}; }

TEST(InputCallback, MeanOfEachFrame) {
    auto ch = std::make_shared<EventChannel>();
    InputCallback stereo16({2, 48000, SampleFormat::i16}, ch);
    std::int16_t s16[] = {16384, -16384, 32767, 32767, 5};  // trailing partial frame dropped
    stereo16(s16, 5, at(1.5));
    InputCallback stereo_u({2, 48000, SampleFormat::u16}, ch);
    std::uint16_t u16[] = {49152, 49152};
    stereo_u(u16, 2, at(2));
    InputCallback quad({4, 48000, SampleFormat::f32}, ch);
    float f[] = {1, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f};
    quad(f, 8, at(3));
    Event e;
    ASSERT_TRUE(ch->queue.try_pop(e));
    auto& a = std::get<InputBuffer>(e);
    EXPECT_EQ(a.samples, (std::vector<float>{0.0f, 32767.0f / 32768.0f}));
    EXPECT_EQ(a.instant, instant_from_seconds(1.5));
    ASSERT_TRUE(ch->queue.try_pop(e));
    EXPECT_EQ(std::get<InputBuffer>(e).samples, std::vector<float>{0.5f});
    ASSERT_TRUE(ch->queue.try_pop(e));
    EXPECT_EQ(std::get<InputBuffer>(e).samples, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_FALSE(ch->overrun.load());
}

TEST(OutputCallback, ChannelsFormatsAndSilence) {
    auto play = std::make_shared<const Channels>(Channels{{1.0f, 0.5f}, {-1.0f, 0.0f}});
    auto ch = std::make_shared<EventChannel>();
    OutputCallback quad(play, {4, 48000, SampleFormat::i16}, std::nullopt, ch);
    std::int16_t out[12];
    quad(out, 12, at(0));
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 12),
              (std::vector<std::int16_t>{32767, -32768, -32768, -32768, 16384, 0, 0, 0, 0, 0, 0, 0}));
    OutputCallback mono(play, {1, 48000, SampleFormat::u16}, std::nullopt, ch);
    std::uint16_t m[3];
    mono(m, 3, at(0));
    EXPECT_EQ(std::vector<std::uint16_t>(m, m + 3), (std::vector<std::uint16_t>{65535, 49152, 32768}));
    OutputCallback loud(std::make_shared<const Channels>(Channels{{3.0f}}), {1, 48000, SampleFormat::f32},
                        std::nullopt, ch);
    float f[1];
    loud(f, 1, at(0));
    EXPECT_EQ(f[0], 3.0f);  // float output is not clamped
    Event e;
    ASSERT_TRUE(ch->queue.try_pop(e));
    EXPECT_EQ(std::get<OutputBuffer>(e).position, 0);
}

TEST(OutputCallback, ScheduledStartPositions) {
    auto play = std::make_shared<const Channels>(Channels{std::vector<float>(200'000, 0.5f)});
    struct Case {
        const char* what;
        double start_in;      // seconds from the first callback to the scheduled start
        double second_late;   // seconds the second buffer is heard after the first one's end
        std::int64_t first;   // position of the first buffer
        std::int64_t second;  // position of the second buffer
    };
    // Buffers of 512 frames, each heard 0.01 s after its callback: 480 frames of lead.
    const Case cases[] = {
        {"lead-in, on time", 2.0, 0.0, -96'000 + 480, -96'000 + 480 + 512},
        {"lead-in, a skipped cycle of 256 frames is caught up", 2.0, 256 / 48000.0, -96'000 + 480, -96'000 + 480 + 768},
        {"already playing, a late buffer is caught up", -3.0, 256 / 48000.0, 144'000 + 480, 144'000 + 480 + 768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ch = std::make_shared<EventChannel>();
        OutputCallback cb(play, {1, 48000, SampleFormat::f32}, instant_from_seconds(100 + c.start_in), ch);
        std::vector<float> out(512);
        cb(out.data(), out.size(),
           BufferInfo{instant_from_seconds(100.01), instant_from_seconds(100), instant_from_seconds(100)});
        Event e;
        ASSERT_TRUE(ch->queue.try_pop(e));
        EXPECT_EQ(std::get<OutputBuffer>(e).position, c.first);
        EXPECT_EQ(out[0], c.first < 0 ? 0.0f : 0.5f);
        const double next = 100 + 512 / 48000.0 + c.second_late;
        cb(out.data(), out.size(),
           BufferInfo{instant_from_seconds(next + 0.01), instant_from_seconds(next), instant_from_seconds(next)});
        ASSERT_TRUE(ch->queue.try_pop(e));
        EXPECT_EQ(std::get<OutputBuffer>(e).position, c.second);
    }
}

TEST(EventQueue, FullQueueSetsOverrunAndDropsTheBuffer) {
    auto ch = std::make_shared<EventChannel>();
    auto play = std::make_shared<const Channels>(Channels{{0.0f}});
    OutputCallback out(play, {2, 48000, SampleFormat::f32}, std::nullopt, ch);
    float buf[2];
    for (int i = 0; i < 512; ++i) out(buf, 2, at(i));
    EXPECT_FALSE(ch->overrun.load());
    out(buf, 2, at(512));
    EXPECT_TRUE(ch->overrun.load());
    Event e;
    int n = 0;
    while (ch->queue.try_pop(e)) ++n;
    EXPECT_EQ(n, 512);
}

// Two producers on their own threads and one consumer: every event arrives exactly once
// and each producer's events keep their order.
TEST(EventQueue, SeveralProducersOneConsumer) {
    BoundedQueue<Event> q(kEventQueueCapacity);
    constexpr int kPer = 50'000;
    auto produce = [&](std::int64_t tag) {
        for (int i = 0; i < kPer; ++i) {
            Event e{OutputBuffer{tag * kPer + i, {}, {}}};
            while (!q.try_push(e)) std::this_thread::yield();
        }
    };
    std::thread a(produce, 0), b(produce, 1);
    std::int64_t next[2] = {0, 0};
    int received = 0;
    Event e;
    while (received < 2 * kPer) {
        if (!q.try_pop(e)) continue;
        auto p = std::get<OutputBuffer>(e).position;
        int tag = static_cast<int>(p / kPer);
        ASSERT_EQ(p % kPer, next[tag]);
        ++next[tag];
        ++received;
    }
    a.join();
    b.join();
    EXPECT_FALSE(q.try_pop(e));
}

}  // namespace
}  // namespace lyrafold
