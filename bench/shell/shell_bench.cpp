// Window shell benchmark: launch → page loaded for the program and for the anchor (the
// smallest WebKitGTK window loading a small local page), launched alternately, with the
// program's start-up broken down step by step; memory of the whole process tree (main, web
// and network processes) once the page is idle; and the command bridge's round trip (median
// of 20 batches of 20 sequential calls from the page).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/gtk.harness.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;
using namespace lyrafold;

namespace {

// Child: runs the shell with the embedded page, times the bridge and reports on fd 3.
int child(const fs::path& dir) {
    // Results go out on fd 3, which launch() connected to its pipe; the parent reads exactly two
    // lines in order, "loaded" and then "rtt <json>".
    FILE* out = fdopen(3, "w");
    static AudioState state;
    static testing::TestDirs dirs(dir / "data", dir / "downloads");
    bool loaded = false;
    ShellOptions options;
    // Captures `loaded` by reference; pump_until below polls it, so the flag must outlive the
    // wait.
    options.on_page_loaded = [&] { loaded = true; };
    // A start-up hook that does nothing and reports success.
    options.startup_hook = [](const AppHandle&) { return ok(); };
    auto shell = GtkShell::create(std::move(options), dirs, state);
    if (!shell) {
        std::fprintf(stderr, "the shell did not start: %s\n", shell.error().c_str());
        return 1;
    }
    if (!(*shell)->start()) {
        std::fprintf(stderr, "the window did not open\n");
        return 1;
    }
    // Pumps the event loop until the page reports loaded or the limit of 30 runs out.
    harness::pump_until([&] { return loaded; }, 30);
    std::fprintf(out, "loaded\n");
    std::fflush(out);
    {
        // Twenty warm-up calls go uncounted; then 20 batches of 20 awaited, sequential invoke
        // calls each give a mean per call, and the sorted list's element at index 20 >> 1 = 10 is
        // taken as the median. The number is returned already stringified, which is why main
        // parses the reply twice.
        auto r = harness::run_script((*shell)->web_view(), R"(
            const viaMessage = () => window.__LYRAFOLD__.invoke('runtime_info', {});
            const batches = async (fn) => {
              for (let i = 0; i < 20; i++) await fn();
              const perCall = [];
              for (let b = 0; b < 20; b++) {
                const t = performance.now();
                for (let i = 0; i < 20; i++) await fn();
                perCall.push((performance.now() - t) / 20);
              }
              perCall.sort((a, b) => a - b);
              return perCall[perCall.length >> 1];
            };
            return JSON.stringify(await batches(viaMessage));)",
                                          60);
        std::fprintf(out, "rtt %s\n", r.json.c_str());
        std::fflush(out);
    }
    // Keeps the shell running and idle until the parent measures the process tree and kills this
    // process with SIGKILL in stop().
    harness::pump_until([] { return false; }, 3600);
    return 0;
}

// Collects the root and all its descendants from /proc. The command name in stat sits in
// parentheses and may itself contain spaces or ')', so parsing starts after the last ')'. Entries
// that are not numbers give atoi 0 and are skipped; a process that vanished yields an empty stat
// and is skipped too.
std::set<pid_t> tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(e.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        // close + 2 skips ") " and lands on the state letter, which is followed by the parent pid.
        std::istringstream rest(s.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::set<pid_t> out{root};
    // Repeats until a pass adds nothing. Example: root 100, child 101, grandchild 105 whose parent
    // is 101; the passes add 101 and 105, and the last pass adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent)
            if (out.count(ppid) && !out.count(pid)) grew = out.insert(pid).second;
    }
    return out;
}

// RSS and PSS of a process tree, in KiB, from smaps_rollup.
std::pair<long, long> memory(pid_t root) {
    // PSS splits each shared page among the processes sharing it, so summing it over the tree does
    // not count pages shared between main, web and network processes more than once, unlike RSS.
    long rss = 0, pss = 0;
    for (pid_t pid : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line, key, unit;
        long value;
        // After the header line, each line reads "Key: value kB"; the loop stops at the first line
        // that does not parse that way, or at once if the process has exited.
        std::getline(in, line);  // the mapping line
        while (in >> key >> value >> unit) {
            if (key == "Rss:") rss += value;
            if (key == "Pss:") pss += value;
        }
    }
    return {rss, pss};
}

struct Launch {
    pid_t pid;
    FILE* in;
};

// The child duplicates the pipe's write end onto fd 3 and re-executes this program with --child,
// which main routes to child(). The parent closes its own copy of the write end so the read end
// sees end-of-file once the child is gone.
Launch launch(const char* self, const fs::path& dir) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 3);
        // The child's own messages go to a log, shown when a launch fails.
        int log = open((dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(log, 2);
        execl(self, self, "--child", dir.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed.
        _exit(127);
    }
    close(fds[1]);
    return {pid, fdopen(fds[0], "r")};
}

// Reaps the killed child, then closes the pipe.
void stop(Launch& l) {
    kill(l.pid, SIGKILL);
    waitpid(l.pid, nullptr, 0);
    fclose(l.in);
}

// Returns at most 255 characters without the trailing newline, and "" on end-of-file or error.
std::string read_line(FILE* in) {
    char buf[256] = {};
    if (!std::fgets(buf, sizeof buf, in)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Needs a non-empty vector; for an even count it takes the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Must be on the same clock as the trace's CLOCK_MONOTONIC milliseconds, since traced_launch
// subtracts this value from them.
double monotonic_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One traced launch: each start-up step ("lyrafold-start <step> <monotonic ms>" on the
// process's standard error) in ms since the launcher forked, first occurrence of each.
using Steps = std::map<std::string, double>;

// Polls the log every 10 ms for up to 30 000 ms of sleep, re-reading the whole file each time;
// emplace keeps the first time of each step. Example: a step logged at 1234.5 with t0 at 1000.0 is
// stored as 234.5. The launched program is killed whether or not last_step arrived.
std::optional<Steps> traced_launch(const std::vector<std::string>& argv, const fs::path& dir,
                                   const std::string& last_step) {
    const fs::path log = dir / "launch.log";
    fs::remove(log);
    const double t0 = monotonic_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("LYRAFOLD_TRACE_START", "1", 1);
        // The program's own per-user files stay in the bench folder, kept between launches
        // as between a user's starts.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Steps steps;
    bool done = false;
    for (double waited = 0; !done && waited < 30'000; waited += 10) {
        usleep(10'000);
        std::ifstream in(log);
        std::string tag, step;
        double at;
        steps.clear();
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            if (!(fields >> tag >> step >> at) || tag != "lyrafold-start") continue;
            steps.emplace(step, at - t0);
            done = done || step == last_step;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!done) {
        std::ifstream in(log);
        std::fprintf(stderr, "%s did not report %s:\n%s\n", argv[0].c_str(), last_step.c_str(),
                     std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        return std::nullopt;
    }
    return steps;
}

// A hashed file name is the same within one build; the table shows it without the hash.
std::string shown(std::string step) {
    // Matches a dash, exactly eight name characters and ".js" at the end, so "main-AbCd12_x.js" is
    // shown as "main.js".
    static const std::regex hashed(R"(-[A-Za-z0-9_-]{8}\.js$)");
    return std::regex_replace(step, hashed, ".js");
}

}  // namespace

int main(int argc, char** argv) {
    // The path that launch() starts.
    if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
    if (embedded_ui_files().empty()) {
        std::fprintf(stderr, "built without the UI: run scripts/setup.sh first\n");
        return 1;
    }
    harness::PrivateDisplay display;
    fs::path dir = fs::temp_directory_path() / ("lyrafold-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // Launches alternate between the program and the anchor, so both meet the same load.
    constexpr int kLaunches = 7;
    const fs::path page = dir / "anchor.html";
    std::ofstream(page) << "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Anker</title>"
                           "</head><body><p>Anker</p><script>document.body.dataset.ran = '1';</script></body></html>\n";
    std::map<std::string, std::vector<double>> ours, anchor;
    // Each round runs our program and then the anchor, so both meet the same machine load.
    for (int i = 0; i < kLaunches; ++i) {
        auto a = traced_launch({LYRAFOLD_PROGRAM}, dir, "page-timings-done");
        auto b = traced_launch({SHELL_ANCHOR, page.string()}, dir, "page-timings-done");
        if (!a || !b) return 1;
        for (const auto& [step, at] : *a) ours[shown(step)].push_back(at);
        for (const auto& [step, at] : *b) anchor[shown(step)].push_back(at);
    }
    // Rows are ordered by our median time; steps that only the anchor reports get no row.
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [step, times] : ours) order.emplace_back(median(times), step);
    std::sort(order.begin(), order.end());
    std::printf("launch -> step, ms since fork, median of %d alternating launches\n", kLaunches);
    std::printf("%-52s %10s %10s\n", "step", "Lyrafold", "anchor");
    for (const auto& [at, step] : order) {
        auto in_anchor = anchor.find(step);
        if (in_anchor != anchor.end())
            std::printf("%-52s %10.1f %10.1f\n", step.c_str(), at, median(in_anchor->second));
        else
            std::printf("%-52s %10.1f %10s\n", step.c_str(), at, "");
    }
    const double launch_ours = median(ours["page-load-event"]) / 1e3;
    const double launch_anchor = median(anchor["page-load-event"]) / 1e3;
    std::printf("\n");

    Launch l = launch(argv[0], dir);
    // The first line, "loaded", is discarded; the second carries the round trip.
    read_line(l.in);
    std::string rtt = read_line(l.in);
    // Waits until the page has gone idle before sampling memory.
    usleep(2'000'000);  // idle after load
    auto [rss, pss] = memory(l.pid);
    stop(l);
    // Also removes the logs, so they must be read before this point.
    fs::remove_all(dir);

    double rtt_invoke = -1;
    // rtt_invoke stays -1 unless the line begins with "rtt ". The outer parse yields the
    // stringified number, and the inner parse turns it into the number.
    if (rtt.rfind("rtt ", 0) == 0) rtt_invoke = Json::parse(Json::parse(rtt.substr(4)).get<std::string>());
    std::printf("%-40s %10s %10s\n", "measure", "value", "target");
    std::printf("%-40s %8.3f s %8s\n", "launch -> load event (median)", launch_ours, "<= 0.6 s");
    std::printf("%-40s %8.3f s %8s\n", "anchor: launch -> load event (median)", launch_anchor, "");
    std::printf("%-40s %8.2f x %8s\n", "ratio to the anchor", launch_ours / launch_anchor, "");
    std::printf("%-40s %6.1f MiB %10s\n", "process tree RSS after load", rss / 1024.0, "");
    std::printf("%-40s %6.1f MiB %10s\n", "process tree PSS after load", pss / 1024.0, "<= 300 MiB");
    std::printf("%-40s %7.3f ms %10s\n", "bridge round trip (median)", rtt_invoke, "<= 1 ms");
    return 0;
}
