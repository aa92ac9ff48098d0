// The update check's pure half: the address asked, and what the service's
// reply means. The service answers 204 when this version is current, or 200
// with a JSON object whose "version" names the newest release. Plain C++.
#pragma once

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

struct UpdateReply {
    std::optional<std::string> newer;  // the offered version, when newer than this one
    std::optional<std::string> error;  // why the reply cannot be used
};

UpdateReply read_update_reply(unsigned status, std::string_view body, std::string_view current_version);

}  // namespace shell
