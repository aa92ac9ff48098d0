// Internals shared by the shell's translation units. GTK lives here and in the
// shell's sources only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_channel.h"
#include "op_args.h"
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
    // The same secret for the call channels' threads.
    std::shared_ptr<LoadSecret> shared_secret = std::make_shared<LoadSecret>();
    std::vector<std::shared_ptr<CallChannel>> channels;  // one for each web process that asked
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

    // Top-level loads of a new document: only the shell's own (the start, the
    // reload after a crashed web process) and, under automation, those the
    // driver announced through the "navigation" probe are allowed.
    bool own_navigation = false;
    int announced_navigations = 0;
    bool take_navigation_permit();

    std::multimap<std::string, int64_t> app_listeners;  // event name -> the page's handler ids

    void rotate_secret();
    void emit_now(const std::string& name, const std::string& payload_json);
    void finish(WebKitURISchemeRequest* request, int status, const std::string& type, const std::string& body,
                const std::string& csp = {});
    // Every request of the page's scheme; nothing thrown leaves it.
    void handle_scheme(WebKitURISchemeRequest* request);
    void route(WebKitURISchemeRequest* request);
    // Finishes the request with a refusal unless it carries this load's secret.
    bool refused_without_secret(WebKitURISchemeRequest* request, const Headers& headers);
    void handle_test_probe(WebKitURISchemeRequest* request, const std::string& what);
    void handle_ipc(WebKitURISchemeRequest* request, const std::string& name, bool shell_op);
    // Runs one shell operation; answers through the responder, at once or,
    // for dialogs, when the user has answered. Throws InvalidArgs on a wrong
    // argument; the caller's boundary answers it.
    void run_operation(const std::string& op, const std::string& body, std::shared_ptr<Responder> out);
    void show_message(const OpArgs& args, std::shared_ptr<Responder> out);
    void show_file_dialog(const std::string& op, const OpArgs& args, std::shared_ptr<Responder> out);
    void install_drag_handlers();
    // A page call through the web-process bridge; false for messages that are not calls.
    bool handle_user_message(WebKitUserMessage* message);
    // A web process asking for its call channel; false for other messages.
    bool handle_channel_request(WebKitUserMessage* message);
    void deliver_drop();

    // Printing (print_gtk.cpp): webview.print, and under automation the PDF
    // file the next print goes to, named by the "print-to" probe.
    std::string print_to;
    // Under automation, the place the next save dialog answers, named by the
    // "save-to" probe ("" answers as a cancelled dialog).
    std::optional<std::string> save_to;
    void start_print(const OpArgs& args, std::shared_ptr<Responder> out);
};

std::string random_hex(size_t bytes);

// Remembers the last press in the view, where a later drag starts from.
void track_presses(GtkWidget* view);

// Gives the window's caption to the page when asked, and records the desktop's
// button layout; before the window is shown.
void setup_caption(GtkWindow* window, bool page_caption);

// Shows a file chooser over the window on the main loop and calls `done`
// with the chosen places (empty when cancelled), or none when there is no
// window to show it over. Main thread only.
void choose_files(GtkFileChooserAction action, const std::string& title, std::function<void(GtkFileChooser*)> prepare,
                  std::function<void(std::optional<std::vector<Place>>)> done);
void add_file_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters);

// Where the web-process bridge's module lives ("" when this build has none).
std::string webext_folder();

// The running window's shell, or null once it is gone; main thread only.
Shell::Impl* current_impl();

}  // namespace shell
