// The account's window commands: the browser sign-in's loopback listener
// (begin, await, cancel) and the calls that carry the token (exchange,
// who-am-I, destinations, sign-out). The work is zirn/loopback.h's and
// zirn/account_client.h's; here are the application's state, settings file
// and token store. Every body but cancel_sign_in waits on the network or a
// socket: they run as tasks, the waiting ones on the blocking pool.
#pragma once

#include <string>

#include "commands/outcome.h"
#include "base/app.h"
#include "base/state.h"
#include "zirn/account_client.h"

namespace tomel {

// The deployment settings: the default site and the name transport messages give.
const zirn::AccountService& account_service();

Outcome begin_sign_in_body(PendingSignInState& pending);
// Waits for the redirect that carries `state`, the page's secret for this sign-in.
Outcome await_sign_in_body(PendingSignInState& pending, const std::string& state);
Outcome cancel_sign_in_body(PendingSignInState& pending);

// null, or {"untilClosed": sentence} when the token is kept for this run only.
Outcome account_exchange_body(App& app, const std::string& code, const std::string& verifier);
Outcome account_whoami_body(App& app);
Outcome account_destinations_body(App& app);
Outcome account_sign_out_body(App& app);

}  // namespace tomel
