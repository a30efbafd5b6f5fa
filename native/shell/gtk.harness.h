// Helpers for driving a GtkShell from tests and benchmarks: a private X display when none
// is set, pumping the main loop until a condition holds, and running page scripts.
#pragma once

#include <brotli/encode.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk.shell.h"

namespace lyrafold::harness {

// Starts Xvfb on a free display when DISPLAY is unset; stops it at destruction.
class PrivateDisplay {
public:
    PrivateDisplay() {
        if (std::getenv("DISPLAY")) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the number and the newline separately and ends when the second write
        // finds the pipe closed: read up to the newline before closing.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (c == '\n' && !number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// Runs the main loop until done() holds; blocks in the loop like the program does, with a
// periodic wake-up to check the condition and the deadline.
inline bool pump_until(const std::function<bool()>& done, double seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            met = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return met;
}

struct ScriptResult {
    bool ok = false;
    std::string json;   // the value as JSON, or the exception message
};

// Runs an async function body in the page and waits for its promise.
inline ScriptResult run_script(WebKitWebView* view, const std::string& body, double seconds = 20) {
    struct State {
        bool done = false;
        ScriptResult result;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
            auto* s = static_cast<State*>(p);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (error) {
                s->result = {false, error->message};
                g_error_free(error);
            } else {
                char* json = jsc_value_to_json(value, 0);
                s->result = {true, json ? json : "undefined"};
                g_free(json);
                g_object_unref(value);
            }
            s->done = true;
        },
        &state);
    if (!pump_until([&] { return state.done; }, seconds)) return {false, "timed out"};
    return state.result;
}

// An in-memory file set shaped like the embedded UI files, for test pages.
class TestFiles {
public:
    void add(std::string path, std::string content_type, const std::string& text) {
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()) + 16);
        std::size_t size = packed.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, packed.data());
        packed.resize(size);
        storage_.push_back({std::move(path), std::move(content_type), std::move(packed), text.size()});
    }
    std::span<const EmbeddedFile> files() {
        files_.clear();
        for (const auto& s : storage_) files_.push_back({s.path, s.type, s.data.data(), s.data.size(), s.original});
        return files_;
    }

private:
    struct Stored {
        std::string path, type;
        std::vector<std::uint8_t> data;
        std::size_t original;
    };
    std::vector<Stored> storage_;
    std::vector<EmbeddedFile> files_;
};

}  // namespace lyrafold::harness
