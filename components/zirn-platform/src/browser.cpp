#include "zirn/browser.h"

#include <gio/gio.h>

#include "zirn/text.h"

namespace zirn {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kLoopback = "http://127.0.0.1:";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string> openable_web_address(std::string_view text) {
    std::string address(trim_unicode_space(text));
    bool https = starts_with(address, kHttps);
    if (!https && !starts_with(address, kLoopback)) return std::nullopt;
    // A browser would read these differently from the parser below.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    GError* error = nullptr;
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // "http://127.0.0.1:1@elsewhere.example/" names another host through user information.
    bool ok = g_uri_get_userinfo(uri) == nullptr;
    const char* host = g_uri_get_host(uri);
    if (!https) ok = ok && host && std::string_view(host) == "127.0.0.1";
    g_uri_unref(uri);
    if (!ok) return std::nullopt;
    return address;
}

std::optional<std::string> launch_default_for_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    std::string reason = error ? error->message : "the default handler did not start";
    g_clear_error(&error);
    return reason;
}

std::optional<std::string> open_web_address(std::string_view text, const UriLauncher& launch) {
    std::optional<std::string> address = openable_web_address(text);
    if (!address) return std::string(kNotSecureAddress);
    if (std::optional<std::string> failure = launch(*address))
        return "Could not open the browser: " + *failure;
    return std::nullopt;
}

}  // namespace zirn
