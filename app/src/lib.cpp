#include "lib.h"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "../../shell/shell.h"
#include "dispatch.h"
#include "files.h"
#include "fit.h"
#include "page_scripts.h"

namespace tomel {

void register_state(ManagedState& s) {
    s.manage(std::make_unique<Files>());
    s.manage(std::make_unique<Bases>());
    s.manage(std::make_unique<Sidecars>());
    s.manage(std::make_unique<Certs>());
    s.manage(std::make_unique<Pending>());
    s.manage(std::make_unique<Vault>());
    s.manage(std::make_unique<PendingSignInState>());
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--automation")
            o.automation = true;
        else
            o.files.push_back(a);
    }
    return o;
}

namespace {

struct ContextJob {
    const AssetTable* assets;
    std::vector<std::string> scripts;
    std::optional<Context> result;
    std::string error;
};

}  // namespace

Context make_context_on_big_stack(const AssetTable& assets, std::vector<std::string> page_scripts) {
    ContextJob job{&assets, std::move(page_scripts), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        +[](void* p) -> void* {
            auto* j = static_cast<ContextJob*>(p);
            try {
                j->result = build_context(*j->assets, std::move(j->scripts));
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result) throw std::runtime_error("the generated context failed during creation: " + job.error);
    return std::move(*job.result);
}

void invoke_handler(App& app, shell::Request request) {
    auto shared = std::make_shared<shell::Request>(std::move(request));
    app.runtime->commands.post([&app, shared] {
        if (!dispatch_command(app, *shared)) shared->responder->error("Command " + shared->name + " not found");
    });
}

void on_file_drop(App& app, const std::vector<std::string>& paths) {
    Files* files = app.state.find<Files>();
    if (!files) return;
    Choice choice = open_launch_paths(*files, paths);
    if (app.emit) app.emit("tomel-dropped", serialize_choice(choice));
}

void setup(shell::Shell& sh, App&) {
    shell::WindowHandle w = sh.window();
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
            Point p = centred_position(area->x, area->y, in, fit.width, fit.height);
            w.set_outer_position(p.x, p.y);
        } else if (fit.kind == WindowFit::Kind::ResizeAndMaximise) {
            w.set_inner_size(fit.width, fit.height);
            w.maximise();
        }
    }
    // The file watcher starts here once documents are watched.
}

namespace {

std::string user_folder(const char* base, const std::string& id, const char* leaf) {
    return std::string(base) + "/" + id + "/" + leaf;
}

}  // namespace

int run(const Options& options) {
    static AssetTable assets = AssetTable::embedded();
    App app;
    Runtime runtime;
    app.runtime = &runtime;
    app.launch_args = options.files;
    register_state(app.state);

    Context ctx;
    try {
        ctx = make_context_on_big_stack(assets, embedded_page_scripts());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 101;
    }

    shell::Config sc;
    sc.app_id = ctx.identity.identifier;
    sc.window_label = ctx.window.label;
    sc.title = ctx.window.title;
    sc.width = ctx.window.width;
    sc.height = ctx.window.height;
    sc.min_width = ctx.window.min_width;
    sc.min_height = ctx.window.min_height;
    sc.page = ctx.window.page;
    sc.permissions = ctx.permissions;
    sc.page_scripts = ctx.page_scripts;
    sc.automation = options.automation;
    sc.product_name = ctx.identity.product;
    sc.version = ctx.identity.version;
    sc.icon_png = embedded_window_icon();
    sc.data_dir = user_folder(g_get_user_data_dir(), sc.app_id, "webview");
    sc.cache_dir = user_folder(g_get_user_cache_dir(), sc.app_id, "webview");
    std::string base_policy = policy_text(ctx.policy, ctx.frozen_directives, {});
    sc.assets = [base_policy](std::string_view path) {
        AssetReply r = serve_asset(assets, path, base_policy);
        return shell::AssetAnswer{r.status, std::move(r.body), std::move(r.content_type), std::move(r.csp)};
    };

    shell::Shell sh;
    app.dialogs = &shell::window_dialogs();
    app.emit = [&sh](std::string name, std::string payload) { sh.emit(std::move(name), std::move(payload)); };
    try {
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
