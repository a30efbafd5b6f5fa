// The real window under X: page loading from embedded files, the security policy, the
// command bridge, and the exit path through the page's close listener.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/uuid.h"
#include "media/cache.h"
#include "media/takes.h"
#include "testing/fixtures.h"
#include "testing/https_server.h"
#include "shell/gtk.harness.h"

namespace lyrafold::harness {
// Windows of process pid with this title (of any process when pid is 0).
bool x11_window_exists(const char* title, long pid);
// Sends the close request a window manager would send to that process's window with this title;
// false when there is no such window.
bool x11_press_close(const char* title, long pid);
// Used below to check that a client can connect to the named display.
bool x11_display_answers(const char* name);
}  // namespace lyrafold::harness

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
using harness::pump_until;
using harness::run_script;

// A test's own per-user folders, removed afterwards.
struct TempDirs {
    testing::TempDir root;
    // root must stay declared before app, because members are initialized in declaration order and
    // app's paths are built from root.
    testing::TestDirs app{root / "data", root / "downloads"};
};

// The security policy gives scripts no 'unsafe-inline', so /app.js from the page's own origin runs
// and the inline script must not run. The policy test checks both flags.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><title>Lyrafold</title><script src="/app.js"></script>
<script>window.inlineRan = true;</script></head><body>Testseite</body></html>)";

constexpr const char* kAppJs = R"(window.externalRan = true;)";

// The GtkShell is built in-process with test options. Each test must call start before it touches
// shell.
struct WindowTest : ::testing::Test {
    TempDirs dirs;
    AudioState state;
    harness::TestFiles files;
    std::unique_ptr<GtkShell> shell;
    // The on_page_loaded callback sets this flag; a test clears it before a reload so it can wait
    // for the next load.
    bool loaded = false;

    // When test_page is true, the shell serves the two files above. service becomes the page's
    // default service. The GTK loop is pumped until the load callback fires, and the test fails
    // otherwise.
    void start(bool test_page = true, std::optional<std::string> service = std::nullopt) {
        ShellOptions options;
        options.default_service = std::move(service);
        if (test_page) {
            files.add("/index.html", "text/html; charset=utf-8", kIndex);
            files.add("/app.js", "text/javascript; charset=utf-8", kAppJs);
            options.files = files.files();
        }
        options.console_to_stdout = true;
        options.on_page_loaded = [this] { loaded = true; };
        // The start-up hook is replaced with one that always succeeds, so these tests never run
        // the cache clean-up.
        options.startup_hook = [](const AppHandle&) { return ok(); };
        auto created = GtkShell::create(std::move(options), dirs.app, state);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        ASSERT_TRUE(shell->start());
        ASSERT_TRUE(pump_until([&] { return loaded; })) << "page did not load";
    }

    std::string eval(const std::string& body) {
        auto r = run_script(shell->web_view(), body);
        EXPECT_TRUE(r.ok) << r.json;
        return r.json;
    }
};

TEST_F(WindowTest, WindowHasItsSettings) {
    start();
    GtkWindow* w = shell->main_window();
    EXPECT_STREQ(gtk_window_get_title(w), "Lyrafold");
    int width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 880);
    GdkRGBA bg;
    webkit_web_view_get_background_color(shell->web_view(), &bg);
    // Colour channels are compared in 0–255 units with a tolerance of half a step.
    EXPECT_NEAR(bg.red * 255, 0xF6, 0.5);
    EXPECT_NEAR(bg.green * 255, 0xF4, 0.5);
    EXPECT_NEAR(bg.blue * 255, 0xFC, 0.5);
    EXPECT_DOUBLE_EQ(bg.alpha, 1.0);
    // The window cannot be made smaller than its minimum.
    gtk_window_resize(w, 300, 200);
    // pump_until with a predicate that is never true just runs the event loop for the given
    // seconds. Here the loop runs 0.3 s so the resize can take effect.
    pump_until([] { return false; }, 0.3);
    gtk_window_get_size(w, &width, &height);
    EXPECT_GE(width, 840);
    EXPECT_GE(height, 640);
}

TEST_F(WindowTest, PolicyBlocksInlineScriptsAndTheFlagIsSet) {
    start();
    // Only the external script ran. The bridge object is flagged as desktop and frozen. The page
    // lives on the custom origin.
    EXPECT_EQ(eval("return window.externalRan === true;"), "true");
    EXPECT_EQ(eval("return window.inlineRan === undefined;"), "true");
    EXPECT_EQ(eval("return window.__LYRAFOLD__.desktop === true && Object.isFrozen(window.__LYRAFOLD__);"), "true");
    EXPECT_EQ(eval("return location.origin;"), "\"lyrafold://app\"");
}

TEST_F(WindowTest, NoDefaultServiceWithoutTheStartArgument) {
    start();
    // The key must be absent, not merely empty, when no service was given.
    EXPECT_EQ(eval("return 'defaultService' in window.__LYRAFOLD__;"), "false");
}

TEST_F(WindowTest, DefaultServiceReachesThePageAndALocalOneIsReachable) {
    // A local service speaks plain http; the page may reach exactly that origin.
    testing::HttpsServer service{[](const std::string&) { return testing::plain(200, 2); }};
    // This server's origin is neither https nor one of the fixed localhost ports in the policy, so
    // it is reachable only if the shell admits the given service.
    start(true, service.origin());
    EXPECT_EQ(eval("return window.__LYRAFOLD__.defaultService;"), Json(service.origin()).dump());
    // With no-cors the fetch resolves with an opaque reply whatever the server says, so only a
    // block makes it throw.
    const std::string fetch = R"(try { await fetch(window.__LYRAFOLD__.defaultService + '/app-config.json',
                                                   { mode: 'no-cors' }); return 'reached'; }
                                 catch (e) { return 'blocked'; })";
    EXPECT_EQ(eval(fetch), "\"reached\"");
    EXPECT_EQ(service.requests(), 1);
    // Another local port stays outside the policy.
    testing::HttpsServer other{[](const std::string&) { return testing::plain(200, 2); }};
    EXPECT_EQ(eval("try { await fetch('" + other.origin() + "/x', { mode: 'no-cors' }); return 'reached'; }"
                   " catch (e) { return 'blocked'; }"),
              "\"blocked\"");
    // Zero requests shows the second fetch was stopped in the page, before it reached the network.
    EXPECT_EQ(other.requests(), 0);
}

TEST_F(WindowTest, BridgeAnswersThePage) {
    start();
    // Key order is read in the page: the script result's own transport does not keep it.
    Json info = Json::parse(eval(R"(const v = await window.__LYRAFOLD__.invoke('runtime_info');
                                    return { v, keys: Object.keys(v) };)"));
    // The order of the keys in runtime_info's reply is part of the checked contract.
    EXPECT_EQ(info["keys"], Json::parse(R"(["platform","architecture","version","audioEngine"])"));
    EXPECT_EQ(info["v"]["version"], "0.1.0");

    // Failures reject with the plain text, not an error object.
    Json unknown = Json::parse(eval(R"(try { await window.__LYRAFOLD__.invoke('Runtime_Info'); return null; }
                                       catch (e) { return { type: typeof e, e }; })"));
    EXPECT_EQ(unknown["type"], "string");
    // Command names match case-sensitively: Runtime_Info does not find runtime_info.
    EXPECT_EQ(unknown["e"], "Command Runtime_Info not found");

    // audio_stop sets the shared stop flag in state and replies null.
    EXPECT_FALSE(state.stop_flag->load());
    EXPECT_EQ(eval("return await window.__LYRAFOLD__.invoke('audio_stop', null);"), "null");
    EXPECT_TRUE(state.stop_flag->load());

    // Many calls at once: each gets its one reply.
    EXPECT_EQ(eval(R"(const replies = await Promise.all(
                          Array.from({ length: 50 }, () => window.__LYRAFOLD__.invoke('runtime_info')));
                      return replies.filter(r => r.version === '0.1.0').length;)"),
              "50");

    // audio_prepare runs on a worker and replies from there: an address of another server is
    // refused before any request, a missing key by the bridge's own text.
    Json prepared = Json::parse(eval(R"(
        const settle = (p) => p.then(v => ({ ok: v }), e => ({ e }));
        return await Promise.all([
          settle(window.__LYRAFOLD__.invoke('audio_prepare',
            { url: 'https://elsewhere.example/storage/v1/object/sign/x', origin: 'https://service.example' })),
          settle(window.__LYRAFOLD__.invoke('audio_prepare', { url: 'https://service.example/x' })),
        ]);)"));
    // The first call is refused by the command itself. The second call fails during argument
    // parsing, before the command runs.
    EXPECT_EQ(prepared[0]["e"], "Nur private HTTPS-Audioadressen dieses Servers sind erlaubt.");
    EXPECT_EQ(prepared[1]["e"],
              "invalid args `origin` for command `audio_prepare`: command audio_prepare missing required key origin");

    // The page has no second way in: the former command scheme runs nothing.
    state.stop_flag->store(false);
    // The flag was cleared just above, so a request that reached audio_stop would make it read
    // true afterwards.
    EXPECT_EQ(eval(R"(try { await fetch('ipc://localhost/audio_stop', { method: 'POST', body: '{}' });
                            return 'answered'; } catch (e) { return 'refused'; })"),
              "\"refused\"");
    EXPECT_FALSE(state.stop_flag->load());
}

TEST_F(WindowTest, TakeBytesArriveAsAByteBufferOnceWithTheCommandsErrors) {
    start();
    const std::string user = new_uuid(), id = new_uuid(), unreadable = new_uuid();
    const fs::path audio = *root(dirs.app);
    // Three seconds, so the bytes cross in more than one piece.
    std::vector<float> samples(3 * 48'000);
    // 3 × 48'000 = 144'000 samples, the count also given to each Take.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(std::sin(i * 0.01) * 0.5);
    ASSERT_TRUE(save_take(samples, Take{1, id, user, new_uuid(), "line-1", 144'000, 0, 0}, audio / (id + ".wav"),
                          audio / (id + ".json")));
    // The second take keeps its metadata, but its wav is deleted next, so reading it must fail.
    ASSERT_TRUE(save_take(samples, Take{2, unreadable, user, new_uuid(), "line-1", 144'000, 0, 0},
                          audio / (unreadable + ".wav"), audio / (unreadable + ".json")));
    fs::remove(audio / (unreadable + ".wav"));
    const auto wav = testing::read_bytes(audio / (id + ".wav"));
    // g_compute_checksum_for_data hashes the raw bytes; its lowercase hex matches what hex() in
    // the page produces.
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, wav.data(), wav.size());
    const std::string expected = digest;
    g_free(digest);

    const std::string hex = R"(const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)),
                                                         (x) => x.toString(16).padStart(2, '0')).join('');)";
    // The ids are spliced into the script text. size must equal the file length exactly, so no
    // piece is lost or repeated in transfer.
    Json read = Json::parse(eval(hex + "const b = await window.__LYRAFOLD__.invoke('audio_read_take', { id: '" + id +
                                 "', userId: '" + user + "' });"
                                 " return { buffer: b instanceof ArrayBuffer, size: b.byteLength, digest: await hex(b) };"));
    EXPECT_EQ(read["buffer"], true);
    EXPECT_EQ(read["size"], wav.size());
    EXPECT_EQ(read["digest"], expected);

    // Failures stay the command's plain texts.
    const std::string failing = R"(
        const fail = (args) => window.__LYRAFOLD__.invoke('audio_read_take', args).then(() => 'read', (e) => [typeof e, e]);
        return [await fail({ id: args.id, userId: args.other }), await fail({ id: 'x', userId: args.user }),
                await fail({ id: args.unreadable, userId: args.user }), await fail({ id: args.id })];)";
    // The four failing cases are another account's id, an invalid id, a take whose wav is gone,
    // and a call without userId. Each must reject with a plain string.
    Json args = {{"id", id}, {"user", user}, {"other", new_uuid()}, {"unreadable", unreadable}};
    EXPECT_EQ(Json::parse(eval("const args = " + args.dump() + ";" + failing)),
              Json::parse(R"([["string", "Dieser Take gehört einem anderen Konto."], ["string", "Ungültige Audio-ID."],
                              ["string", "Take kann nicht gelesen werden."],
                              ["string", "invalid args `userId` for command `audio_read_take`: command audio_read_take missing required key userId"]])"));

    // The bytes' address serves once; one not fetched before the page reloads serves never.
    const std::string raw_call = "const call = async () => JSON.parse(await window.webkit.messageHandlers.lyrafoldCall.postMessage("
                                 "JSON.stringify({ cmd: 'audio_read_take', args: { id: '" + id + "', userId: '" + user + "' } })));"
                                 "const size = (address) => fetch(address).then((r) => r.arrayBuffer()).then((b) => b.byteLength, () => 'refused');";
    // This bypasses invoke and posts to the message handler directly to see the raw reply, which
    // carries a bytesAt address instead of the bytes. A second address is kept unfetched in
    // window.leftOver.
    Json twice = Json::parse(eval(raw_call + R"(
        const reply = await call();
        window.leftOver = (await call()).bytesAt;
        return { origin: new URL(reply.bytesAt).origin, first: await size(reply.bytesAt), second: await size(reply.bytesAt) };)"));
    EXPECT_EQ(twice["origin"], "lyrafold://app");
    EXPECT_EQ(twice["first"], wav.size());
    // The same address answers the first fetch with the whole file and refuses the second.
    EXPECT_EQ(twice["second"], "refused");
    const std::string left_over = Json::parse(eval("return window.leftOver;")).get<std::string>();
    // loaded is cleared so that pump_until waits for the reload's own load event.
    loaded = false;
    webkit_web_view_reload(shell->web_view());
    ASSERT_TRUE(pump_until([&] { return loaded; }));
    // The address that was never fetched must not be served after the reload.
    EXPECT_EQ(eval("return await fetch('" + left_over + "').then((r) => r.arrayBuffer()).then((b) => b.byteLength, () => 'refused');"),
              "\"refused\"");
}

TEST_F(WindowTest, ManyPreparationsAtOnceAreEachAnswered) {
    start();
    // Far more calls than worker threads: the rest wait in the queue, and each gets its reply.
    Json replies = Json::parse(eval(R"(
        const calls = Array.from({ length: 200 }, (_, i) => window.__LYRAFOLD__.invoke('audio_prepare',
            { url: 'https://elsewhere.example/storage/v1/object/sign/' + i, origin: 'https://service.example' })
          .then(v => ({ ok: v }), e => ({ e })));
        return await Promise.all(calls);)"));
    // Promise.all keeps call order and settles only when every call has answered, so there is one
    // entry per call.
    ASSERT_EQ(replies.size(), 200u);
    for (const auto& r : replies) EXPECT_EQ(r["e"], "Nur private HTTPS-Audioadressen dieses Servers sind erlaubt.");
}

TEST_F(WindowTest, CloseRequestGoesToThePageListener) {
    start();
    // The listener only counts requests and never closes the window, so the window must stay.
    eval(R"(window.closeRequests = 0;
            window.stopListening = window.__LYRAFOLD__.onCloseRequested(() => { window.closeRequests++; });
            return true;)");
    // The page's registration reaches the shell asynchronously, so the shell's view of it is
    // polled first.
    ASSERT_TRUE(pump_until([&] { return shell->page_listens_for_close(); }));
    // Because the page listens, request_exit passes the close request to the page's listener
    // instead of closing the window.
    shell->request_exit();
    auto close_requests = [&] {
        auto r = run_script(shell->web_view(), "return window.closeRequests;");
        // A failed script comes back in parentheses, so it never equals "1" and shows up in the
        // failure message.
        return r.ok ? r.json : "(" + r.json + ")";
    };
    ASSERT_TRUE(pump_until([&] { return close_requests() == "1"; }, 5)) << close_requests();
    // The page kept the window: the application keeps running.
    EXPECT_NE(shell->main_window(), nullptr);
    EXPECT_FALSE(shell->loop_ended());

    // The page decides to close: the window goes and the application ends.
    // The window may be gone before this script's result comes back, so the result is not read.
    run_script(shell->web_view(), "window.__LYRAFOLD__.destroyWindow(); return true;");
    // destroyWindow takes the window down and ends the loop, even though a listener is still
    // registered.
    ASSERT_TRUE(pump_until([&] { return shell->main_window() == nullptr; }));
    EXPECT_TRUE(shell->loop_ended());
}

TEST_F(WindowTest, WithoutListenerTheWindowClosesAtOnce) {
    start();
    // onCloseRequested returns a function that removes the listener; calling it at once leaves no
    // listener.
    eval("window.__LYRAFOLD__.onCloseRequested(() => {})(); return true;");
    // Gives the removal 0.2 s to reach the shell before its state is checked.
    pump_until([] { return false; }, 0.2);
    EXPECT_FALSE(shell->page_listens_for_close());
    shell->request_exit();
    ASSERT_TRUE(pump_until([&] { return shell->main_window() == nullptr; }));
    EXPECT_TRUE(shell->loop_ended());
}

TEST_F(WindowTest, EmbeddedPageLoadsAndIsPictured) {
    // Builds without embedded UI files skip the tests that need the real page.
    if (embedded_ui_files().empty()) GTEST_SKIP() << "built without the UI";
    start(false);
    EXPECT_EQ(eval("return document.title;"), "\"Lyrafold\"");
    EXPECT_EQ(eval("return document.documentElement.lang;"), "\"de\"");
    // Let the page paint, then keep a picture of the window as a test artifact.
    pump_until([] { return false; }, 1.5);
    bool done = false;
    // The snapshot is taken asynchronously. The callback writes window.png to the build's
    // artifacts folder when a surface came back, and sets done either way so the pump ends.
    webkit_web_view_get_snapshot(
        shell->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
            if (surface) {
                fs::path dir = fs::path(LYRAFOLD_BUILD_DIR) / "artifacts";
                fs::create_directories(dir);
                cairo_surface_write_to_png(surface, (dir / "window.png").c_str());
                cairo_surface_destroy(surface);
            }
            *static_cast<bool*>(p) = true;
        },
        &done);
    ASSERT_TRUE(pump_until([&] { return done; }));
}

TEST_F(WindowTest, EmbeddedPageClosesWhenNothingIsUnfinished) {
    if (embedded_ui_files().empty()) GTEST_SKIP() << "built without the UI";
    start(false);
    ASSERT_TRUE(pump_until([&] { return shell->page_listens_for_close(); })) << "the page has no close guard";
    shell->request_exit();
    // The real page registers a close guard, and with nothing unfinished it must let the window
    // close within 10 s.
    ASSERT_TRUE(pump_until([&] { return shell->main_window() == nullptr; }, 10));
    EXPECT_TRUE(shell->loop_ended());
}

// The program itself, as a separate process.
fs::path program() {
    return fs::path(LYRAFOLD_BUILD_DIR) / "shell" / "lyrafold";
}

// Polls every 20 ms with WNOHANG. It returns the exit status, or 128 plus the signal number when a
// signal ended the process; e.g. SIGSEGV (11) gives 139. After the deadline it kills the process
// with SIGKILL, reaps it, and returns -1.
int wait_exit(pid_t pid, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Each entry of env_changes in the form "NAME=value" sets a variable, and a bare "NAME" unsets it.
// args is taken by value so that data() gives the non-const char* that execv expects.
pid_t spawn(const fs::path& exe, const std::vector<std::string>& env_changes, const fs::path& stderr_file,
            std::vector<std::string> args = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env_changes) {
            auto eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // The log is opened in the child after fork, so the test process's own standard error is
        // untouched. Each spawn truncates the log.
        int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Returns an empty string when the file cannot be opened.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ProgramTest, CloseButtonEndsTheProgramWithStatusZero) {
    TempDirs dirs;
    fs::path log = fs::temp_directory_path() / ("lyrafold-stderr-" + std::to_string(getpid()));
    // Only XDG_DATA_HOME is redirected, so the program's data folder lands in the test's temporary
    // folder.
    pid_t pid = spawn(program(), {"XDG_DATA_HOME=" + dirs.root.path().string()}, log);
    auto window_shown = [pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return harness::x11_window_exists("Lyrafold", pid);
    };
    // Each poll sleeps 50 ms before looking for the window, for up to 20 s.
    ASSERT_TRUE(pump_until(window_shown, 20)) << read_file(log);
    // Give the page time to load and register its close guard, then press close.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(harness::x11_press_close("Lyrafold", pid));
    int status = wait_exit(pid, 20);
    EXPECT_EQ(status, 0) << read_file(log);
    // No line may carry the trace tag, because LYRAFOLD_TRACE_START was not set.
    EXPECT_EQ(read_file(log).find("lyrafold-start"), std::string::npos) << "traced without being asked";
    fs::remove(log);
}

// LYRAFOLD_TRACE_START=1: every start-up step once, in the order it happens, all on the
// monotonic clock (the page's own timings included), up to the page's load event.
TEST(ProgramTest, StartTraceNamesEveryStepOnOneClock) {
    TempDirs dirs;
    fs::path log = fs::temp_directory_path() / ("lyrafold-stderr-trace-" + std::to_string(getpid()));
    pid_t pid = spawn(program(), {"XDG_DATA_HOME=" + dirs.root.path().string(), "LYRAFOLD_TRACE_START=1"}, log);
    std::map<std::string, double> at;
    // Each poll re-reads the whole log and rebuilds at. Lines with another tag, or that do not
    // parse as tag, step and number, are skipped; emplace keeps the first time of a repeated step.
    auto traced_to_the_end = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::istringstream lines(read_file(log));
        at.clear();
        std::string tag, step;
        double ms;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            if (fields >> tag >> step >> ms && tag == "lyrafold-start") at.emplace(step, ms);
        }
        return at.count("page-timings-done") > 0;
    };
    const bool ended = pump_until(traced_to_the_end, 30);
    // The program is killed once the trace is complete, because only the trace is checked here.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(ended) << read_file(log);
    // The three chains are the native start, the page load as the shell sees it, and the page's
    // own timings. Times are compared across chains, which works only because every line uses
    // CLOCK_MONOTONIC; equal times still pass.
    const std::vector<std::vector<std::string>> in_order = {
        {"main", "gtk-ready", "load-requested", "window-shown", "startup-hook-done"},
        {"load-requested", "load-started", "request:/index.html", "served:/index.html", "load-committed",
         "load-finished", "page-timings-done"},
        {"main", "page-navigation-start", "page-dom-interactive", "page-dom-content-loaded", "page-load-event",
         "page-timings-done"},
    };
    for (const auto& steps : in_order)
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ASSERT_TRUE(at.count(steps[i])) << steps[i] << " missing:\n" << read_file(log);
            if (i > 0) EXPECT_LE(at[steps[i - 1]], at[steps[i]]) << steps[i - 1] << " after " << steps[i];
        }
    // The files the start page names were decompressed ahead, while the web process started.
    auto warmed = at.lower_bound("warmed:/assets/main-");
    EXPECT_TRUE(warmed != at.end() && warmed->first.starts_with("warmed:/assets/main-")) << read_file(log);
    fs::remove(log);
}

TEST(ProgramTest, FailedCacheCleanUpEndsStartUp) {
    TempDirs dirs;
    // The per-user data folder is a file, so the audio folder inside it cannot be made.
    fs::path data_home = dirs.root / "xdg";
    fs::create_directories(data_home);
    // The app's data folder under data_home is a file, so the start-up hook's cache clean-up fails
    // and the program must exit with status 101.
    std::ofstream(data_home / kAppIdentifier) << "not a folder";
    fs::path log = fs::temp_directory_path() / ("lyrafold-stderr-hook-" + std::to_string(getpid()));
    pid_t pid = spawn(program(), {"XDG_DATA_HOME=" + data_home.string()}, log);
    EXPECT_EQ(wait_exit(pid, 30), 101);
    std::string err = read_file(log);
    EXPECT_NE(err.find("Lyrafold"), std::string::npos) << err;
    EXPECT_FALSE(harness::x11_window_exists("Lyrafold", pid));
    fs::remove(log);
}

TEST(ProgramTest, NoDisplayMeansItCannotStart) {
    fs::path log = fs::temp_directory_path() / ("lyrafold-stderr-nodisplay-" + std::to_string(getpid()));
    // DISPLAY and WAYLAND_DISPLAY are removed and GDK_BACKEND is forced to x11, so GTK cannot open
    // any display.
    pid_t pid = spawn(program(), {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND=x11"}, log);
    EXPECT_EQ(wait_exit(pid, 20), 1);
    // rfind from position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(read_file(log).rfind("Lyrafold konnte nicht starten: ", 0), 0u) << read_file(log);
    fs::remove(log);
}

TEST(ProgramTest, RefusedStartArgumentsEndWithStatusTwo) {
    fs::path log = fs::temp_directory_path() / ("lyrafold-stderr-args-" + std::to_string(getpid()));
    // The refused cases are plain http, https with a path, a flag without its value, and an
    // unknown flag.
    const std::vector<std::string> refused[] = {
        {"--service", "http://dienst.example"},
        {"--service", "https://dienst.example/pfad"},
        {"--service"},
        {"--unbekannt"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        pid_t pid = spawn(program(), {}, log, args);
        EXPECT_EQ(wait_exit(pid, 20), 2);
        const std::string err = read_file(log);
        EXPECT_EQ(err.rfind("Lyrafold: ", 0), 0u) << err;
        EXPECT_FALSE(harness::x11_window_exists("Lyrafold", pid));
    }
    fs::remove(log);
}

// Tools without a display (the shell benchmark) start their own Xvfb: every start must give
// a display a client can open.
TEST(PrivateDisplayTest, EveryStartGivesADisplayThatAnswers) {
    // The outer DISPLAY is saved here and restored at the end, because each round unsets it so
    // that PrivateDisplay sets a fresh one.
    const std::string outer = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    for (int i = 0; i < 12; ++i) {
        unsetenv("DISPLAY");
        {
            // The display lives only until the closing brace, so each round starts a new server.
            harness::PrivateDisplay display;
            const char* name = std::getenv("DISPLAY");
            ASSERT_NE(name, nullptr) << "start " << i;
            // A first client comes and goes (the server may reset then); the next one still connects.
            EXPECT_TRUE(harness::x11_display_answers(name)) << "start " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(harness::x11_display_answers(name)) << "start " << i;
        }
    }
    if (!outer.empty()) setenv("DISPLAY", outer.c_str(), 1);
}

}  // namespace
}  // namespace lyrafold

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests returns before any display is started; otherwise one private display serves
    // every test in the run.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    lyrafold::harness::PrivateDisplay display;
    return RUN_ALL_TESTS();
}
