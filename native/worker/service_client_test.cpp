// The worker's checks on what it reads from the service and from its command line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "testing/fixtures.h"
#include "worker/supervisor.h"
#include "worker/service_client.h"

namespace lyrafold::worker {
namespace {

// Each refused id differs from the accepted one in one way: it is empty, one hex digit short,
// followed by query text, or split by spaces instead of hyphens.
TEST(ServiceClient, OnlyPlainIdsAndBandPathsReachARequest) {
    EXPECT_TRUE(is_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
    for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e&select=*",
                            "0f8fad5b d9cb 469f a165 70867728950e"}) {
        EXPECT_FALSE(is_uuid(bad)) << bad;
    }
    EXPECT_TRUE(is_plain_object_path("g/s/original.mp3"));
    // Refused paths are empty, absolute, or have an empty segment, a dot or dot-dot segment, a
    // trailing slash, a backslash or a trailing newline.
    for (const char* bad : {"", "/g/s", "g//s", "g/../s", "g/./s", "g/s/", "g\\s", "g/s\n"}) {
        EXPECT_FALSE(is_plain_object_path(bad)) << bad;
    }
}

TEST(ServiceClient, KeyFileHoldsExactlyOneKey) {
    lyrafold::testing::TempDir dir;
    struct Case { const char* content; bool ok; };
    // The same file is rewritten for each case. Surrounding white space is trimmed, an empty or
    // blank file fails, and two lines fail too, so only a single key passes.
    for (const Case& c : {Case{"  abc.def.ghi\n", true}, Case{"", false}, Case{" \n\t", false}, Case{"one\ntwo\n", false}}) {
        std::ofstream(dir / "key") << c.content;
        auto key = read_key_file(dir / "key");
        EXPECT_EQ(bool(key), c.ok) << c.content;
        if (key) {
            EXPECT_EQ(*key, "abc.def.ghi");
        }
    }
    // A file that does not exist is an error, not an empty key.
    EXPECT_FALSE(read_key_file(dir / "absent"));
}

TEST(Supervisor, AJobProcessThatDiesIsReportedWithHowItDied) {
    // Forks a child that restores the default action for the signal and raises it, so waitpid
    // reports the child as killed by that signal; _Exit runs only if raise returns.
    auto status_of = [](int sig) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::signal(sig, SIG_DFL);
            raise(sig);
            std::_Exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    // SIGXCPU, which RLIMIT_CPU sends, reads as too long, SIGKILL as limit-killed, and any other
    // signal as crashed.
    EXPECT_STREQ(abnormal_end_code(status_of(SIGXCPU)), failure::kTooLong);
    EXPECT_STREQ(abnormal_end_code(status_of(SIGKILL)), failure::kLimitKilled);
    EXPECT_STREQ(abnormal_end_code(status_of(SIGSEGV)), failure::kCrashed);
}

TEST(WorkerProgram, RefusesBadArgumentsBeforeTouchingTheService) {
    lyrafold::testing::TempDir dir;
    std::ofstream(dir / "key") << "k\n";
    const std::string worker = std::string(LYRAFOLD_BUILD_DIR) + "/worker/lyrafold-worker";
    const std::string key = (dir / "key").string();
    // Each of these should exit with status 2: no key file, an ftp address, zero jobs, a key file
    // that does not exist, or an unknown option.
    for (const std::string& args : {std::string("--service http://127.0.0.1:1"), "--service ftp://x --key-file " + key,
                                    "--service http://127.0.0.1:1 --key-file " + key + " --jobs 0",
                                    "--service http://127.0.0.1:1 --key-file " + (dir / "none").string(),
                                    "--service http://127.0.0.1:1 --key-file " + key + " --bogus"}) {
        const int status = std::system((worker + " " + args + " 2>/dev/null").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
    }
    // A service that does not answer: --once gives up with status 1 instead of waiting.
    const int status = std::system((worker + " --service http://127.0.0.1:9 --key-file " + key + " --once 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
}  // namespace lyrafold::worker
