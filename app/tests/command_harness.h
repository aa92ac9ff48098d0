// Drives the dispatcher as the shell does: a request with a responder whose
// answer, and the thread that gave it, the test can wait for.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/request.h"
#include "base/app.h"
#include "commands/watcher_slot.h"
#include "start/dispatch.h"
#include "base/runtime.h"

namespace tomel::testing {

struct Reply {
    shell::Answer answer;
    std::thread::id thread;
    std::string thread_name;
};

class Awaited {
public:
    void set(Reply r) {
        std::lock_guard l(mu_);
        reply_ = std::move(r);
        cv_.notify_all();
    }
    // Waits for the one answer; every request is answered, so this returns.
    Reply wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return reply_.has_value(); });
        return *reply_;
    }
    bool ready() {
        std::lock_guard l(mu_);
        return reply_.has_value();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Reply> reply_;
};

struct Sent {
    bool handled = false;
    bool answered_before_return = false;
    std::shared_ptr<Awaited> pending;
    Reply wait() const { return pending->wait(); }
};

inline std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

inline shell::Request make_request(std::string name, std::string body, bool raw = false, shell::Headers headers = {},
                                   std::shared_ptr<Awaited> pending = std::make_shared<Awaited>()) {
    shell::Request r;
    r.name = std::move(name);
    r.body = std::move(body);
    r.raw = raw;
    r.headers = std::move(headers);
    r.responder = std::make_shared<shell::Responder>([pending](shell::Answer a) {
        pending->set({std::move(a), std::this_thread::get_id(), current_thread_name()});
    });
    return r;
}

// An application with every state object registered (the watcher too) and
// its own work queues.
struct Harness {
    App app;
    Runtime runtime;  // stopped first: no task outlives the application
    explicit Harness(bool with_state = true) {
        app.runtime = &runtime;
        if (with_state) register_all(app.state);
    }
    static void register_all(ManagedState& s) {
        register_objects(s);
        s.manage(zirn::start_watcher([](const std::string&, zirn::FileChangeKind) {}));
    }
    // Every state object but the watcher, for a test that starts its own.
    static void register_objects(ManagedState& s) { register_state(s); }

    // Dispatches on this thread, which plays the serial command thread.
    Sent send(std::string name, std::string body = "{}", bool raw = false, shell::Headers headers = {}) {
        auto pending = std::make_shared<Awaited>();
        shell::Request r = make_request(std::move(name), std::move(body), raw, std::move(headers), pending);
        auto responder = r.responder;
        Sent s;
        s.pending = pending;
        s.handled = dispatch_command(app, r);
        s.answered_before_return = pending->ready();
        // What the shell does with a name that is no command.
        if (!s.handled && !responder->answered()) responder->error("Command " + r.name + " not found");
        return s;
    }

    // The answer's body: JSON text, bytes, or the error value (a JSON string).
    shell::Answer call(std::string name, std::string body = "{}", bool raw = false, shell::Headers headers = {}) {
        return send(std::move(name), std::move(body), raw, std::move(headers)).wait().answer;
    }
};

// The message of an error answer, or a note that it was none.
inline std::string error_of(const shell::Answer& a) {
    if (a.kind != shell::Answer::Kind::Error) return "(answered " + a.body + ")";
    return a.body;  // a JSON string
}

inline std::string err(const std::string& message) { return shell::json_string(message); }

}  // namespace tomel::testing
