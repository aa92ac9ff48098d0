/*
 * Receives the browser's sign-in redirect on a loopback TCP port and takes the code, state and
 * error from its request line. bind_loopback_listener comes first and gives the socket and port;
 * await_sign_in_redirect then owns that socket and closes it on every way out. One thread serves
 * all connections with non-blocking sockets and poll: read_some gathers a line,
 * parse_redirect_query splits it, and the browser gets a small page. A request ends the wait only
 * if it has the expected state and a code or error; others are answered or dropped, and the wait
 * goes on until the deadline.
 */
#include "zirn/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "zirn/text.h"

namespace zirn {

namespace {

// Bounds the memory one connection can take. A longer request line is cut here and parsed as far
// as it goes.
constexpr size_t kLineLimit = 8192;

std::string reason(int err) { return std::strerror(err); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form encoding: "a+b%21" gives "a b!". Bytes are gathered first and read as UTF-8 at the
// end, because one character can span several escapes, as "%C3%A9" does for "é".
std::string decode_value(std::string_view v) {
    std::string bytes;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            bytes += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2]));
            i += 2;
        } else {
            bytes += v[i];
        }
    }
    return utf8_lossy(bytes);
}

// The second word, words split at Unicode white space.
std::string_view request_target(std::string_view line) {
    std::u32string chars = utf8_decode_lossy(line);
    // Byte offsets follow the decoded characters: the line was checked to be UTF-8.
    size_t pos = 0, word = 0;
    size_t start = 0;
    bool in_word = false;
    for (char32_t c : chars) {
        std::string one;
        append_utf8(one, c);
        bool space = is_unicode_white_space(c);
        if (!space && !in_word) {
            in_word = true;
            start = pos;
        } else if (space && in_word) {
            in_word = false;
            // For "GET /x?code=1 HTTP/1.1" the space after GET makes the count 1, and the space
            // after the target makes it 2. The result is a view into the caller's line, which must
            // outlive it.
            if (++word == 2) return line.substr(start, pos - start);
        }
        pos += one.size();
    }
    // The line ended inside the second word, as in "GET /x" without a version or a line cut at the
    // limit.
    if (in_word && word + 1 == 2) return line.substr(start);
    return {};
}

// Built from fixed texts; nothing from the request goes in, so there is nothing to escape.
std::string page_html(bool signed_in) {
    const char* title = signed_in ? "You are signed in" : "Sign-in stopped";
    const char* message =
        signed_in ? "You can close this tab and go back to where you started." : "Nothing was shared. You can close this tab.";
    return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>") + title +
           "</title><style>body{font-family:system-ui,sans-serif;display:flex;align-items:center;"
           "justify-content:center;height:100vh;margin:0;background:#f6f7f9;color:#16181d}div{text-align:center}"
           "h1{font-size:20px;margin:0 0 8px}p{color:#6b7488;margin:0}</style></head><body><div><h1>" +
           title + "</h1><p>" + message + "</p></div></body></html>";
}

// A send may take just part of the data, so it goes on from where it stopped. Without
// MSG_NOSIGNAL, a browser that has already gone would raise SIGPIPE and by default end the
// process. Other errors give up quietly: the outcome of the sign-in does not hang on the page.
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Has no destructor, so copies made by the vector do no harm; the descriptor is closed by
// answer_and_close, by the drop branch or by finish. read_by is fixed when the connection is
// accepted and does not move as bytes arrive.
struct Connection {
    int fd;
    std::chrono::steady_clock::time_point read_by;
    std::string line;
};

void set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Closing with unread request bytes would reset the connection and could
// cost the browser the page: read what is there first.
void answer_and_close(int fd, bool signed_in) {
    // Blocking for the write, as write_all would take a full send buffer for an error and cut the
    // page short.
    set_blocking(fd, true);
    write_all(fd, sign_in_reply(signed_in));
    shutdown(fd, SHUT_WR);
    // Non-blocking for the drain: it takes what has arrived and stops, where a blocking read would
    // wait for a browser that keeps its side open.
    set_blocking(fd, false);
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {}
    close(fd);
}

// Reads what is there; true when the request line is complete (a line feed,
// the limit, or the peer's end) and false to wait for more. A failure drops it.
enum class Read { More, Line, Drop };

Read read_some(Connection& c) {
    char buf[kLineLimit];
    for (;;) {
        // Never zero, since a line that reaches the limit has already been returned. With no room,
        // recv would give 0 and look like the peer's end.
        size_t room = kLineLimit - c.line.size();
        ssize_t n = recv(c.fd, buf, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::More;
        if (n < 0) return Read::Drop;
        // An end after some bytes still counts as a line; an end with nothing sent has nothing to
        // answer.
        if (n == 0) return c.line.empty() ? Read::Drop : Read::Line;
        std::string_view got(buf, static_cast<size_t>(n));
        size_t lf = got.find('\n');
        if (lf != std::string_view::npos) {
            // Keeps the line feed and discards what came after it in this read, as the headers are
            // not used.
            c.line.append(got.substr(0, lf + 1));
            return Read::Line;
        }
        c.line.append(got);
        if (c.line.size() >= kLineLimit) return Read::Line;
    }
}

// Compares without stopping at the first difference: the state is a secret
// another local process would like to learn.
bool same_state(const std::optional<std::string>& got, std::string_view want) {
    // An empty expected state matches nothing, so a request with "state=" cannot pass when no
    // state was set.
    if (!got || want.empty() || got->size() != want.size()) return false;
    unsigned char diff = 0;
    // Gathers the differing bits of all bytes; the result is zero only when every byte is the
    // same.
    for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>((*got)[i] ^ want[i]);
    return diff == 0;
}

// The limit counts characters, with the ellipsis as one of them: limit 5 turns "abcdefg" into
// "abcd…".
std::string cut_characters(const std::string& text, size_t limit) {
    std::u32string chars = utf8_decode_lossy(text);
    if (chars.size() <= limit) return text;
    std::string out;
    for (size_t i = 0; i + 1 < limit; ++i) append_utf8(out, chars[i]);
    return out + "\u2026";
}

}  // namespace

// Writes the three members in a fixed order, with null for an absent one, so an empty value and a
// missing one stay distinct.
std::string callback_json(const Callback& cb) {
    auto member = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    auto text = [&](const std::optional<std::string>& v) {
        return member(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "{\"code\":" + text(cb.code) + ",\"state\":" + text(cb.state) + ",\"error\":" + text(cb.error) + "}";
}

// A name that is absent stays none, while "code=" gives an empty string. When a name comes twice
// the last one wins, and a piece without "=" is skipped. Names are compared as sent; values are
// decoded.
Callback parse_redirect_query(std::string_view raw) {
    Callback cb;
    // Must live until the end of the function: target, query and the pieces are all views into it.
    const std::string line = utf8_lossy(raw);
    std::string_view target = request_target(line);
    size_t q = target.find('?');
    if (q == std::string_view::npos) return cb;
    std::string_view query = target.substr(q + 1);
    while (true) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string_view name = piece.substr(0, eq);
            std::string value = decode_value(piece.substr(eq + 1));
            if (name == "code") cb.code = value;
            else if (name == "state") cb.state = value;
            else if (name == "error") cb.error = value;
        }
        // Has to come before the step below: npos + 1 wraps to 0, and the same query would be read
        // again for ever.
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return cb;
}

std::string sign_in_reply(bool signed_in) {
    std::string page = page_html(signed_in);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
}

// Fills out only on success and returns none; on each failure the socket is closed and out stays
// untouched. The caller then owns the descriptor until it is handed to await_sign_in_redirect.
std::optional<std::string> bind_loopback_listener(LoopbackListener& out) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "Could not listen: " + reason(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        close(fd);
        return "Could not listen: " + reason(err);
    }
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        close(fd);
        return "Could not read the port: " + reason(err);
    }
    // await_sign_in_redirect accepts until EAGAIN; on a blocking listener it would hang there and
    // miss its deadline.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int err = errno;
        close(fd);
        return "Could not set the listener: " + reason(err);
    }
    out.fd = fd;
    out.port = ntohs(addr.sin_port);
    return std::nullopt;
}

RedirectResult await_sign_in_redirect(int listener, std::string_view state, const RedirectLimits& limits) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + limits.wait;
    std::vector<Connection> open;
    // The one way out: it closes the connections still open and the listener. A connection that
    // has been answered must be erased before this runs, or its descriptor would be closed twice.
    auto finish = [&](RedirectResult r) {
        for (Connection& c : open) close(c.fd);
        close(listener);
        return r;
    };
    for (;;) {
        clock::time_point now = clock::now();
        if (now >= deadline) return finish({std::nullopt, "Sign-in timed out. Nothing was changed."});

        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                open.push_back({fd, clock::now() + limits.read, {}});
                continue;
            }
            // ECONNABORTED means that a client left before it was accepted, which says nothing
            // about the listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return finish({std::nullopt, "Could not accept: " + reason(errno)});
        }

        // No step in the loop head: an erase moves the next connection to index i, so i goes up
        // only when the connection stays.
        for (size_t i = 0; i < open.size();) {
            Connection& c = open[i];
            Read r = read_some(c);
            // A silent or slow connection is dropped once its own time is over, well before it
            // could take up the whole wait.
            bool drop = r == Read::Drop || (r == Read::More && clock::now() >= c.read_by);
            if (r == Read::Line) {
                if (!is_valid_utf8(c.line)) {
                    drop = true;
                } else {
                    Callback cb = parse_redirect_query(c.line);
                    // Browsers also ask for things such as an icon. Such a request has neither
                    // code nor error, gets the "stopped" page and does not end the wait, and
                    // neither does one with the wrong state.
                    bool done = (cb.code || cb.error) && same_state(cb.state, state);
                    answer_and_close(c.fd, done && cb.code.has_value());
                    open.erase(open.begin() + static_cast<long>(i));
                    if (done) {
                        // The error text comes from the request and can fill most of the line
                        // limit, so it is shortened before it goes to the caller.
                        if (cb.error) cb.error = cut_characters(*cb.error, kCallbackErrorLimit);
                        return finish({cb, {}});
                    }
                    continue;
                }
            }
            if (drop) {
                close(c.fd);
                open.erase(open.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }

        // Rebuilt each turn, because the set of connections has changed.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Connection& c : open) fds.push_back({c.fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // The poll limit makes the loop wake to check each read_by even when nothing arrives. With
        // a poll limit of 200 ms and 50 ms left it waits 50. A deadline just passed gives 0, as a
        // negative value would make poll wait without end.
        int wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(limits.poll.count(), left.count())));
        // The result is not needed: the next turn tries the listener and every connection, and one
        // with nothing to read just says so.
        poll(fds.data(), fds.size(), wait_ms);
    }
}

}  // namespace zirn
