/*
 * Fills in the address an update check asks and turns the service's status and body into a newer
 * version, an error or neither. The reply is judged by status first; only a 200 has its body
 * parsed, and the version found there goes through the same numeric comparison that is offered on
 * its own. Failures are returned as values, and nothing is kept between calls.
 */
#include "update_check.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

namespace shell {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // Goes on behind the inserted text, so a value that contains the placeholder is not expanded
    // again. The placeholder must not be empty.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// "v0.8.1-beta" gives {0, 8, 1}. An empty text, an empty part as in "1..2", a trailing dot or a
// number too large for unsigned long gives none.
std::optional<std::vector<unsigned long>> parts_of(std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    size_t cut = v.find_first_of("-+");
    if (cut != std::string_view::npos) v = v.substr(0, cut);
    std::vector<unsigned long> out;
    while (true) {
        unsigned long n = 0;
        auto [next, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || next == v.data()) return std::nullopt;
        out.push_back(n);
        v.remove_prefix(static_cast<size_t>(next - v.data()));
        if (v.empty()) return out;
        if (v[0] != '.') return std::nullopt;
        v.remove_prefix(1);
    }
}

}  // namespace

std::string update_address(std::string endpoint, std::string_view target, std::string_view arch,
                           std::string_view current_version) {
    replace_all(endpoint, "{{target}}", target);
    replace_all(endpoint, "{{arch}}", arch);
    replace_all(endpoint, "{{current_version}}", current_version);
    return endpoint;
}

std::string origin_of(std::string_view address) {
    size_t scheme = address.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return "";
    // Searches behind "://", whose own slashes would otherwise end the origin. When nothing is
    // found, substr takes the rest of the address.
    size_t end = address.find_first_of("/?#", scheme + 3);
    return std::string(address.substr(0, end));
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto pa = parts_of(a), pb = parts_of(b);
    if (!pa || !pb) return std::nullopt;
    size_t n = std::max(pa->size(), pb->size());
    for (size_t i = 0; i < n; ++i) {
        // The shorter version is filled up with zeros, so 0.8 equals 0.8.0.
        unsigned long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

UpdateReply read_update_reply(unsigned status, std::string_view body, std::string_view current_version) {
    UpdateReply r;
    if (status == 204) return r;
    if (status >= 300 && status < 400) {
        r.error = "the update service sent the check elsewhere (status " + std::to_string(status) +
                  "), which Tomel does not follow";
        return r;
    }
    if (status != 200) {
        r.error = "the update service answered with status " + std::to_string(status);
        return r;
    }
    // The false turns off exceptions; a body that is not JSON comes back as a discarded value,
    // tested next.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    // The order matters: the object test guards the lookup of "version".
    if (j.is_discarded() || !j.is_object() || !j.contains("version") || !j["version"].is_string()) {
        r.error = kUpdateNotUnderstood;
        return r;
    }
    std::string version = j["version"].get<std::string>();
    std::optional<int> order = compare_versions(version, current_version);
    if (!order) {
        r.error = "the update service's version \"" + version + "\" is not a version number";
        return r;
    }
    if (*order > 0) r.newer = version;
    return r;
}

}  // namespace shell
