/*
 * Serves calls from one web process over a socket, on a thread of its own. The read loop turns
 * each frame into a call, checks its secret and hands a request to the handler; the answer comes
 * back through the request's responder, on whichever thread gives it, and carries the call's id so
 * that answers may come out of order. The flag ended_ is shared by reading, replying and stopping:
 * once it is set, no new call is taken and later answers are dropped.
 */
#include "call_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace shell {

void LoadSecret::set(std::string secret) {
    std::lock_guard<std::mutex> g(lock_);
    secret_ = std::move(secret);
}

// While no secret is set nothing matches, not even an empty one.
bool LoadSecret::matches(std::string_view given) const {
    std::lock_guard<std::mutex> g(lock_);
    return !secret_.empty() && given == secret_;
}

std::shared_ptr<CallChannel> CallChannel::start(int socket, Accepts accepts, Handler handler,
                                                std::string window_label) {
    std::shared_ptr<CallChannel> c(new CallChannel(socket, std::move(accepts), std::move(handler), std::move(window_label)));
    // The reader owns the channel while it reads, so the channel can end on its thread.
    c->reader_ = std::thread([c] { c->read_loop(); });
    return c;
}

CallChannel::CallChannel(int socket, Accepts accepts, Handler handler, std::string window_label)
    : socket_(socket), accepts_(std::move(accepts)), handler_(std::move(handler)), window_label_(std::move(window_label)) {}

CallChannel::~CallChannel() {
    // The reader is stopped before the descriptor is closed, so it cannot be left reading from a
    // number the system may hand out again.
    stop();
    close(socket_);
}

void CallChannel::stop() {
    ended_.store(true);
    // Wakes a reader blocked in a receive; without it the join below could wait forever.
    shutdown(socket_, SHUT_RDWR);
    if (!reader_.joinable()) return;
    // The last answer may be given on the reader's own thread.
    if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
    else
        reader_.join();
}

void CallChannel::read_loop() {
    for (;;) {
        wire::Message m;
        int got = wire::receive_frame(socket_, m, true);
        if (got <= 0 || ended_.load()) break;
        std::string error;
        std::optional<wire::Call> call = wire::read_call(m, error);
        if (!call) {
            // A frame that cannot be read yields no call id to answer to, so the channel ends,
            // while a wrong secret below costs only that call.
            std::fprintf(stderr, "call channel: %s; the channel is closed\n", error.c_str());
            break;
        }
        uint32_t id = call->id;
        if (!accepts_ || !accepts_(call->secret)) {
            reply(id, {Answer::Kind::Error, json_string("this call did not come from the application's window")});
            continue;
        }
        Request r;
        r.name = std::move(call->name);
        r.body = std::move(call->args);
        r.headers = {{"content-type", "application/json"}};
        r.window_label = window_label_;
        // A weak pointer, so a command still at work does not keep the channel alive; an answer
        // that comes after its end is dropped.
        std::weak_ptr<CallChannel> weak = weak_from_this();
        r.responder = std::make_shared<Responder>([weak, id](Answer a) {
            if (auto self = weak.lock()) self->reply(id, a);
        });
        // Kept because the handler takes the request by move, and the error paths still need the
        // responder and the name.
        std::shared_ptr<Responder> out = r.responder;
        std::string name = r.name;
        try {
            if (handler_)
                handler_(std::move(r));
            else
                out->error("Command " + name + " not found");
        } catch (const std::exception& e) {
            out->error(e.what());
        } catch (...) {
            out->error("the command " + name + " failed");
        }
    }
    ended_.store(true);
    shutdown(socket_, SHUT_RDWR);
}

void CallChannel::reply(uint32_t id, const Answer& answer) {
    if (ended_.load()) return;
    wire::Kind kind = answer.kind == Answer::Kind::Bytes   ? wire::Kind::Bytes
                      : answer.kind == Answer::Kind::Error ? wire::Kind::Error
                                                           : wire::Kind::Json;
    int attach = -1;
    std::optional<std::string> frame = wire::reply_frame(id, kind, answer.body, attach);
    // An answer that cannot be framed becomes an error, so the caller is not left waiting.
    if (!frame) frame = wire::reply_frame(id, wire::Kind::Error, json_string("the answer could not be passed on"), attach);
    {
        // Answers may come from several threads at once, and the lock lets one frame out at a
        // time.
        std::lock_guard<std::mutex> g(write_lock_);
        if (frame && !wire::send_frame(socket_, *frame, attach) && errno != EPIPE)
            std::fprintf(stderr, "call channel: an answer could not be sent\n");
    }
    // Sending gives the receiver its own copy of the descriptor, so ours is closed whether or not
    // the send worked.
    if (attach >= 0) close(attach);
}

}  // namespace shell
