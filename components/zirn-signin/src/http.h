// One blocking libcurl request, shared by the account client and the vault
// store client: peer and host verified, redirects never followed, http and
// https only, the proxy from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zirn::http {

struct Reply {
    long status = 0;
    std::string body;
    std::optional<std::string> retry_after;  // the header's value as sent, when there was one
};

struct Call {
    bool post = false;
    std::string url;
    std::optional<std::string> json_body;  // sent with Content-Type application/json
    std::optional<std::string> bearer;
    std::string user_agent;
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds total{30000};
};

enum class Failure { None, TimedOut, Unreachable, NoClient };

// The process-wide TLS set-up, made once.
void install_tls_provider();
Failure perform(const Call& call, Reply& reply);

}  // namespace zirn::http
