/*
 * Holds the parts of start-up and event handling that do not touch the window directly. The state
 * objects are registered first, because later steps find them through app.state; the context is
 * then built on a separate thread while the caller waits. Once the loop runs, page calls and
 * dropped files are both posted to the command queue, and file changes and drops reach the page
 * through app.emit.
 */
#include "start/lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "start/dispatch.h"
#include "commands/watcher_slot.h"
#include "files/files.h"

namespace tomel {

// The watcher is not among these: start_file_watcher adds it later, during setup.
void register_state(ManagedState& s) {
    s.manage(std::make_unique<Files>());
    s.manage(std::make_unique<Bases>());
    s.manage(std::make_unique<Sidecars>());
    s.manage(std::make_unique<Certs>());
    s.manage(std::make_unique<Pending>());
    s.manage(std::make_unique<Vault>());
    s.manage(std::make_unique<PendingSignInState>());
}

// Everything but the exact flag is taken as a document path, including other arguments that begin
// with a dash, and the order given is kept.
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

// For "/a/Report.PDF", "b.tar.gz" and "c.pdf" the result is the page followed by "#launch=pdf,gz":
// only the part after the last dot counts, and the second pdf is dropped.
std::string start_page(const std::string& page, const std::vector<std::string>& files) {
    if (files.empty()) return page;
    std::vector<std::string> seen;
    for (const std::string& file : files) {
        size_t slash = file.find_last_of('/');
        std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        size_t dot = name.find_last_of('.');
        // A leading dot marks a hidden name, not an extension, so ".pdf" adds nothing.
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext;
        bool plain = true;
        for (char c : name.substr(dot + 1)) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) plain = false;
            ext += c;
        }
        if (!plain || ext.empty() || ext.size() > 8) continue;
        bool known = false;
        for (const std::string& s : seen) known = known || s == ext;
        if (!known) seen.push_back(ext);
    }
    // Reached whenever files were given, so with no usable extension the address still ends in a
    // bare "#launch=".
    std::string out = page + "#launch=";
    for (size_t i = 0; i < seen.size(); ++i) out += (i ? "," : "") + seen[i];
    return out;
}

namespace {

struct ContextJob {
    const AssetTable* assets;
    std::vector<std::string> scripts;
    std::optional<Context> result;
    std::string error;
};

}  // namespace

// `job` lives on this function's stack and the new thread writes into it, so the join must come
// before any read of the result and before returning.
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
                // An exception must not leave a thread's start function, as that would end the
                // process; its text is carried back and thrown again after the join.
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code and does not set errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result) throw std::runtime_error("the generated context failed during creation: " + job.error);
    return std::move(*job.result);
}

void start_file_watcher(App& app) {
    App* a = &app;
    auto on_change = [a](const std::string& id, zirn::FileChangeKind kind) {
        // `emit` is looked up at each report, not when the watcher starts; without one the report
        // is dropped.
        if (kind == zirn::FileChangeKind::same || !a->emit) return;
        std::string payload;
        serialize_file_change(payload, FileChange{id, kind == zirn::FileChangeKind::removed ? FileChangeKind::Removed
                                                                                           : FileChangeKind::Changed});
        a->emit("file-changed", payload);
    };
    app.state.manage(zirn::start_watcher(on_change));
}

void invoke_handler(App& app, shell::Request request) {
    // Shared so that the job can still answer an unknown name: dispatch_command leaves the request
    // in place when it returns false.
    auto shared = std::make_shared<shell::Request>(std::move(request));
    app.runtime->commands.post([&app, shared] {
        if (!dispatch_command(app, *shared)) shared->responder->error("Command " + shared->name + " not found");
    });
}

void on_file_drop(App& app, const std::vector<std::string>& paths) {
    Files* files = app.state.find<Files>();
    if (!files) return;
    // The kind test reads every file: off the main thread, after the calls before it.
    auto open = [&app, files, paths] {
        Choice choice = open_launch_paths(*files, paths);
        if (app.emit) app.emit("tomel-dropped", serialize_choice(choice));
    };
    if (app.runtime)
        app.runtime->commands.post(open);
    else
        open();
}

}  // namespace tomel
