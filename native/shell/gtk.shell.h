// The window shell on GTK 3 + WebKitGTK: one main window with the page, the command
// bridge, and the exit path that turns exit requests into close requests for the page.
// gtk.shell.cpp: life and close protocol; gtk.window.cpp: the window; gtk.schemes.cpp: the
// page's scheme and the bytes replies it serves; gtk.dispatch.cpp: command calls.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>

#include "base/app_handle.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "base/result.h"
#include "shell/ui_files.h"
#include "shell/worker_pool.h"

namespace lyrafold {

struct ShellOptions {
    std::span<const EmbeddedFile> files = embedded_ui_files();
    bool dev_server = false;          // load the page from the Vite dev server
    bool console_to_stdout = false;   // page console messages and policy violations, for tests
    bool automation = false;          // WebKitWebDriver may drive the web view (--automation)
    std::optional<std::string> default_service;  // handed to the page; a checked origin
    std::function<void()> on_page_loaded;
    std::function<Result<Unit>(const AppHandle&)> startup_hook;  // defaults to the program's hook
};

class GtkShell {
public:
    // Initialises GTK; fails with GTK's description when no display can be opened.
    static Result<std::unique_ptr<GtkShell>> create(ShellOptions options, const AppHandle& app, AudioState& state);
    ~GtkShell();

    // Runs the event loop until the application exits: once the loop is ready, creates the
    // main window and runs the start-up hook (a failure ends the process with status 101).
    void run();

    // The same start-up without entering the loop, for tests that drive the loop themselves.
    Result<Unit> start();

    // An exit request, as the shell raises it: with the main window present it becomes a
    // close request for the window; without it the loop ends.
    void request_exit();

    GtkWindow* main_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    bool page_listens_for_close() const { return page_listens_close_; }
    bool loop_ended() const { return loop_ended_; }

    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

private:
    GtkShell(ShellOptions options, const AppHandle& app, AudioState& state);

    void create_main_window();
    void deliver_close_request();
    void on_page_request(WebKitURISchemeRequest* request);
    // The decompressed bytes of one of the page's files, kept for the next request.
    Result<GBytes*> page_bytes(const EmbeddedFile& file);
    // Decompresses the start page and the files it names while the web process starts, so
    // the first requests are answered from memory.
    void warm_page_cache();
    // A bytes reply: kept under a one-time address on the page's scheme, which the page
    // runtime fetches into an ArrayBuffer (script-message replies carry no byte buffers).
    std::string hand_over(std::vector<std::uint8_t> bytes);
    void serve_handed_over(WebKitURISchemeRequest* request, const std::string& ticket);
    void drop_handed_over();
    void on_shell_message(const std::string& message);
    void on_call_message(JSCValue* message, WebKitScriptMessageReply* reply);
    // Runs one call; the reply comes on the main thread, at once or when a worker is done.
    void dispatch(const std::string& name, Json args, std::function<void(Reply)> reply);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    ShellOptions options_;
    std::string page_policy_;  // the security policy the page's files are served with
    CommandContext ctx_;
    // audio_prepare calls: four at a time, the rest queued.
    WorkerPool workers_{4};
    WebKitWebContext* context_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::string_view, GBytes*> page_cache_;  // decompressed files by path
    guint warm_source_ = 0;                           // warm_page_cache's pending idle work
    std::map<std::string, GBytes*> handed_over_;      // bytes replies not yet fetched, by ticket
    bool page_listens_close_ = false;
    bool in_main_loop_ = false;
    bool loop_ended_ = false;
};

}  // namespace lyrafold
