// Our web-view shell: one GTK window holding one WebKitWebView, the page served
// from the application's scheme, commands and shell operations over fetch to
// the same origin, events back through evaluate_javascript.
//
// The shell knows nothing of documents: assets come from a callback, commands
// go to a handler, dropped paths go to a drop handler. All methods are for the
// GTK main thread except `emit` and `post`, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialogs.h"
#include "permissions.h"
#include "request.h"

namespace shell {

struct AssetAnswer {
    int status = 200;
    std::string body;
    std::string content_type;
    std::string csp;
};

struct Config {
    std::string app_id;  // names the web view's data and cache folders
    std::string window_label = "main";
    std::string title;
    int width = 800, height = 600, min_width = 0, min_height = 0;
    std::string scheme = "tomel";
    std::string host = "app";
    std::string page = "index.html";
    std::function<AssetAnswer(std::string_view path)> assets;
    PermissionAuthority permissions;
    std::vector<std::string> page_scripts;  // injected in order, top frame only, before page scripts
    std::string data_dir, cache_dir;
    bool automation = false;
    std::string product_name, version;
    std::string icon_png;  // the window's icon
    bool page_caption = false;  // the page draws the caption; the desktop's is left off
    std::vector<std::string> update_endpoints;  // empty: this build has no update service
};

struct Size {
    uint32_t w = 0, h = 0;
};

struct WorkArea {
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
    double scale = 1;
};

class Shell;

// The window as the setup hook sees it, in physical pixels.
class WindowHandle {
public:
    explicit WindowHandle(Shell& s) : shell_(s) {}
    std::optional<WorkArea> current_monitor() const;
    std::optional<WorkArea> primary_monitor() const;
    std::optional<Size> inner_size() const;
    std::optional<Size> outer_size() const;
    void set_inner_size(uint32_t w, uint32_t h);
    void set_outer_position(int32_t x, int32_t y);
    void maximise();
    // Runs `fn` once the window is on screen and framed by the window manager,
    // when its outer size is known; at once if it already is.
    void when_shown(std::function<void()> fn);

private:
    Shell& shell_;
};

class Shell {
public:
    using CommandHandler = std::function<void(Request)>;
    using DropHandler = std::function<void(std::vector<std::string> paths)>;
    using SetupHook = std::function<void(Shell&)>;

    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Builds the window and runs the main loop until it ends. Returns the exit
    // code the page asked for (0 when the window simply closed); throws when
    // the window or its web view cannot be made.
    int run(Config config, CommandHandler commands, DropHandler drops, SetupHook setup);

    // Sends an event to the page's listeners; any thread.
    void emit(std::string name, std::string json_payload);

    // Runs `fn` on the main loop; any thread.
    static void post(std::function<void()> fn);

    WindowHandle window() { return WindowHandle(*this); }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The window's file dialogs; callable from any thread but the main one.
Dialogs& window_dialogs();

}  // namespace shell
