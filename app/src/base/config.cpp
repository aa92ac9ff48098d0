/*
 * Lays out the process's configuration from compile-time settings and fixed defaults.
 * build_context gathers the identity, policy directives, updater settings, parsed version and
 * permissions into one Context. The policy starts as a list of directives that policy_text joins
 * into one text, while policy_with_hashes works on such a text later, when a page is served.
 */
#include "base/config.h"

#include <charconv>
#include <stdexcept>

#include "base/permissions.h"

#ifndef TOMEL_APP_ID
// The three settings are defined only when the build has not already set them, so a value given to
// the compiler wins.
#define TOMEL_APP_ID "org.tomel.Tomel"
#endif
#ifndef TOMEL_UPDATE_HOST
#define TOMEL_UPDATE_HOST ""
#endif
#ifndef TOMEL_UPDATE_PUBKEY
#define TOMEL_UPDATE_PUBKEY ""
#endif

namespace tomel {

std::string build_app_id() { return TOMEL_APP_ID; }
std::string build_update_host() { return TOMEL_UPDATE_HOST; }
std::string build_update_pubkey() { return TOMEL_UPDATE_PUBKEY; }

namespace {

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Only quotes and backslashes are escaped, so the text passed in must hold no control
        // characters.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Types without a directive of their own fall back to default-src. 'wasm-unsafe-eval' lets
// WebAssembly compile without allowing eval in JavaScript.
std::vector<Directive> page_policy() {
    return {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
        {"worker-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'", "blob:"}},
        {"img-src", {"'self'", "data:", "blob:"}},
        {"font-src", {"'self'", "data:", "blob:"}},
        {"media-src", {"'self'", "blob:"}},
        // Commands travel to the page's own origin, so the IPC origin is the app origin.
        {"connect-src", {"'self'", std::string(kAppOrigin)}},
        {"frame-src", {"blob:"}},
        {"object-src", {"'none'"}},
    };
}

}  // namespace

std::string UpdaterSettings::json() const {
    std::string out = "{\"updater\":{\"endpoints\":[";
    for (size_t i = 0; i < endpoints.size(); ++i) out += (i ? "," : "") + json_quote(endpoints[i]);
    out += "],\"pubkey\":" + json_quote(pubkey) + ",\"windows\":{\"installMode\":" + json_quote(install_mode) + "}}}";
    return out;
}

std::string policy_text(const std::vector<Directive>& policy, const std::vector<std::string>& frozen,
                        const std::vector<std::string>& script_hashes) {
    std::string out;
    for (const Directive& d : policy) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
        bool is_frozen = false;
        for (const auto& f : frozen) is_frozen |= f == d.name;
        // Hashes go to script-src alone, and not even there when the caller has frozen it.
        if (d.name == "script-src" && !is_frozen)
            for (const auto& h : script_hashes) out += " " + h;
    }
    return out;
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    std::string out(policy);
    size_t at = out.find("script-src");
    if (at == std::string::npos) return out;
    // The hashes go in at the end of the directive: "script-src 'self'; img-src 'self'" gets them
    // before the semicolon. When script-src comes last there is no semicolon, so they go at the
    // end of the text.
    size_t end = out.find(';', at);
    if (end == std::string::npos) end = out.size();
    std::string extra;
    for (const auto& h : hashes) extra += " " + h;
    out.insert(end, extra);
    return out;
}

Version parse_version(std::string_view text) {
    Version v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // from_chars takes no leading space or sign for an unsigned number and reports overflow
        // through ec, so " 1.2.3", "-1.2.3" and a part too large for unsigned all throw.
        if (ec != std::errc() || next == p) throw std::runtime_error("bad version text");
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') throw std::runtime_error("bad version text");
            ++p;
        }
    }
    // All the text must be used up: "0.8.0" gives 0, 8 and 0, while "0.8.0-rc" throws here.
    if (p != end) throw std::runtime_error("bad version text");
    return v;
}

Context build_context(const AssetTable& assets, std::vector<std::string> page_scripts) {
    Context c;
    c.identity.identifier = build_app_id();
    c.policy = page_policy();
    // Browsers ignore 'unsafe-inline' in a directive that also carries a hash or nonce, so adding
    // one to style-src would switch off inline styles.
    c.frozen_directives = {"style-src"};
    std::string host = build_update_host();
    // With no update host the endpoint list stays empty, instead of holding a path without a
    // server. The placeholders in kUpdatePath are left unfilled here.
    if (!host.empty()) c.updater.endpoints.push_back(host + std::string(kUpdatePath));
    c.updater.pubkey = build_update_pubkey();
    // A malformed version in Identity throws here, so no Context is returned.
    c.package_version = parse_version(c.identity.version);
    c.assets = &assets;
    c.permissions = build_permissions();
    c.page_scripts = std::move(page_scripts);
    return c;
}

}  // namespace tomel
