/*
 * Plays the browser against the sign-in redirect listener, over real TCP connections to 127.0.0.1.
 * A wait test builds a Wait, which binds a port and runs await_sign_in_redirect on a second
 * thread, while the test thread sends raw requests and reads the replies. Requests that are not
 * this sign-in's callback must leave the future pending; a code or an error with state "s", or the
 * deadline, completes it. The wait has to end before a test can return, because a future from
 * std::async blocks in its destructor.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "zirn/loopback.h"

using namespace std::chrono_literals;
using zirn::Callback;

namespace {

// Gives a connected descriptor that the caller closes, or -1 when the port refuses. The tests use
// the -1 to show that the listener is gone.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The address and the port both have to be in network byte order.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{20, 0};  // a listener that never answers fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until the peer closes. A receive error or the timeout ends the loop as well, and whatever
// arrived before it is returned.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Sends one request and reads the whole answer.
std::string ask(int port, const std::string& request) {
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    // Without MSG_NOSIGNAL, writing to a connection the listener has already closed would raise
    // SIGPIPE and end the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_to_end(fd);
    close(fd);
    return answer;
}

// A wait for the sign-in whose state is "s".
struct Wait {
    zirn::LoopbackListener listener;
    std::future<zirn::RedirectResult> result;
    explicit Wait(zirn::RedirectLimits limits = {}) {
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(zirn::bind_loopback_listener(listener), std::nullopt);
        // The async policy forces a thread; a deferred task would not listen until get was called.
        // The descriptor and limits are copied into the lambda, so the thread does not touch this
        // object.
        result = std::async(std::launch::async,
                            [fd = listener.fd, limits] { return zirn::await_sign_in_redirect(fd, "s", limits); });
    }
};

}  // namespace

TEST(RedirectQuery, ReadsCodeStateAndErrorAsTheBrowserSentThem) {
    struct Row {
        const char* line;
        Callback want;
    } rows[] = {
        {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n", {"abc", "xyz", std::nullopt}},
        {"GET /favicon.ico HTTP/1.1\r\n", {}},
        {"GET /callback?error=access+denied%21&state=s HTTP/1.1\r\n", {std::nullopt, "s", "access denied!"}},
        {"GET /callback?error=50%&code=%4 HTTP/1.1\r\n", {"%4", std::nullopt, "50%"}},
        {"GET /callback?error=%zz%2 HTTP/1.1", {std::nullopt, std::nullopt, "%zz%2"}},
        {"GET /callback?code=&state=s HTTP/1.1\r\n", {"", "s", std::nullopt}},
        {"GET /callback?Code=a&%63ode=b&error=1&error=2 HTTP/1.1", {std::nullopt, std::nullopt, "2"}},
        {"GET /callback?code&state=s=t HTTP/1.1", {std::nullopt, "s=t", std::nullopt}},
        {"POST\t/anything?code=%C3%A9%FF HTTP/1.1", {"\xC3\xA9\xEF\xBF\xBD", std::nullopt, std::nullopt}},
        {"GET", {}},
        {"/callback?code=1", {}},
    };
    // The rows fix these rules: neither method nor path is checked, names match in exact case and
    // undecoded ("Code" and "%63ode" are ignored), and the last repeat wins. "code=" gives an
    // empty value but a bare "code" gives none. Broken escapes such as "%4" stay as typed, and the
    // decoded byte FF becomes U+FFFD, the three bytes EF BF BD.
    for (const Row& r : rows) EXPECT_EQ(zirn::parse_redirect_query(r.line), r.want) << r.line;
    EXPECT_EQ(zirn::callback_json({"c", std::nullopt, "e\""}), R"({"code":"c","state":null,"error":"e\""})");
}

TEST(RedirectWait, AStrayRequestGetsTheStoppedPageAndTheCallbackSignsIn) {
    Wait w;
    // Close-on-exec keeps a program started during the wait from inheriting the port and holding
    // it open.
    EXPECT_TRUE(fcntl(w.listener.fd, F_GETFD) & FD_CLOEXEC);
    std::string stray = ask(w.listener.port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(stray.find("<title>Sign-in stopped</title>"), std::string::npos);
    // The right state alone is no answer: with neither a code nor an error the wait goes on.
    std::string only_state = ask(w.listener.port, "GET /callback?state=s HTTP/1.1\r\n\r\n");
    EXPECT_NE(only_state.find("Nothing was shared."), std::string::npos);
    std::string done = ask(w.listener.port, "GET /callback?code=the-code&state=s HTTP/1.1\r\n\r\n");
    std::string page = zirn::sign_in_reply(true);
    EXPECT_EQ(done, page);
    // A search with rfind from position 0 can match nowhere but at the start, so this checks a
    // prefix.
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u);
    // Blocks until the wait's thread is done, and may be called once, since it empties the future.
    zirn::RedirectResult r = w.result.get();
    ASSERT_TRUE(r.callback) << r.error;
    EXPECT_EQ(*r.callback, (Callback{"the-code", "s", std::nullopt}));
    // The listener is gone once the wait has answered.
    EXPECT_EQ(connect_to(w.listener.port), -1);
}

TEST(RedirectWait, AnErrorEndsTheWaitWithTheStoppedPage) {
    Wait w;
    std::string answer = ask(w.listener.port, "GET /callback?error=denied&state=s HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("Sign-in stopped"), std::string::npos);
    zirn::RedirectResult r = w.result.get();
    // A refusal by the site still counts as a callback. RedirectResult's own error is for a wait
    // that ended without one.
    ASSERT_TRUE(r.callback);
    EXPECT_EQ(*r.callback, (Callback{std::nullopt, "s", "denied"}));
}

TEST(RedirectWait, AnIdlePreconnectionDoesNotHoldUpTheCallback) {
    Wait w;  // the real 5-second read limit: the idle one must not be waited on first
    int idle = connect_to(w.listener.port);
    ASSERT_GE(idle, 0);
    std::string done = ask(w.listener.port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
    EXPECT_NE(done.find("You are signed in"), std::string::npos);
    zirn::RedirectResult r = w.result.get();
    ASSERT_TRUE(r.callback) << r.error;
    EXPECT_EQ(r.callback->code, "c");
    close(idle);
}

TEST(RedirectWait, AConnectionSilentPastTheReadLimitIsClosedAndTheWaitGoesOn) {
    // The first limit is the whole wait and the second the time one connection may stay silent.
    // Here the silence limit is 100 ms and the deadline five minutes, so the deadline plays no
    // part.
    Wait w({300000ms, 100ms, 20ms});
    int idle = connect_to(w.listener.port);
    ASSERT_GE(idle, 0);
    EXPECT_EQ(read_to_end(idle), "");  // closed by the listener, not by the 20 s guard
    close(idle);
    // Half a line, then the peer stops: nothing usable, the wait goes on too.
    int half = connect_to(w.listener.port);
    send(half, "GET /callback?co", 16, MSG_NOSIGNAL);
    // Closes just the sending side: the listener sees the end of the input after 16 bytes, and the
    // reply can still be read.
    shutdown(half, SHUT_WR);
    EXPECT_NE(read_to_end(half).find("Sign-in stopped"), std::string::npos);
    close(half);
    // A zero wait asks for the state without blocking; timeout means the listener is still
    // running.
    EXPECT_EQ(w.result.wait_for(0ms), std::future_status::timeout);
    std::string done = ask(w.listener.port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
    EXPECT_NE(done.find("You are signed in"), std::string::npos);
    ASSERT_TRUE(w.result.get().callback);
}

TEST(RedirectWait, ALineThatIsNotUtf8IsDroppedAndTheWaitGoesOn) {
    Wait w;
    // A raw lead byte followed by a space is invalid UTF-8 in the line itself, so the connection
    // closes with no page. The parser's "%FF" row differs: there the line is plain ASCII and the
    // bad byte appears on decoding.
    EXPECT_EQ(ask(w.listener.port, "GET /callback?code=\xC3 HTTP/1.1\r\n\r\n"), "");
    ask(w.listener.port, "GET /callback?code=ok&state=s HTTP/1.1\r\n\r\n");
    zirn::RedirectResult r = w.result.get();
    ASSERT_TRUE(r.callback) << r.error;
    EXPECT_EQ(r.callback->code, "ok");
}

TEST(RedirectWait, ALongLineIsReadUpTo8192Bytes) {
    Wait w;
    // Cut before its state: not this sign-in's callback.
    std::string line = "GET /callback?code=" + std::string(8192, 'x') + "&state=s HTTP/1.1\r\n\r\n";
    // The 19 bytes up to "code=" leave room for 8173 of the x's, so the state lies past the cut.
    EXPECT_NE(ask(w.listener.port, line).find("Sign-in stopped"), std::string::npos);
    // The text before the y's is 27 bytes, so the request is exactly 8192 bytes. It has no line
    // end, and the listener must answer because the limit is reached.
    std::string fits = "GET /callback?state=s&code=" + std::string(8192 - 27, 'y');
    EXPECT_NE(ask(w.listener.port, fits).find("You are signed in"), std::string::npos);
    zirn::RedirectResult r = w.result.get();
    ASSERT_TRUE(r.callback) << r.error;
    EXPECT_EQ(r.callback->code, std::string(8192 - 27, 'y'));
}

// Any local process can reach the port: only the callback carrying this
// sign-in's state ends the wait, and the site's error comes back bounded.
TEST(RedirectWait, ACallbackWithoutThisSignInsStateIsAnsweredAndIgnored) {
    Wait w({300000ms, 5000ms, 20ms});
    // In order: no state, a wrong one, an empty one, the wrong case, one letter too many, and a
    // right state overridden by a later wrong one.
    const char* strays[] = {
        "GET /callback?error=Your+account+is+locked.+Call+%2B1-555-0100+now. HTTP/1.1\r\n\r\n",
        "GET /callback?code=evil&state=wrong HTTP/1.1\r\n\r\n",
        "GET /callback?code=evil&state= HTTP/1.1\r\n\r\n",
        "GET /callback?code=evil&state=S HTTP/1.1\r\n\r\n",
        "GET /callback?code=evil&state=ss HTTP/1.1\r\n\r\n",
        "GET /callback?error=denied&state=s&state=x HTTP/1.1\r\n\r\n",
    };
    for (const char* stray : strays) {
        EXPECT_NE(ask(w.listener.port, stray).find("Sign-in stopped"), std::string::npos) << stray;
        EXPECT_EQ(w.result.wait_for(0ms), std::future_status::timeout) << stray;
    }
    std::string words(1000, 'w');
    ask(w.listener.port, "GET /callback?state=s&error=" + words + " HTTP/1.1\r\n\r\n");
    zirn::RedirectResult r = w.result.get();
    ASSERT_TRUE(r.callback) << r.error;
    EXPECT_EQ(r.callback->code, std::nullopt);
    // The cut text and its ellipsis together make kCallbackErrorLimit characters. The ellipsis
    // counts as one, though it takes three bytes in UTF-8.
    EXPECT_EQ(r.callback->error, std::string(zirn::kCallbackErrorLimit - 1, 'w') + "\u2026");
}

TEST(RedirectWait, TheDeadlineEndsTheWaitAndClosesThePort) {
    // Nobody connects, so the 150 ms deadline is what ends the wait.
    Wait w({150ms, 5000ms, 20ms});
    zirn::RedirectResult r = w.result.get();
    EXPECT_FALSE(r.callback);
    EXPECT_EQ(r.error, "Sign-in timed out. Nothing was changed.");
    // The port must be closed by the time the result is handed over, so a late callback finds
    // nobody listening.
    EXPECT_EQ(connect_to(w.listener.port), -1);
}
