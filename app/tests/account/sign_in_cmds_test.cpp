// The sign-in's three commands through the dispatcher: the listener kept
// between begin and await, replaced, cancelled, and the wait's answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command_harness.h"

using namespace tomel::testing;

namespace {

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        const char line[] = "GET /callback?code=c%20d&state=s HTTP/1.1\r\n\r\n";
        send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
        char buf[512];
        while (recv(fd, buf, sizeof buf, 0) > 0) {}
    }
    close(fd);
    return ok;
}

int port_of(const shell::Answer& a) {
    EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
    return std::atoi(a.body.c_str());
}

TEST(SignInCommands, TheListenerIsKeptReplacedCancelledAndTakenOnce) {
    Harness h;
    EXPECT_EQ(error_of(h.call("await_sign_in", R"({"signInState":"s"})")), err("the sign-in was not started"));
    EXPECT_EQ(h.call("cancel_sign_in").body, "null");

    int first = port_of(h.call("begin_sign_in"));
    int second = port_of(h.call("begin_sign_in"));
    EXPECT_GT(first, 0);
    EXPECT_NE(first, second);
    EXPECT_FALSE(accepts(first));  // replaced and closed
    EXPECT_EQ(h.call("cancel_sign_in").body, "null");
    EXPECT_FALSE(accepts(second));

    int port = port_of(h.call("begin_sign_in"));
    Sent waiting = h.send("await_sign_in", R"({"signInState":"s"})");
    EXPECT_TRUE(accepts(port));  // the browser's redirect, queued until the wait takes it
    Reply r = waiting.wait();
    EXPECT_EQ(r.answer.body, R"({"code":"c d","state":"s","error":null})");
    EXPECT_EQ(r.thread_name, "tomel-blocking");
    // Taken once: closed after the answer, and a second await finds nothing.
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(error_of(h.call("await_sign_in", R"({"signInState":"s"})")), err("the sign-in was not started"));
}

}  // namespace
