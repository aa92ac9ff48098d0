// Opening a web address in the user's browser: only https addresses and the
// loopback sign-in address, parsed rather than prefix-tested, handed to the
// desktop's default handler as one argument (never through a shell).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zirn {

inline constexpr const char* kNotSecureAddress = "Only a secure web address can be opened";

// The trimmed address when it may be opened: scheme "https", or "http" to
// 127.0.0.1 with the port's colon written; no user information, no spaces or
// control characters, and it must parse. None otherwise.
std::optional<std::string> openable_web_address(std::string_view text);

// Starts the handler for the address; answers the system's text on failure.
using UriLauncher = std::function<std::optional<std::string>(const std::string& uri)>;

// The desktop's default handler through GIO.
std::optional<std::string> launch_default_for_uri(const std::string& uri);

// Answers none when the browser was started, else the message for the page:
// kNotSecureAddress, or "Could not open the browser: " and the system's text.
std::optional<std::string> open_web_address(std::string_view text, const UriLauncher& launch = launch_default_for_uri);

}  // namespace zirn
