// Internals shared by the shell's translation units. GTK lives here and in the
// shell's sources only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "shell.h"

namespace shell {

// GCallback from a lambda: the macro form breaks on braced lists with commas.
template <class F>
GCallback cb(F f) {
    return reinterpret_cast<GCallback>(f);
}

struct Shell::Impl {
    Shell* owner = nullptr;
    Config config;
    CommandHandler commands;
    DropHandler drops;
    SetupHook setup;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;

    std::string secret;  // this load's secret; main thread only
    std::string origin;  // "tomel://app"

    int exit_code = 0;
    bool restart = false;
    bool destroying = false;

    // Drag state: data arrives on the first motion, leave comes right before drop.
    std::vector<std::string> drag_paths;
    bool drag_inside = false;
    bool drop_pending = false;
    guint leave_timer = 0;

    double pinch_scale = 1;  // the last scale of the pinch in progress

    void rotate_secret();
    void emit_now(const std::string& name, const std::string& payload_json);
    void finish(WebKitURISchemeRequest* request, int status, const std::string& type, const std::string& body,
                const std::string& csp = {});
    void handle_scheme(WebKitURISchemeRequest* request);
    // Finishes the request with a refusal unless it carries this load's secret.
    bool refused_without_secret(WebKitURISchemeRequest* request, const Headers& headers);
    void handle_test_probe(WebKitURISchemeRequest* request, const std::string& what);
    void handle_ipc(WebKitURISchemeRequest* request, const std::string& name, bool shell_op);
    // Runs one shell operation; answers through the responder.
    void run_operation(const std::string& op, const std::string& args_json, Responder& out);
    void install_drag_handlers();
    void deliver_drop();
};

std::string random_hex(size_t bytes);

// Remembers the last press in the view, where a later drag starts from.
void track_presses(GtkWidget* view);

// Gives the window's caption to the page when asked, and records the desktop's
// button layout; before the window is shown.
void setup_caption(GtkWindow* window, bool page_caption);

// The running window's shell, or null once it is gone; main thread only.
Shell::Impl* current_impl();

}  // namespace shell
