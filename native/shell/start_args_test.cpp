/*
 * Tests start argument parsing against tables of accepted and refused inputs. ServiceOrigins
 * checks service_origin alone: lower-casing, a dropped trailing slash, loopback hosts for http,
 * and refusals of paths, queries, fragments, credentials, spaces and other schemes. Arguments
 * checks read_start_args: defaults for no arguments, a flag together with a service, both
 * spellings of --service, and a fragment of each refusal's message.
 */
#include "shell/start_args.h"

#include <gtest/gtest.h>

namespace lyrafold {
namespace {

TEST(StartArgs, ServiceOrigins) {
    struct Case {
        const char* text;
        const char* origin;  // nullptr: refused
    };
    // An accepted case names the exact text expected: scheme and host lowered, a trailing "/"
    // dropped, a written port kept.
    const Case cases[] = {
        {"https://dienst.example", "https://dienst.example"},
        {"https://dienst.example/", "https://dienst.example"},
        {"HTTPS://Dienst.Example:8443", "https://dienst.example:8443"},
        {"http://127.0.0.1:54321", "http://127.0.0.1:54321"},
        {"http://127.200.0.9", "http://127.200.0.9"},
        {"http://localhost:55421/", "http://localhost:55421"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://dienst.example", nullptr},
        {"http://192.168.1.10:54321", nullptr},
        {"http://0.0.0.0:54321", nullptr},
        {"http://localhost.dienst.example", nullptr},
        {"https://dienst.example/rest", nullptr},
        {"https://dienst.example?x=1", nullptr},
        {"https://dienst.example/?", nullptr},
        {"https://dienst.example#a", nullptr},
        {"https://nutzer:pw@dienst.example", nullptr},
        {"https://nutzer@dienst.example", nullptr},
        {"https://dienst example", nullptr},
        {"wss://dienst.example", nullptr},
        {"dienst.example", nullptr},
        {"https://", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto o = service_origin(c.text);
        if (c.origin) {
            ASSERT_TRUE(o);
            EXPECT_EQ(*o, c.origin);
        } else {
            // gtest evaluates the streamed message only on failure, so *o is read only when an
            // origin was wrongly accepted, and the message then shows it.
            EXPECT_FALSE(o) << *o;
        }
    }
}

TEST(StartArgs, Arguments) {
    auto none = read_start_args({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->service);
    EXPECT_FALSE(none->automation);
    EXPECT_FALSE(none->version);
    auto version = read_start_args({"--version"});
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(version->version);
    // A flag before --service leaves both of them read.
    auto automation = read_start_args({"--automation", "--service", "http://127.0.0.1:5"});
    ASSERT_TRUE(automation) << automation.error();
    EXPECT_TRUE(automation->automation);
    EXPECT_EQ(automation->service, "http://127.0.0.1:5");
    // The separate and the "=" spelling give the same origin.
    for (const auto& args : {std::vector<std::string>{"--service", "http://127.0.0.1:5"},
                             std::vector<std::string>{"--service=http://127.0.0.1:5"}}) {
        auto r = read_start_args(args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->service, "http://127.0.0.1:5");
    }
    struct Refused {
        std::vector<std::string> args;
        const char* says;
    };
    // Refusals are matched by a fragment of their German text, so rewording a message means
    // changing the fragment here too.
    const Refused refused[] = {
        {{"--service"}, "braucht eine Adresse"},
        {{"--service", "http://dienst.example"}, "keine erlaubte Dienst-Adresse"},
        {{"--service="}, "keine erlaubte Dienst-Adresse"},
        {{"--service", "https://a.example", "--service", "https://b.example"}, "mehrfach"},
        {{"--servce", "https://a.example"}, "unbekannter Startparameter „--servce“"},
        {{"--automation=1"}, "unbekannter Startparameter „--automation=1“"},
        {{"-v"}, "unbekannter Startparameter „-v“"},
    };
    for (const auto& r : refused) {
        auto out = read_start_args(r.args);
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().find(r.says), std::string::npos) << out.error();
    }
}

}  // namespace
}  // namespace lyrafold
