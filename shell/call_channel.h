// This process's end of the call channel (call_wire.h): a thread reads the
// page's calls off the socket and hands them to the command handler as
// Requests; each answer is written back from whatever thread gives it. The
// main loop is on neither road, so a call made while the window paints is
// answered while it paints.
//
// The channel checks each call's secret through `accepts` (called on its own
// thread) and refuses a call without it, as the scheme does. A frame it cannot
// read ends the channel: the other end is then no web process of ours.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "call_wire.h"
#include "request.h"

namespace shell {

// The page's secret of the moment, shared with the channels' threads.
class LoadSecret {
public:
    void set(std::string secret);
    bool matches(std::string_view given) const;

private:
    mutable std::mutex lock_;
    std::string secret_;
};

class CallChannel : public std::enable_shared_from_this<CallChannel> {
public:
    using Handler = std::function<void(Request)>;
    using Accepts = std::function<bool(std::string_view secret)>;

    // Takes `socket` and starts reading it.
    static std::shared_ptr<CallChannel> start(int socket, Accepts accepts, Handler handler, std::string window_label);
    CallChannel(const CallChannel&) = delete;
    CallChannel& operator=(const CallChannel&) = delete;
    ~CallChannel();

    // Ends the channel and waits for its reader: no call reaches the handler
    // after it returns. Answers given later are dropped.
    void stop();
    bool open() const { return !ended_.load(); }

private:
    CallChannel(int socket, Accepts accepts, Handler handler, std::string window_label);
    void read_loop();
    void reply(uint32_t id, const Answer& answer);

    int socket_;
    Accepts accepts_;
    Handler handler_;
    std::string window_label_;
    std::mutex write_lock_;
    std::atomic<bool> ended_{false};
    std::thread reader_;
};

}  // namespace shell
