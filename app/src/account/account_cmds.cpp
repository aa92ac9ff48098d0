/*
 * Serves the browser sign-in and the account calls that follow it. begin_sign_in_body leaves a
 * listening socket in the pending state, await_sign_in_body takes it out and waits for the
 * redirect, and account_exchange_body then trades a code for a token. The pending state holds at
 * most one socket, with -1 for none, and is touched only under its lock. The account bodies find
 * the settings path first and stop with its error if there is none.
 */
#include "account/account_cmds.h"

#include <unistd.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "settings/settings_cmds.h"
#include "zirn/loopback.h"

namespace tomel {

namespace {

constexpr std::chrono::milliseconds kSignOutLimit{4000};

void close_kept(PendingSignIn& p) {
    if (p.listener_fd >= 0) close(p.listener_fd);
    // The reset matters as much as the close: the system may reuse the number, and a second close
    // would then hit an unrelated descriptor.
    p.listener_fd = -1;
}

Outcome from_answer(const zirn::AccountAnswer& a) {
    if (!a.response) return Outcome::error(a.error);
    return Outcome::json(zirn::account_response_json(*a.response));
}

}  // namespace

const zirn::AccountService& account_service() {
    static const zirn::AccountService service{"https://account.kestrune.example", "account.kestrune.example"};
    return service;
}

Outcome begin_sign_in_body(PendingSignInState& pending) {
    zirn::LoopbackListener listener;
    if (std::optional<std::string> failed = zirn::bind_loopback_listener(listener)) return Outcome::error(*failed);
    auto guard = pending.mu.lock();
    if (!guard) {
        // The socket is not in the pending state yet, so no later begin or cancel could close it.
        close(listener.fd);
        return Outcome::error(kPoisonedLock);
    }
    // A listener from an earlier begin that was not awaited is closed here; overwriting its number
    // would leak the descriptor.
    close_kept(pending.value);
    pending.value.listener_fd = listener.fd;
    // The port is answered as a bare JSON number: 40123, without quotes.
    return Outcome::json(std::to_string(listener.port));
}

Outcome await_sign_in_body(PendingSignInState& pending, const std::string& state) {
    int fd = -1;
    {
        // Taking the descriptor out under the lock gives it to this call alone: a second await
        // finds -1 and reports that no sign-in was started. The lock ends with this block, before
        // the long wait, so begin and cancel are not held up by it.
        auto guard = pending.mu.lock();
        if (!guard) return Outcome::error(kPoisonedLock);
        fd = pending.value.listener_fd;
        pending.value.listener_fd = -1;
    }
    if (fd < 0) return Outcome::error("the sign-in was not started");
    zirn::RedirectResult r;
    // An exception from the wait becomes an ordinary error outcome, so the page gets an answer.
    try {
        r = zirn::await_sign_in_redirect(fd, state);
    } catch (const std::exception& e) {
        return Outcome::error(std::string("the sign-in task failed: ") + e.what());
    }
    if (!r.callback) return Outcome::error(r.error);
    return Outcome::json(zirn::callback_json(*r.callback));
}

Outcome cancel_sign_in_body(PendingSignInState& pending) {
    auto guard = pending.mu.lock();
    if (!guard) return Outcome::error(kPoisonedLock);
    close_kept(pending.value);
    return Outcome::null();
}

Outcome account_exchange_body(App& app, const std::string& code, const std::string& verifier) {
    Expected<std::string> path = settings_path(app);
    if (!path) return Outcome::error(path.error());
    std::optional<std::string> failed =
        zirn::exchange_code_for_token(*path, account_tokens(), account_service(), code, verifier);
    if (failed) return Outcome::error(*failed);
    // Without a keyring the token is this run's only: the person is told so.
    std::optional<std::string> until_closed = account_tokens().until_closed();
    if (!until_closed) return Outcome::null();
    return Outcome::json(nlohmann::json{{"untilClosed", *until_closed}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Outcome account_whoami_body(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return Outcome::error(path.error());
    return from_answer(zirn::fetch_whoami(*path, account_tokens(), account_service()));
}

Outcome account_destinations_body(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return Outcome::error(path.error());
    return from_answer(zirn::fetch_destinations(*path, account_tokens(), account_service()));
}

Outcome account_sign_out_body(App& app) {
    Expected<std::string> path = settings_path(app);
    if (!path) return Outcome::error(path.error());
    std::optional<std::string> failed = zirn::sign_out(*path, account_tokens(), account_service(), kSignOutLimit);
    return failed ? Outcome::error(*failed) : Outcome::null();
}

}  // namespace tomel
