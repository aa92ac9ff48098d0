// The browser's way back after signing in: a one-shot TCP listener on
// 127.0.0.1 (a port the system picks) that waits for the site's redirect,
// answers the browser with a small page and hands over the query's code,
// state and error. It checks none of those values.
//
// Sockets are close-on-exec, so a browser started meanwhile never inherits
// them. The caller owns the listener's descriptor until it hands it to
// await_sign_in_redirect, which closes it on every way out. Failures are the
// sentences the page shows, naming the system's reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zirn {

struct Callback {
    std::optional<std::string> code, state, error;
    bool operator==(const Callback&) const = default;
};

// {"code":…,"state":…,"error":…}, absent members null.
std::string callback_json(const Callback& cb);

// The query's code, state and error from a request line; never fails.
Callback parse_redirect_query(std::string_view request_line);

// The whole HTTP answer (status, headers, page) for a signed-in or stopped sign-in.
std::string sign_in_reply(bool signed_in);

struct LoopbackListener {
    int fd = -1;
    int port = 0;
};

// A non-blocking listener, or "Could not listen: …", "Could not read the
// port: …", "Could not set the listener: …" (nothing left open then).
std::optional<std::string> bind_loopback_listener(LoopbackListener& out);

struct RedirectLimits {
    std::chrono::milliseconds wait{300000};  // the whole wait, fixed when it starts
    std::chrono::milliseconds read{5000};    // one connection's request line
    std::chrono::milliseconds poll{120};
};

struct RedirectResult {
    std::optional<Callback> callback;
    std::string error;  // when there is no callback
};

// The longest error text a callback carries on, in characters: the site's
// words are shown to the person, and any process on this machine can call.
inline constexpr std::size_t kCallbackErrorLimit = 300;

// Waits for a request line carrying a code or an error and this sign-in's
// `state`. A callback with another state (or none) is another process's, or
// an older sign-in's: it gets the stopped page and the wait goes on, so it can
// neither end this sign-in nor put its words before the person. Browsers open idle
// connections ahead of need and ask for favicons, so a connection that sends
// nothing within the read limit, breaks off, sends no text, or asks for
// something else is closed and the wait goes on; only the deadline ("Sign-in
// timed out. Nothing was changed.") or a failing listener ("Could not
// accept: …") ends it without a callback. Several connections are served at
// once. Takes ownership of `listener_fd`.
// The error given back is cut to kCallbackErrorLimit characters.
RedirectResult await_sign_in_redirect(int listener_fd, std::string_view state, const RedirectLimits& limits = {});

}  // namespace zirn
