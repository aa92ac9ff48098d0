/*
 * Looks a page request up by name, reads its arguments against the command's parameters and sends
 * the outcome through the request's responder. A command whose way is Task moves to the task pool,
 * and a blocking one has its body posted on to the blocking pool; the other ways run to their end
 * on the calling thread. When the arguments cannot be read, the reader's error is the answer and
 * the body does not run.
 */
#include "start/dispatch.h"

#include <memory>

#include "start/table.h"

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

Outcome run_body(App& app, const CommandEntry& entry, const Args& args, const shell::Request& request) {
    Call call{app, args, request, entry.name};
    return entry.body(call);
}

// A task: reads on the task pool; the body runs there too, or on the
// blocking pool when it is marked so. The request lives until answered.
void run_task(App& app, const CommandEntry& entry, std::shared_ptr<shell::Request> request) {
    Expected<Args> args = read_args(app, *request, entry.name, entry.params);
    if (!args) {
        request->responder->error(args.error());
        return;
    }
    if (entry.blocking && app.runtime) {
        // The posted closure outlives this call, so the arguments go into shared ownership;
        // `entry` is captured by reference and must stay valid until the job has run.
        auto read = std::make_shared<Args>(std::move(*args));
        app.runtime->blocking.post(
            [&app, &entry, request, read] { answer(*request, run_body(app, entry, *read, *request)); });
        return;
    }
    answer(*request, run_body(app, entry, *args, *request));
}

}  // namespace

bool dispatch_command(App& app, shell::Request& request) {
    const CommandEntry* entry = find_command(request.name);
    if (!entry) return false;
    if (entry->way == Way::Task) {
        // This leaves the caller's request moved-from, so the caller may use it again only after a
        // false return.
        auto moved = std::make_shared<shell::Request>(std::move(request));
        if (app.runtime)
            app.runtime->tasks.post([&app, entry, moved] { run_task(app, *entry, moved); });
        else
            run_task(app, *entry, moved);
        return true;
    }
    Expected<Args> args = read_args(app, request, entry->name, entry->params);
    if (!args) {
        request.responder->error(args.error());
        return true;
    }
    answer(request, run_body(app, *entry, *args, request));
    return true;
}

}  // namespace tomel
