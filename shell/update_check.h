// The update check's pure half: the address asked, and what the service's
// reply means. The service answers 204 when this version is current, or 200
// with a JSON object whose "version" names the newest release. Plain C++.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The endpoint with {{target}}, {{arch}} and {{current_version}} filled in.
std::string update_address(std::string endpoint, std::string_view target, std::string_view arch,
                           std::string_view current_version);

// "scheme://authority" of an address; empty when it has no scheme.
std::string origin_of(std::string_view address);

// Compares dotted version numbers part by part ("0.10.0" > "0.9.1"); a
// leading "v" and anything after "-" or "+" are ignored. None when either is
// not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// An answer is a few hundred bytes; the limits keep a hostile or broken
// service from filling memory or holding the check open.
struct UpdateCheckLimits {
    std::size_t answer_bytes = 64 * 1024;
    std::chrono::milliseconds whole{30000};  // connecting, asking and reading the answer
};

inline constexpr const char* kUpdateNotUnderstood = "the update service gave an answer Tomel does not understand";

struct UpdateReply {
    std::optional<std::string> newer;  // the offered version, when newer than this one
    std::optional<std::string> error;  // why the reply cannot be used
};

// 204: current; 200: the body's version. A redirect (3xx) is not followed and
// means the check could not be made, as any other status does.
UpdateReply read_update_reply(unsigned status, std::string_view body, std::string_view current_version);

}  // namespace shell
