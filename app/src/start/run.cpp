// The parts of start-up that need the window: the first fit and the loop.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/shell.h"
#include "about/about_info.h"
#include "base/fit.h"
#include "start/lib.h"
#include "start/page_scripts.h"
#include "start/titlebar.h"
#include "zirn/user_folders.h"

namespace tomel {

// Fits the window to the monitor it is on, or to the primary one when that is unknown. If no
// monitor or either size can be had, the window stays as it is, as it does for a fit of any kind
// not handled below.
void fit_window(shell::WindowHandle w) {
    auto area = w.current_monitor();
    if (!area) area = w.primary_monitor();
    auto inner = w.inner_size();
    auto outer = w.outer_size();
    if (area && inner && outer) {
        FitInput in;
        in.wayland = session_is_wayland();
        in.inner_w = inner->w;
        in.inner_h = inner->h;
        in.outer_w = outer->w;
        in.outer_h = outer->h;
        in.work_w = area->w;
        in.work_h = area->h;
        in.min_w = scaled(720, area->scale);
        in.min_h = scaled(480, area->scale);
        in.margin = scaled(96, area->scale);
        WindowFit fit = fit_window_to_work_area(in);
        if (fit.kind == WindowFit::Kind::ResizeAndCentre) {
            w.set_inner_size(fit.width, fit.height);
            // The position is worked out from the fitted size, not from the size measured above.
            Point p = centred_position(area->x, area->y, in, fit.width, fit.height);
            w.set_outer_position(p.x, p.y);
        } else if (fit.kind == WindowFit::Kind::ResizeAndMaximise) {
            w.set_inner_size(fit.width, fit.height);
            w.maximise();
        }
    }
}

void setup(shell::Shell& sh, App& app) {
    // The frame's size is known only once the window manager has framed the window.
    sh.window().when_shown([&sh] { fit_window(sh.window()); });
    // run sets app.emit before it enters the loop that calls setup, so the watcher's first report
    // already has a way to the page.
    start_file_watcher(app);
}

namespace {

// With no home folder known, GLib's own guess is as good as any.
std::string user_folder(const std::optional<std::string>& base, const char* glib_guess, const std::string& id,
                        const char* leaf) {
    // A base of "/home/u/.local/share" with id "app" and leaf "webview" gives
    // "/home/u/.local/share/app/webview".
    return base.value_or(glib_guess) + "/" + id + "/" + leaf;
}

}  // namespace

// The order matters: state is registered before the loop can deliver a request, the context exists
// before the shell's settings are copied from it, and emit and dialogs are set before sh.run.
int run(const Options& options) {
    // Static, so the asset callback below can use it without capturing it.
    static AssetTable assets = AssetTable::embedded();
    App app;
    Runtime runtime;
    app.runtime = &runtime;
    app.launch_args = options.files;
    register_state(app.state);
    record_engine_version(webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());

    Context ctx;
    try {
        // A failure here ends the process with 101 before any shell exists.
        ctx = make_context_on_big_stack(assets, embedded_page_scripts());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 101;
    }

    // Tests point an automated window at their own update service.
    if (const char* host = std::getenv("TOMEL_TEST_UPDATE_HOST"); host && options.automation) {
        // The configured endpoints are dropped even when the variable is empty, which leaves the
        // list empty. Without --automation the variable has no effect.
        ctx.updater.endpoints.clear();
        if (*host) ctx.updater.endpoints.push_back(host + std::string(kUpdatePath));
    }

    shell::Config sc;
    // Set before the data and cache folders below, whose paths contain it.
    sc.app_id = ctx.identity.identifier;
    sc.window_label = ctx.window.label;
    sc.title = ctx.window.title;
    sc.width = ctx.window.width;
    sc.height = ctx.window.height;
    sc.min_width = ctx.window.min_width;
    sc.min_height = ctx.window.min_height;
    sc.page = start_page(ctx.window.page, options.files);
    sc.permissions = ctx.permissions;
    sc.page_scripts = ctx.page_scripts;
    sc.automation = options.automation;
    sc.product_name = ctx.identity.product;
    sc.version = ctx.identity.version;
    sc.icon_png = embedded_window_icon();
    sc.page_caption = titlebar_integrated_at_start(app);
    sc.update_endpoints = ctx.updater.endpoints;
    sc.data_dir = user_folder(zirn::user_data_base(), g_get_user_data_dir(), sc.app_id, "webview");
    sc.cache_dir = user_folder(zirn::user_cache_base(), g_get_user_cache_dir(), sc.app_id, "webview");
    // Built once and captured by value, so every asset is served from the same base text and the
    // callback does not depend on `ctx`.
    std::string base_policy = policy_text(ctx.policy, ctx.frozen_directives, {});
    sc.assets = [base_policy](std::string_view path) {
        AssetReply r = serve_asset(assets, path, base_policy);
        return shell::AssetAnswer{r.status, std::move(r.body), std::move(r.content_type), std::move(r.csp)};
    };

    shell::Shell sh;
    app.dialogs = &shell::window_dialogs();
    app.emit = [&sh](std::string name, std::string payload) { sh.emit(std::move(name), std::move(payload)); };
    try {
        // Requests, drops and setup all reach `app` by reference, which holds because run stays in
        // this call while the loop is going. An exception that comes out of it is printed and
        // becomes 101, and otherwise the loop's own code is the exit status.
        int code = sh.run(
            std::move(sc), [&app](shell::Request r) { invoke_handler(app, std::move(r)); },
            [&app](std::vector<std::string> paths) { on_file_drop(app, paths); },
            [&app](shell::Shell& s) { setup(s, app); });
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running ZirnTomel: %s\n", e.what());
        return 101;
    }
}

}  // namespace tomel
