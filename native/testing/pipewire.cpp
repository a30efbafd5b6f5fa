/*
 * Starts and stops a private audio stack for tests and measures recorded takes. start() builds a
 * per-process folder with its own HOME and runtime directory and writes an ALSA config naming the
 * sink and monitor. It then brings up dbus, pipewire, wireplumber and pipewire-pulse in that
 * order, each stage waiting for a socket or a successful pactl call. stop() ends them and deletes
 * the folder. smoothed_noise makes a test signal, and match_take finds the lag at which a take
 * best correlates with it.
 */
#include "testing/pipewire.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>

// Children get this environment, so they inherit the variables start() sets with setenv.
extern char** environ;

namespace lyrafold::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a program with stdout and stderr into `log`; returns its pid or -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    // The const_cast only satisfies posix_spawnp's char* argument; the strings are borrowed from
    // args for the length of the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in order: stdout opens the log for appending, then stderr
    // becomes a copy of it, so both streams of every process sharing the log land in one file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // stdin comes from /dev/null, so no child reads from the test's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int run_to_end(const std::vector<std::string>& args, const fs::path& log) {
    pid_t pid = spawn(args, log);
    // A failed spawn returns -1, the same value as a child ended by a signal.
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename F>
bool wait_for(F ready, std::chrono::milliseconds limit) {
    // Polls ready every 20 ms and gives up only after the limit has passed, so ready is always
    // checked at least once.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    // Returns an empty string for a file that cannot be opened.
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The failure text is the step name followed by the log's full contents.
Error failed(const std::string& step, const fs::path& log) { return fail(step + "\n" + read_text(log)); }

}  // namespace

Result<Unit> PipeWireServer::start() {
    // The folder is named after this process id, so parallel test processes get separate servers,
    // and a leftover folder with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("lyra-pipewire-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::path home = dir_ / "home", runtime = dir_ / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    // permissions replaces the mode by default, so these folders end up as owner-only 0700.
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(dir_, fs::perms::owner_all);
    log_ = dir_ / "server.log";
    const fs::path pactl_log = dir_ / "pactl.log";
    // setenv changes this process's own environment, which is how later clients and spawned
    // children find this server.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string bus = "unix:path=" + (runtime / "bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // The two ALSA devices refer to the null sink's playback node and its monitor's capture node
    // by name, so they are usable only once lyra_sink exists.
    std::ofstream(home / ".asoundrc") << "pcm." << kSinkDevice << " {\n  type pipewire\n  playback_node \"lyra_sink\"\n"
                                      << "  hint { show on description \"Lyrafold test sink\" }\n}\n"
                                      << "pcm." << kMonitorDevice << " {\n  type pipewire\n"
                                      << "  capture_node \"lyra_sink.monitor\"\n"
                                      << "  hint { show on description \"Lyrafold test sink monitor\" }\n}\n";

    fs::path dbus_pid = dir_ / "dbus.pid";
    // With --fork the daemon detaches and the launcher exits; --print-pid writes the daemon's pid
    // to stdout, which is the file read back below.
    if (run_to_end({"dbus-daemon", "--session", "--fork", "--address=" + bus, "--print-pid"}, dbus_pid) != 0)
        return failed("dbus-daemon did not start", dbus_pid);
    // stoi throws if the file does not start with a number.
    dbus_ = std::stoi(read_text(dbus_pid));
    pipewire_ = spawn({"pipewire"}, log_);
    if (pipewire_ <= 0) return fail("pipewire could not be started");
    // Only after pipewire-0 appears in the runtime folder are wireplumber and pipewire-pulse
    // started.
    if (!wait_for([&] { return fs::exists(runtime / "pipewire-0"); }, 10s))
        return failed("pipewire opened no socket in 10 s", log_);
    wireplumber_ = spawn({"wireplumber"}, log_);
    pulse_ = spawn({"pipewire-pulse"}, log_);
    if (wireplumber_ <= 0 || pulse_ <= 0) return fail("wireplumber or pipewire-pulse could not be started");
    // A successful pactl info means pipewire-pulse answers; each try appends to pactl.log.
    if (!wait_for([&] { return run_to_end({"pactl", "info"}, pactl_log) == 0; }, 20s))
        return failed("pactl info got no answer in 20 s", log_);
    // The session manager suspends a node after 5 idle seconds; the reconfiguration makes
    // the other streams' timestamps jump, so the test sink is never suspended.
    if (run_to_end({"pactl", "load-module", "module-null-sink", "sink_name=lyra_sink", "rate=48000", "channels=2",
                    "sink_properties=session.suspend-timeout-seconds=0"},
                   pactl_log) != 0)
        return failed("the null sink could not be loaded", pactl_log);
    // The new sink is announced asynchronously.
    auto pactl = [&](std::vector<std::string> args) {
        // Retries the pactl command for up to 10 s, because the newly loaded sink may not be known
        // yet.
        args.insert(args.begin(), "pactl");
        return wait_for([&] { return run_to_end(args, pactl_log) == 0; }, 10s);
    };
    if (!pactl({"set-default-sink", "lyra_sink"})) return failed("the null sink did not become the default", pactl_log);
    if (!pactl({"set-default-source", "lyra_sink.monitor"}))
        return failed("the sink's monitor did not become the default source", pactl_log);
    return ok();
}

void PipeWireServer::stop() {
    // Clients are stopped before pipewire, each waited for; ids reset to -1, so a second stop(),
    // such as the destructor's after an explicit one, skips them.
    for (pid_t* pid : {&pulse_, &wireplumber_, &pipewire_}) {
        if (*pid <= 0) continue;
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
    // dbus-daemon forked away from its launcher and is not this process's child, so it gets
    // SIGTERM but no waitpid.
    if (dbus_ > 0) kill(dbus_, SIGTERM);
    dbus_ = -1;
    // dir_ is empty before start() and after a first stop(), and then nothing is removed.
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
}

std::vector<float> smoothed_noise(std::size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    // Eight extra white samples let every output sample average a full window of eight.
    std::vector<float> white(samples + 8), noise(samples);
    // Each sample is drawn uniformly from [-0.6, 0.6), and the 8-sample mean keeps the result
    // inside that range.
    for (auto& v : white) v = std::uniform_real_distribution<float>(-0.6f, 0.6f)(rng);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = std::accumulate(white.begin() + long(i), white.begin() + long(i) + 8, 0.0f) / 8;
    return noise;
}

TakeMatch match_take(std::span<const float> take, std::span<const float> song, std::int64_t song_start, int max_lag) {
    auto correlation = [&](int lag) {
        double xy = 0, xx = 0, yy = 0;
        // Skips the first and last 100 samples of the take; a take of 200 samples or fewer gives
        // no terms and correlation 0.
        for (std::size_t j = 100; j + 100 < take.size(); ++j) {
            const std::int64_t at = song_start + lag + static_cast<std::int64_t>(j);
            // Take samples whose song position falls outside the song are left out rather than
            // counted as zero.
            if (at < 0 || at >= static_cast<std::int64_t>(song.size())) continue;
            double x = take[j], y = song[static_cast<std::size_t>(at)];
            xy += x * y, xx += x * x, yy += y * y;
        }
        // Normalised without removing the mean: 1 for a take equal to its song slice, 0 when
        // either side is all zeros.
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    };
    // best starts at -2, below any correlation, so the first lag always replaces it; with max_lag
    // 48, 97 lags are tried, and on a tie the more negative lag is kept.
    TakeMatch best;
    for (int lag = -max_lag; lag <= max_lag; ++lag)
        if (double r = correlation(lag); r > best.correlation) best = {lag, r};
    return best;
}

}  // namespace lyrafold::testing
