// Everything that carries the account token: the code exchange, the two
// questions asked of the account site, signing out, and the rule for which
// site that is. The token lives where the settings store keeps it (the
// Secret Service, or memory for this run; zirn/token_store.h) and is read
// afresh for each call; no state is kept here.
//
// HTTP goes through libcurl: peer and host verified, redirects never
// followed, http and https only, the proxy from the environment variables
// libcurl reads. Failures are the sentences the page shows: a time-out is
// "<service> took too long to answer.", any other transport failure "Could
// not reach <service>.", the service being the default site's host name.
// Blocking: call these off the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zirn/token_store.h"

namespace zirn {

inline constexpr const char* kInsecureSite = "The account site is not a secure address, so nothing was sent.";

struct AccountService {
    std::string default_site;  // https, passes is_secure_site
    std::string service_name;  // names the service in transport messages
    std::string user_agent = "Kestrune/0.1.0";
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds request_timeout{30000};  // the exchange and the two questions
};

struct AccountResponse {
    uint16_t status = 0;  // 0: no token, nothing asked
    nlohmann::json body;  // null when there was no token or the body was not JSON
};

// {"status":…,"body":…}, the body re-encoded with its keys sorted.
std::string account_response_json(const AccountResponse& r);

// The authority after `scheme` (exact case) up to "/", "?", "#" or the end;
// none when empty or holding "@", "\", white space or a control character.
std::optional<std::string> authority_after_scheme(std::string_view text, std::string_view scheme);

// https with any authority, or http to localhost, 127.0.0.1 or [::1] with an optional numeric port.
bool is_secure_site(std::string_view text);

// The accountSite value when it is a non-empty string after trimming white
// space and trailing "/", else the default; refused with kInsecureSite.
std::optional<std::string> account_site_url(const nlohmann::json& setting, const AccountService& service,
                                            std::string* error);

// The plain token, or none when absent, not a text or empty. A token an
// older build left in the file is moved into the token store.
std::optional<std::string> read_account_token(const std::string& settings_path, TokenStore& tokens);
std::optional<std::string> store_account_token(const std::string& settings_path, TokenStore& tokens,
                                               const std::string& token);
bool has_account_token(const std::string& settings_path, TokenStore& tokens);

// POST "/api/token/" {code, verifier}; stores the token. None or the failure.
std::optional<std::string> exchange_code_for_token(const std::string& settings_path, TokenStore& tokens,
                                                   const AccountService& service, const std::string& code,
                                                   const std::string& verifier);

struct AccountAnswer {
    std::optional<AccountResponse> response;
    std::string error;  // when there is no response
};

// GET with the token; a 401 forgets the account when asked to. Never turns a status into a failure.
AccountAnswer authorized_get(const std::string& settings_path, TokenStore& tokens, const AccountService& service,
                             const std::string& route, bool forget_on_401);
AccountAnswer fetch_whoami(const std::string& settings_path, TokenStore& tokens, const AccountService& service);
AccountAnswer fetch_destinations(const std::string& settings_path, TokenStore& tokens, const AccountService& service);

// Tells the site (within `total`, whatever it answers) and forgets the account
// here in every case; fails only when forgetting fails.
std::optional<std::string> sign_out(const std::string& settings_path, TokenStore& tokens, const AccountService& service,
                                    std::chrono::milliseconds total);

}  // namespace zirn
