// The update check's network half against a service on 127.0.0.1 that
// answers as a broken or hostile one would.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "updater.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Accepts connections and hands each to `serve` until the test ends.
struct Service {
    int fd = -1;
    int port = 0;
    // Atomic because the serving thread counts while the test's thread reads.
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Service(std::function<void(int)> serve) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still zero, so the system picks a free one, which getsockname then
        // reads back. Tests running side by side do not collide.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Listening starts before the constructor returns, so a client may connect at once even if
        // the thread has not yet reached accept.
        listen(fd, 8);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this, serve] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                // stop is looked at after accept returns, because the destructor's own wake-up
                // connection may be what ended the wait.
                if (c < 0 || stop) {
                    if (c >= 0) close(c);
                    return;
                }
                timeval tv{10, 0};  // a client that stops reading ends the serving, not the test
                setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                char buf[4096];
                std::string head;
                // Reads up to the blank line that ends the request's head. A client that leaves
                // early ends the loop too, and is still counted and served.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    head.append(buf, static_cast<size_t>(n));
                }
                ++requests;
                // Connections are served one after another on this thread, so a serve that does
                // not return holds up both the next client and the destructor's join.
                serve(c);
                close(c);
            }
        });
    }
    ~Service() {
        // Set before the wake-up, or the thread could serve the waking connection and go back to
        // waiting in accept.
        stop = true;
        shutdown(fd, SHUT_RDWR);
        int wake = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        close(wake);
        // Joined before fd is closed, so the thread never calls accept on a closed or reused
        // descriptor.
        thread.join();
        close(fd);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port) + "/updates/{{current_version}}"; }
};

// MSG_NOSIGNAL turns a client that has gone into a failed send instead of a SIGPIPE that would end
// the test program. A partial send counts as failure too, which ends the endless loops below.
bool put(int c, const std::string& bytes) { return send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }

// Runs one check on this thread's main loop; the answer as "error: …" or its JSON.
std::string check(const Service& s, UpdateCheckLimits limits = {}) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string got;
    auto out = std::make_shared<Responder>([&](Answer a) {
        got = (a.kind == Answer::Kind::Error ? "error: " : "") + a.body;
        g_main_loop_quit(loop);
    });
    check_for_update({s.endpoint()}, "0.8.0", out, limits);
    // Gives up this function's share, so a check that lets go of its own without answering still
    // sets off the responder's own error and ends the loop.
    out.reset();
    // An answer may already have come during the call above. Quitting a loop that is not yet
    // running has no effect, so running it then would wait forever.
    if (got.empty()) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    // The session lets its connection go on the main loop, as the window's does.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    return got;
}

// Error bodies are JSON strings, hence the quotes inside the text.
const std::string kNotUnderstood = std::string("error: \"") + kUpdateNotUnderstood + "\"";

TEST(UpdateService, AnAnswerWithinTheLimitsIsRead) {
    Service s([](int c) {
        put(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
               "{\"version\":\"0.9.0\"}");
    });
    EXPECT_EQ(check(s), R"({"currentVersion":"0.8.0","version":"0.9.0"})");
}

TEST(UpdateService, ARedirectIsNotFollowed) {
    // Would offer 9.9.9 if asked, so a followed redirect shows both in the answer and in the
    // request count. It is declared before s, whose serving function refers to it.
    Service elsewhere([](int c) {
        put(c, "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{\"version\":\"9.9.9\"}");
    });
    Service s([&](int c) {
        put(c, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(elsewhere.port) +
                   "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    EXPECT_EQ(check(s), "error: \"the update service sent the check elsewhere (status 302), which Tomel does not follow\"");
    EXPECT_EQ(elsewhere.requests, 0);
}

TEST(UpdateService, AnAnswerPastTheSizeLimitIsRefused) {
    // Announced as 1 GiB, and an endless chunked one that announces nothing.
    Service announced([](int c) {
        put(c, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\nConnection: close\r\n\r\n");
        std::string block(65536, ' ');
        // Ends when the client hangs up and put fails, or when the 10 second send time-out
        // expires.
        while (put(c, block)) {}
    });
    EXPECT_EQ(check(announced), kNotUnderstood);
    Service endless([](int c) {
        put(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        // Chunk sizes are hexadecimal: 10000 is the 65536 spaces that follow.
        std::string chunk = "10000\r\n" + std::string(65536, ' ') + "\r\n";
        while (put(c, chunk)) {}
    });
    // With a limit of 1024 bytes the first chunk is already too much, while 30 seconds leaves the
    // time limit out of play.
    EXPECT_EQ(check(endless, {1024, 30000ms}), kNotUnderstood);
}

TEST(UpdateService, AnAnswerThatNeverEndsRunsOutOfTime) {
    // A byte at a time, never silent long enough for an idle time-out.
    std::atomic<bool> done{false};
    Service drip([&](int c) {
        put(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        while (!done && put(c, "1\r\n \r\n")) std::this_thread::sleep_for(20ms);
    });
    // One byte every 20 ms makes some 20 bytes in 400 ms, far below 64 KiB, so only the limit on
    // the whole time can end this check.
    EXPECT_EQ(check(drip, {64 * 1024, 400ms}), "error: \"the update service could not be reached (it did not answer in time)\"");
    // Lets the serving function return, so that the destructor's join does not wait on it.
    done = true;
}

}  // namespace
}  // namespace shell
