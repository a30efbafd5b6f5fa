// The program under test automation: WebKitWebDriver starts it with --automation and drives
// its web view through the standard WebDriver protocol.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <thread>

#include <glib.h>

#include "base/json.h"
#include "base/uuid.h"
#include "media/takes.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
// SetUp fails the test, rather than skipping it, when this binary is absent.
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// status stays 0 and body stays null when curl itself fails; a reply that is not JSON is parsed
// without throwing.
struct Answer {
    long status = 0;
    Json body;
};

// One WebDriver request; status 0 when the driver cannot be reached.
Answer request(const std::string& method, const std::string& url, const Json& body = nullptr, long timeout_s = 60) {
    // The unique_ptr releases the easy handle on every return path; the header list is freed by
    // hand at the end.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string received;
    // sent must live until curl_easy_perform returns, because CURLOPT_POSTFIELDS keeps only the
    // pointer.
    const std::string sent = body.is_null() ? "" : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_s);
    // Only POST carries a body; GET and DELETE go out without one even when body is set.
    if (method == "POST") curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
    // The unary plus turns the capture-less lambda into a plain function pointer, which the C
    // varargs option needs. The callback appends each chunk and reports it as fully taken.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    });
    Answer answer;
    // A refused connection or a timeout leaves status 0, which the polling in SetUp treats like
    // any answer other than 200.
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
        answer.body = Json::parse(received, nullptr, false);
    }
    curl_slist_free_all(headers);
    return answer;
}

// A loopback port that was free a moment ago.
int free_port() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
    // is closed at once, so another process could take the port before the driver binds it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// Each test gets its own WebKitWebDriver on a fresh port, with a temporary home named after the
// process. TearDown stops the driver and deletes that home.
struct WebDriverTest : ::testing::Test {
    fs::path home;
    pid_t driver = -1;
    std::string base;

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kDriver)) << kDriver << " is missing: install webkit2gtk-driver";
        home = fs::temp_directory_path() / ("lyrafold-webdriver-" + std::to_string(getpid()));
        fs::create_directories(home);
        const int port = free_port();
        base = "http://127.0.0.1:" + std::to_string(port);
        driver = fork();
        // This runs in the child only. The environment set here is inherited by the driver and,
        // through it, by the program it launches.
        if (driver == 0) {
            // The program the driver starts keeps its data in a private home.
            setenv("HOME", home.c_str(), 1);
            // With the XDG variables unset, the program falls back to folders under the private
            // HOME.
            for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
            const std::string flag = "--port=" + std::to_string(port);
            execl(kDriver, kDriver, flag.c_str(), static_cast<char*>(nullptr));
            // This is reached only when execl fails. _exit keeps the forked copy from running the
            // parent's exit handlers.
            _exit(127);
        }
        ASSERT_GT(driver, 0);
        // SetUp polls /status every 100 ms, with a 2-second request timeout, for up to 15 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (request("GET", base + "/status", nullptr, 2).status != 200) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "WebKitWebDriver did not answer";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void TearDown() override {
        if (driver > 0) {
            // SIGTERM is followed by a blocking wait so the driver is reaped. remove_all takes an
            // error_code so a failed removal cannot throw in TearDown.
            kill(driver, SIGTERM);
            waitpid(driver, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

TEST_F(WebDriverTest, DrivesTheProgramsWebView) {
    const std::string program = std::string(LYRAFOLD_BUILD_DIR) + "/shell/lyrafold";
    // The capabilities name the built program and add --automation, the flag under which it
    // accepts being driven.
    Json capabilities = {{"capabilities",
                          {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    Answer session = request("POST", base + "/session", capabilities);
    ASSERT_EQ(session.status, 200) << session.body.dump();
    // Every later command URL is prefixed with this session id.
    const std::string id = session.body["value"]["sessionId"].get<std::string>();
    const std::string at = base + "/session/" + id;

    // The page may still be loading when the session starts.
    Answer title;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The title is retried every 100 ms for up to 15 s; the EXPECT after the loop prints the last
    // reply if it never matched.
    do {
        title = request("GET", at + "/title");
        if (title.body["value"] == "Lyrafold") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(title.body["value"], "Lyrafold") << title.body.dump();

    Answer page = request("POST", at + "/execute/sync",
                          {{"script", "return [document.documentElement.lang, typeof window.__LYRAFOLD__, location.protocol];"},
                           {"args", Json::array()}});
    ASSERT_EQ(page.status, 200) << page.body.dump();
    EXPECT_EQ(page.body["value"][0], "de");
    EXPECT_EQ(page.body["value"][1], "object");

    // A native command through the bridge, from a script the driver runs in the page.
    Answer info = request("POST", at + "/execute/async",
                          {{"script",
                            "const done = arguments[arguments.length - 1];"
                            "window.__LYRAFOLD__.invoke('runtime_info', {}).then(done, (e) => done(String(e)));"},
                           {"args", Json::array()}});
    // A rejected invoke settles with its error text, so a failure shows up as a string in value
    // and is printed by the checks.
    ASSERT_EQ(info.status, 200) << info.body.dump();
    EXPECT_EQ(info.body["value"]["version"], "0.1.0") << info.body.dump();

    // A take's bytes reach the page's own build as an ArrayBuffer, the file's bytes exactly.
    const std::string user = new_uuid(), take = new_uuid();
    // The take is written where the program looks for audio under the private HOME, since the
    // driver's environment has no XDG data variable.
    const fs::path audio = home / ".local/share/app.lyrafold.desktop/audio";
    fs::create_directories(audio);
    // 2 × 48'000 = 96'000 samples, the same count that is given to the Take.
    std::vector<float> samples(2 * 48'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(std::sin(i * 0.02) * 0.5);
    ASSERT_TRUE(save_take(samples, Take{1, take, user, new_uuid(), "line-1", 96'000, 0, 0}, audio / (take + ".wav"),
                          audio / (take + ".json")));
    std::ifstream in(audio / (take + ".wav"), std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(in)), {});
    // The SHA-256 of the file as written on disk is the reference value. With an explicit length,
    // every byte is hashed, zero bytes included.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, wav.data(), static_cast<gssize>(wav.size()));
    const std::string expected = digest;
    g_free(digest);
    // The page hashes the ArrayBuffer with crypto.subtle and writes each byte as two hex digits,
    // matching glib's lowercase hex.
    Answer bytes = request("POST", at + "/execute/async",
                           {{"script",
                             "const done = arguments[arguments.length - 1];"
                             "window.__LYRAFOLD__.invoke('audio_read_take', { id: arguments[0], userId: arguments[1] })"
                             ".then(async (b) => done([b instanceof ArrayBuffer, Array.from(new Uint8Array("
                             "await crypto.subtle.digest('SHA-256', b)), (x) => x.toString(16).padStart(2, '0')).join('')]),"
                             " (e) => done(String(e)));"},
                            {"args", {take, user}}});
    ASSERT_EQ(bytes.status, 200) << bytes.body.dump();
    EXPECT_EQ(bytes.body["value"], Json::array({true, expected})) << bytes.body.dump();

    // Deleting the session must answer 200; the driver process itself is stopped in TearDown.
    Answer closed = request("DELETE", at);
    EXPECT_EQ(closed.status, 200) << closed.body.dump();
}

}  // namespace
}  // namespace lyrafold
