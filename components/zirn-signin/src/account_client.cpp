/*
 * Signs the user in and out of an account site and makes the requests that need the token. The
 * settings file and the token store are the only state: each call reads the token and the site
 * afresh, and nothing is kept between calls. A site must pass is_secure_site before a code or
 * token goes out to it. Exchange, store and sign-out return an error sentence, or none on success,
 * while the GET calls return an answer that holds either a response or an error. Token strings are
 * wiped once they have been used.
 */
#include "zirn/account_client.h"

#include "http.h"
#include "zirn/settings.h"
#include "zirn/text.h"
#include "zirn/profile_json.h"

namespace zirn {

using nlohmann::json;

namespace {

// Sees only what the file itself holds.
struct FileOnly final : TokenStore {
    std::optional<std::string> get() override { return std::nullopt; }
    void put(const std::string&) override {}
    void erase() override {}
};

// Works on decoded code points, not bytes: C0, DEL and the C1 range up to U+009F. A continuation
// byte of a longer character is therefore not taken for a control.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Trailing slashes go because the routes appended later begin with one. A setting of nothing but
// slashes ends up empty, which account_site_url treats as unset.
std::string trim_site(std::string_view text) {
    std::string s(trim_unicode_space(text));
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Fills in what the service decides and turns a transport failure into a sentence. The caller must
// set call.total itself, since sign_out has its own. None means only that an answer came: a 404 or
// 500 also gets here as success, so callers look at reply.status.
std::optional<std::string> perform(http::Call& call, const AccountService& service, http::Reply& reply) {
    call.user_agent = service.user_agent;
    call.connect = service.connect_timeout;
    switch (http::perform(call, reply)) {
        case http::Failure::None: return std::nullopt;
        case http::Failure::NoClient: return std::string("Could not start a connection: the HTTP client could not be made");
        case http::Failure::TimedOut: return service.service_name + " took too long to answer.";
        case http::Failure::Unreachable: break;
    }
    return "Could not reach " + service.service_name + ".";
}

// Text that does not parse becomes null, so callers need a single is_object test for a bad body
// and for a body of the wrong shape.
json parse_body(const std::string& body) {
    json parsed = zirn::parse_profile_json(body);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

json site_setting(const SettingsMap& settings) {
    auto it = settings.find("accountSite");
    return it == settings.end() ? json(nullptr) : *it;
}

}  // namespace

// Put together by hand, which keeps status ahead of body; a json object would sort its keys. The
// replace handler turns ill-formed UTF-8 into U+FFFD where dump would otherwise throw.
std::string account_response_json(const AccountResponse& r) {
    return "{\"status\":" + std::to_string(r.status) +
           ",\"body\":" + r.body.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

std::optional<std::string> authority_after_scheme(std::string_view text, std::string_view scheme) {
    if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = text.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return std::nullopt;
    // With an "@" the real host is what follows it, so "localhost@other" would pass for local by
    // its first part. A backslash is read as a slash by some URL parsers, which would move the end
    // of the host.
    for (char32_t c : utf8_decode_lossy(authority))
        if (c == '@' || c == '\\' || is_unicode_white_space(c) || is_control(c)) return std::nullopt;
    return std::string(authority);
}

// True for https with any well-formed authority, and for http only when the host is this machine,
// where the token does not cross a network.
bool is_secure_site(std::string_view raw) {
    std::string_view text = trim_unicode_space(raw);
    if (authority_after_scheme(text, "https://")) return true;
    std::optional<std::string> authority = authority_after_scheme(text, "http://");
    if (!authority) return false;
    std::string host, rest;
    // The bracketed form comes first because its own colons would mislead the split at the first
    // colon below. "[::1]:8080" gives the rest ":8080".
    if (authority->rfind("[::1]", 0) == 0) {
        host = "[::1]";
        rest = authority->substr(5);
    } else {
        size_t colon = authority->find(':');
        host = authority->substr(0, colon);
        rest = colon == std::string::npos ? "" : authority->substr(colon);
    }
    // What follows the host must be a colon and at least one digit, so "localhost:" and "[::1]x"
    // are both refused.
    if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() < 2) return false;
        for (size_t i = 1; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9') return false;
    }
    // Whole-string comparison: a name that merely begins with "localhost" does not match.
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A setting that is missing, not a string or blank falls back to the default site, and the default
// has to pass the same check. The error is written only on refusal and may be a null pointer, as
// sign_out passes.
std::optional<std::string> account_site_url(const json& setting, const AccountService& service, std::string* error) {
    std::string candidate;
    if (setting.is_string()) candidate = trim_site(setting.get<std::string>());
    if (candidate.empty()) candidate = service.default_site;
    if (is_secure_site(candidate)) return candidate;
    if (error) *error = kInsecureSite;
    return std::nullopt;
}

// This read can also write: a token found in the settings file itself is saved again through the
// real token store. An empty token counts as none. The returned copy is the caller's to wipe.
std::optional<std::string> read_account_token(const std::string& path, TokenStore& tokens) {
    SettingsMap settings = read_settings_file(path, tokens);
    auto it = settings.find(kAccountToken);
    if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    std::string token = it->get<std::string>();
    FileOnly file_only;
    // The second read goes through a store that holds nothing, so a token seen here can only have
    // come from the file.
    SettingsMap in_file = read_settings_file(path, file_only);
    // A failed save is ignored: the token is still good for this call, and the next read tries
    // again.
    if (in_file.contains(kAccountToken)) (void)write_setting(path, kAccountToken, token, tokens);
    return token;
}

std::optional<std::string> store_account_token(const std::string& path, TokenStore& tokens, const std::string& token) {
    return write_setting(path, kAccountToken, token, tokens);
}

bool has_account_token(const std::string& path, TokenStore& tokens) {
    std::optional<std::string> token = read_account_token(path, tokens);
    // Wiping empties the string but leaves the optional engaged, so has_value still gives the
    // right answer.
    if (token) wipe_text(*token);
    return token.has_value();
}

// The site is resolved first, so a refused site never receives the code. Returns none only when
// the token has been stored.
std::optional<std::string> exchange_code_for_token(const std::string& path, TokenStore& tokens,
                                                   const AccountService& service, const std::string& code,
                                                   const std::string& verifier) {
    std::string error;
    std::optional<std::string> site = account_site_url(site_setting(read_settings_file(path, tokens)), service, &error);
    if (!site) return error;
    http::Call call;
    call.post = true;
    call.url = *site + "/api/token/";
    call.json_body = json{{"code", code}, {"verifier", verifier}}.dump(-1, ' ', false, json::error_handler_t::replace);
    call.total = service.request_timeout;
    http::Reply reply;
    if (auto failed = perform(call, service, reply)) return failed;
    json body = parse_body(reply.body);
    // The raw answer may hold the token. The parsed copy lives on in body and is wiped at the end.
    wipe_text(reply.body);
    if (reply.status < 200 || reply.status > 299) {
        if (body.is_object() && body.contains("error") && body["error"].is_string())
            return body["error"].get<std::string>();
        return std::string("The site would not issue a token.");
    }
    // The order matters: get_ref throws on a value of another type, and [] on a missing key would
    // add a null member. A 204 ends here too, as its empty body is no object.
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
        body["token"].get_ref<const std::string&>().empty())
        return std::string("The site did not send a token.");
    std::string token = body["token"].get<std::string>();
    std::optional<std::string> stored = store_account_token(path, tokens, token);
    wipe_text(token);
    wipe_text(body["token"].get_ref<std::string&>());
    return stored;
}

// Three outcomes: no token gives status 0 with a null body and sends nothing; a refused site or a
// transport failure gives an error; any HTTP answer, a 500 included, gives a response.
AccountAnswer authorized_get(const std::string& path, TokenStore& tokens, const AccountService& service,
                             const std::string& route, bool forget_on_401) {
    std::optional<std::string> token = read_account_token(path, tokens);
    if (!token) return {AccountResponse{0, nullptr}, {}};
    std::string error;
    std::optional<std::string> site = account_site_url(site_setting(read_settings_file(path, tokens)), service, &error);
    if (!site) {
        wipe_text(*token);
        return {std::nullopt, error};
    }
    http::Call call;
    call.url = *site + route;
    call.bearer = std::move(token);
    call.total = service.request_timeout;
    http::Reply reply;
    std::optional<std::string> failed = perform(call, service, reply);
    // Done before the failure is looked at, so both ways out pass through it.
    wipe_text(*call.bearer);
    if (failed) return {std::nullopt, *failed};
    AccountResponse response{static_cast<uint16_t>(reply.status), parse_body(reply.body)};
    // The 401 response still goes back to the caller once the account is cleared. If clearing
    // fails, that error replaces it, so the caller learns that the token may still be there.
    if (forget_on_401 && reply.status == 401)
        if (std::optional<std::string> cleared = clear_account(path, tokens)) return {std::nullopt, *cleared};
    return {std::move(response), {}};
}

AccountAnswer fetch_whoami(const std::string& path, TokenStore& tokens, const AccountService& service) {
    return authorized_get(path, tokens, service, "/api/whoami/", true);
}

// A 401 here leaves the token in place; forgetting it is left to fetch_whoami.
AccountAnswer fetch_destinations(const std::string& path, TokenStore& tokens, const AccountService& service) {
    return authorized_get(path, tokens, service, "/api/destinations/", false);
}

// Telling the site is best effort: a refused site, a time-out or an error status changes nothing,
// and the account is cleared locally in any case. Only a failure of that clearing is returned. The
// caller's total bounds how long a silent site can hold this up.
std::optional<std::string> sign_out(const std::string& path, TokenStore& tokens, const AccountService& service,
                                    std::chrono::milliseconds total) {
    std::optional<std::string> token = read_account_token(path, tokens);
    if (token) {
        std::optional<std::string> site =
            account_site_url(site_setting(read_settings_file(path, tokens)), service, nullptr);
        if (site) {
            http::Call call;
            call.post = true;
            call.url = *site + "/api/sign-out/";
            call.bearer = *token;
            call.total = total;
            http::Reply ignored;
            (void)perform(call, service, ignored);
            wipe_text(*call.bearer);
        }
        wipe_text(*token);
    }
    return clear_account(path, tokens);
}

}  // namespace zirn
