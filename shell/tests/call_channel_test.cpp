// The call channel driven from a socket pair, as the web process drives it:
// calls in, answers out, whatever their size, order or secret, and frames a
// web process of ours would never send.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "call_channel.h"
#include "call_wire.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

struct Got {
    wire::Kind kind = wire::Kind::Json;
    std::string body;
};

// The web process's end: sends calls, reads answers.
class Page {
public:
    explicit Page(int fd) : fd_(fd) {
        // The receive time-out is set on the page's end alone; it bounds both answer() and
        // closed(), which otherwise block until a frame or a hang-up arrives.
        timeval t{5, 0};  // a missing answer fails the test instead of hanging it
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    // Page owns its descriptor. Closing it here is what hangs up on the channel's end.
    ~Page() { close(fd_); }

    // Returns void because the ASSERT macros need it. A failed one leaves only this function, so
    // the calling test goes on and fails at its next answer().
    void call(uint32_t id, const std::string& name, const std::string& args, const std::string& secret = "s3cret") {
        // call_frame sets this only when the arguments are too long to travel inside the frame. It
        // stays -1 for shorter ones, and then nothing is attached or closed.
        int attach = -1;
        auto frame = wire::call_frame(id, secret, name, args, attach);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(wire::send_frame(fd_, *frame, attach));
        if (attach >= 0) close(attach);
    }
    // Sends the bytes as they are, so a test can break a frame that call_frame built correctly.
    // The descriptor stays the caller's to close.
    void raw(const std::string& frame, int fd = -1) { ASSERT_TRUE(wire::send_frame(fd_, frame, fd)); }

    // The next answer, with its id; nullopt when the channel closed.
    std::optional<std::pair<uint32_t, Got>> answer() {
        wire::Message m;
        int n = wire::receive_frame(fd_, m, true);
        if (n <= 0) return std::nullopt;
        std::string error;
        auto head = wire::read_reply_head(m, error);
        // EXPECT rather than ASSERT, since this function returns a value; the line below then
        // leaves by hand.
        EXPECT_TRUE(head) << error;
        if (!head) return std::nullopt;
        Got g{head->kind, {}};
        // Sized first because the attached branch reads straight into this buffer. The inline
        // branch replaces it with the bytes that follow the reply head.
        g.body.resize(head->size);
        if (head->attached)
            EXPECT_TRUE(wire::read_file_into(m.fd, g.body.data(), head->size));
        else
            g.body.assign(m.data, wire::kReplyHead, head->size);
        return std::make_pair(head->id, g);
    }
    bool closed() {
        wire::Message m;
        // Exactly zero is asked for here, while answer() treats every result of zero or less as no
        // answer.
        return wire::receive_frame(fd_, m, true) == 0;
    }

private:
    int fd_;
};

// A handler that answers by command name: "echo" returns the arguments as
// JSON, "bytes" as bytes, "fail" an error, "later" keeps the responder.
struct Handler {
    // Guards kept and calls, which the handler changes while the test's own thread reads them.
    std::mutex lock;
    std::vector<Request> kept;
    int calls = 0;

    CallChannel::Handler fn() {
        // Captures this, so the Handler must outlive the channel that holds the function.
        return [this](Request r) {
            std::lock_guard<std::mutex> g(lock);
            ++calls;
            if (r.name == "echo") r.responder->json(r.body);
            if (r.name == "bytes") r.responder->bytes(r.body);
            if (r.name == "fail") r.responder->error("it failed: " + r.body);
            // Comes last because the move empties r; an earlier place would leave the comparisons
            // after it reading a moved-from name.
            if (r.name == "later") kept.push_back(std::move(r));
            // "drop": the request goes unanswered and is destroyed here.
        };
    }
};

struct Wired {
    // Declared first and so destroyed last, after the channel whose handler points into it.
    Handler handler;
    std::shared_ptr<CallChannel> channel;
    std::unique_ptr<Page> page;

    Wired() {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one frame and needs no
        // length in front to separate it from the next.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        channel = CallChannel::start(
            pair[0], [](std::string_view s) { return s == "s3cret"; }, handler.fn(), "main");
        page = std::make_unique<Page>(pair[1]);
    }
    // Runs before the members are destroyed, so the channel is stopped while the handler and the
    // page still exist. Some tests have already stopped it by then, so stop() has to bear a second
    // call.
    ~Wired() { channel->stop(); }
};

TEST(CallChannel, AnswersEveryKindAndSizeWithItsCallsId) {
    const std::string big(3 * wire::kInlineMax + 7, 'x');  // travels attached both ways
    const std::string edge(wire::kInlineMax, 'y');         // the largest that travels inline
    struct Case {
        const char* name;
        std::string args;
        wire::Kind kind;
        std::string body;
    };
    // JSON and bytes must come back exactly as the handler gave them, while error text comes back
    // as a JSON string, hence the escaped quotes. The byte strings carry an explicit length
    // because their leading NUL would otherwise end them.
    const Case cases[] = {
        {"echo", "{\"a\":1}", wire::Kind::Json, "{\"a\":1}"},
        {"echo", "", wire::Kind::Json, ""},
        {"echo", edge, wire::Kind::Json, edge},
        {"echo", big, wire::Kind::Json, big},
        {"bytes", std::string("\0\1\2", 3), wire::Kind::Bytes, std::string("\0\1\2", 3)},
        {"bytes", big, wire::Kind::Bytes, big},
        {"fail", "x", wire::Kind::Error, "\"it failed: x\""},
        {"drop", "{}", wire::Kind::Error, "\"the command ended without an answer\""},
    };
    Wired w;
    // Each case gets its own id, 100 to 107 over the eight cases, so an answer that repeats an
    // earlier call's id fails.
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.args.size()) + " bytes");
        w.page->call(id, c.name, c.args);
        auto got = w.page->answer();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, id);
        EXPECT_EQ(got->second.kind, c.kind);
        EXPECT_EQ(got->second.body, c.body);
        ++id;
    }
}

TEST(CallChannel, AnswersGivenLaterOnOtherThreadsFindTheirCalls) {
    Wired w;
    for (uint32_t id = 1; id <= 3; ++id) w.page->call(id, "later", "{\"n\":" + std::to_string(id) + "}");
    // Waits at most 200 times 5 ms, about one second, for all three requests to be kept. Running
    // out is not reported here; the size check below does that.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> g(w.handler.lock);
            if (w.handler.kept.size() == 3) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::vector<Request> kept;
    {
        // The requests are taken out under the lock, so the threads below work on a vector that
        // the handler no longer touches.
        std::lock_guard<std::mutex> g(w.handler.lock);
        kept = std::move(w.handler.kept);
    }
    ASSERT_EQ(kept.size(), 3u);
    // Last first, each from a thread of its own.
    std::vector<std::thread> threads;
    for (int i = 2; i >= 0; --i) {
        threads.emplace_back([r = std::move(kept[i])] { r.responder->json(r.body); });
        // Joined before the next thread starts, which fixes the order of the answers as 3, 2, 1
        // and lets the loop below expect it.
        threads.back().join();
    }
    // The counter is unsigned and stops once it reaches 0; a condition of >= 0 would never end.
    for (uint32_t want = 3; want >= 1; --want) {
        auto got = w.page->answer();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, want);
        EXPECT_EQ(got->second.body, "{\"n\":" + std::to_string(want) + "}");
    }
}

TEST(CallChannel, ACallWithoutTheSecretIsRefusedAndNeverRuns) {
    Wired w;
    // Covers an empty secret, a different one, a mere prefix and one with a trailing space, so
    // neither a prefix match nor trimming would pass.
    for (const char* secret : {"", "wrong", "s3cre", "s3cret "}) {
        w.page->call(7, "echo", "{}", secret);
        auto got = w.page->answer();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->second.kind, wire::Kind::Error);
        EXPECT_EQ(got->second.body, "\"this call did not come from the application's window\"");
    }
    // The same channel must still serve a proper call after four refusals, so a wrong secret costs
    // the call and not the connection.
    w.page->call(8, "echo", "{}");
    ASSERT_TRUE(w.page->answer());
    std::lock_guard<std::mutex> g(w.handler.lock);
    // One call in all: the four refused ones never reached the handler. Reading the answer first
    // makes sure the good call has been counted.
    EXPECT_EQ(w.handler.calls, 1);
}

// A frame no web process of ours sends ends the channel; nothing runs.
TEST(CallChannel, AFrameThatDoesNotHoldWhatItSaysClosesTheChannel) {
    int attach = -1;
    std::string good = *wire::call_frame(1, "s3cret", "echo", "{}", attach);
    std::string big_args(wire::kInlineMax + 1, 'z');
    // One byte over the inline limit makes call_frame attach the arguments. Only the frame's bytes
    // are kept; the file is closed below so that each case can bring its own or none.
    std::string attached = *wire::call_frame(1, "s3cret", "echo", big_args, attach);
    ASSERT_GE(attach, 0);
    close(attach);
    std::string short_file(10, 'z');
    struct Case {
        const char* what;
        std::string frame;
        std::string file;  // attached when not empty
    };
    const Case cases[] = {
        {"shorter than its head", good.substr(0, wire::kCallHead - 1), ""},
        {"arguments cut short", good.substr(0, good.size() - 1), ""},
        {"arguments longer than said", good + "!", ""},
        {"a secret longer than allowed", [&] {
             std::string f = good;
             uint32_t huge = 1u << 30;
             // Overwrites the four bytes at offset 4, the secret's length, with 2^30, far more
             // than the frame holds.
             std::memcpy(f.data() + 4, &huge, 4);
             return f;
         }(), ""},
        {"attached arguments missing", attached, ""},
        {"an attached file shorter than said", attached, short_file},
        {"a size no memory holds, beside a short file", [&] {
             std::string f = attached;
             uint64_t huge = uint64_t{1} << 50;
             // Overwrites the eight bytes at offset 12, the size of the attached arguments, with
             // 2^50, while the file beside it holds 10 bytes.
             std::memcpy(f.data() + 12, &huge, 8);
             return f;
         }(), short_file},
        {"no frame at all", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wired w;
        int fd = c.file.empty() ? -1 : wire::memory_file(c.file.data(), c.file.size());
        w.page->raw(c.frame, fd);
        if (fd >= 0) close(fd);
        // Checked before stop(), so it is the channel itself that hung up and not the test.
        EXPECT_TRUE(w.page->closed());
        w.channel->stop();
        EXPECT_FALSE(w.channel->open());
        std::lock_guard<std::mutex> g(w.handler.lock);
        EXPECT_EQ(w.handler.calls, 0);
    }
}

TEST(CallChannel, AfterStopNoCallRunsAndALateAnswerIsDropped) {
    Wired w;
    w.page->call(1, "later", "{}");
    // Without this wait, stop() could come before the call has run, and there would be no kept
    // request to answer late.
    for (int i = 0; i < 200 && [&] { std::lock_guard<std::mutex> g(w.handler.lock); return w.handler.kept.empty(); }(); ++i)
        std::this_thread::sleep_for(5ms);
    w.channel->stop();
    EXPECT_FALSE(w.channel->open());
    std::lock_guard<std::mutex> g(w.handler.lock);
    ASSERT_EQ(w.handler.kept.size(), 1u);
    w.handler.kept[0].responder->json("null");  // must neither crash nor block
    // Shows that the late answer was dropped: the page reads the end of the channel where a sent
    // answer would have come first.
    EXPECT_TRUE(w.page->closed());
    EXPECT_EQ(w.handler.calls, 1);
}

}  // namespace
}  // namespace shell
