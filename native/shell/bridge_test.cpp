/*
 * Checks on_app_origin against a table of page addresses, each paired with the dev-server switch.
 * Only the app scheme's own host may run commands, bare or with a path, query or fragment. The
 * local dev server may run them only when the switch is on and only on its exact port.
 */
#include <gtest/gtest.h>

#include "shell/bridge.h"

namespace lyrafold {
namespace {

TEST(BridgeTest, OnlyPagesOnTheAppOriginRunCommands) {
    struct Case {
        const char* uri;
        bool dev_server;
        bool allowed;
    };
    const Case cases[] = {
        {"lyrafold://app", false, true},
        {"lyrafold://app/index.html", false, true},
        {"lyrafold://app?x=1", false, true},
        {"lyrafold://app#top", false, true},
        {"lyrafold://app.evil/index.html", false, false},
        {"lyrafold://application/", false, false},
        {"https://example.org/", false, false},
        {"about:blank", false, false},
        {"", false, false},
        {nullptr, false, false},
        {"http://localhost:1420/", false, false},
        {"http://localhost:1420/", true, true},
        {"http://localhost:14200/", true, false},
    };
    for (const auto& c : cases) {
        // A null address is traced as "(none)", so the null case never streams a null pointer into
        // the trace.
        SCOPED_TRACE(c.uri ? c.uri : "(none)");
        EXPECT_EQ(on_app_origin(c.uri, c.dev_server), c.allowed);
    }
}

}  // namespace
}  // namespace lyrafold
