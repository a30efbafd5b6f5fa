// Window shell benchmark: launch → page loaded (median of 5 launches), memory of the whole
// process tree (main, web and network processes) once the page is idle, and the command
// bridge's round trip (median of 20 batches of 20 sequential calls from the page).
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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/gtk.harness.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;
using namespace lyrafold;

namespace {

// Child: runs the shell with the embedded page and reports on fd 3.
int child(bool roundtrip, const fs::path& dir) {
    FILE* out = fdopen(3, "w");
    static AudioState state;
    static testing::TestDirs dirs(dir / "data", dir / "downloads");
    bool loaded = false;
    ShellOptions options;
    options.on_page_loaded = [&] { loaded = true; };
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
    harness::pump_until([&] { return loaded; }, 30);
    std::fprintf(out, "loaded\n");
    std::fflush(out);
    if (roundtrip) {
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
    harness::pump_until([] { return false; }, 3600);
    return 0;
}

std::set<pid_t> tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(e.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::set<pid_t> out{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent)
            if (out.count(ppid) && !out.count(pid)) grew = out.insert(pid).second;
    }
    return out;
}

// RSS and PSS of a process tree, in KiB, from smaps_rollup.
std::pair<long, long> memory(pid_t root) {
    long rss = 0, pss = 0;
    for (pid_t pid : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line, key, unit;
        long value;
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

Launch launch(const char* self, bool roundtrip, const fs::path& dir) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 3);
        // The child's own messages go to a log, shown when a launch fails.
        int log = open((dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(log, 2);
        execl(self, self, roundtrip ? "--child-roundtrip" : "--child", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    return {pid, fdopen(fds[0], "r")};
}

void stop(Launch& l) {
    kill(l.pid, SIGKILL);
    waitpid(l.pid, nullptr, 0);
    fclose(l.in);
}

std::string read_line(FILE* in) {
    char buf[256] = {};
    if (!std::fgets(buf, sizeof buf, in)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]).rfind("--child", 0) == 0)
        return child(std::string(argv[1]) == "--child-roundtrip", argv[2]);
    if (embedded_ui_files().empty()) {
        std::fprintf(stderr, "built without the UI: run scripts/setup.sh first\n");
        return 1;
    }
    harness::PrivateDisplay display;
    fs::path dir = fs::temp_directory_path() / ("lyrafold-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    std::vector<double> launches;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        Launch l = launch(argv[0], false, dir);
        std::string line = read_line(l.in);
        auto t1 = std::chrono::steady_clock::now();
        if (line != "loaded") {
            std::ifstream log(dir / "child.log");
            std::fprintf(stderr, "launch %d failed:\n%s\n", i, std::string(std::istreambuf_iterator<char>(log), {}).c_str());
            return 1;
        }
        launches.push_back(std::chrono::duration<double>(t1 - t0).count());
        stop(l);
    }

    Launch l = launch(argv[0], true, dir);
    read_line(l.in);
    std::string rtt = read_line(l.in);
    usleep(2'000'000);  // idle after load
    auto [rss, pss] = memory(l.pid);
    stop(l);
    fs::remove_all(dir);

    double rtt_invoke = -1;
    if (rtt.rfind("rtt ", 0) == 0) rtt_invoke = Json::parse(Json::parse(rtt.substr(4)).get<std::string>());
    std::printf("%-40s %10s %10s\n", "measure", "value", "target");
    std::printf("%-40s %8.3f s %8s\n", "launch -> page loaded (median of 5)", median(launches), "<= 0.6 s");
    std::printf("%-40s %6.1f MiB %10s\n", "process tree RSS after load", rss / 1024.0, "");
    std::printf("%-40s %6.1f MiB %10s\n", "process tree PSS after load", pss / 1024.0, "<= 300 MiB");
    std::printf("%-40s %7.3f ms %10s\n", "bridge round trip (median)", rtt_invoke, "<= 1 ms");
    return 0;
}
