#include "dispatch.h"

#include <memory>

#include "commands/table.h"

namespace tomel {

namespace {

void answer(const shell::Request& request, Outcome outcome) {
    shell::Responder& r = *request.responder;
    switch (outcome.kind) {
        case Outcome::Kind::Json: r.json(std::move(outcome.body)); break;
        case Outcome::Kind::Bytes: r.bytes(std::move(outcome.body)); break;
        case Outcome::Kind::Error: r.error(outcome.body); break;
    }
}

Outcome run_body(App& app, const CommandSpec& spec, const Args& args, const shell::Request& request) {
    Call call{app, args, request, spec.name};
    return spec.body(call);
}

// A task: reads on the task pool; the body runs there too, or on the
// blocking pool when it is marked so. The request lives until answered.
void run_task(App& app, const CommandSpec& spec, std::shared_ptr<shell::Request> request) {
    Expected<Args> args = read_args(app, *request, spec.name, spec.params);
    if (!args) {
        request->responder->error(args.error());
        return;
    }
    if (spec.blocking && app.runtime) {
        auto read = std::make_shared<Args>(std::move(*args));
        app.runtime->blocking.post(
            [&app, &spec, request, read] { answer(*request, run_body(app, spec, *read, *request)); });
        return;
    }
    answer(*request, run_body(app, spec, *args, *request));
}

}  // namespace

bool dispatch_command(App& app, shell::Request& request) {
    const CommandSpec* spec = find_command(request.name);
    if (!spec) return false;
    if (spec->way == Way::Task) {
        auto moved = std::make_shared<shell::Request>(std::move(request));
        if (app.runtime)
            app.runtime->tasks.post([&app, spec, moved] { run_task(app, *spec, moved); });
        else
            run_task(app, *spec, moved);
        return true;
    }
    Expected<Args> args = read_args(app, request, spec->name, spec->params);
    if (!args) {
        request.responder->error(args.error());
        return true;
    }
    answer(request, run_body(app, *spec, *args, request));
    return true;
}

}  // namespace tomel
