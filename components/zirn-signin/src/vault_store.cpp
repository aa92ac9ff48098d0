/*
 * Talks to the account's signature API and turns its answers into typed results or a RemoteError.
 * resolve_account_site finds the site and token, build_sync_client makes an HttpRemote from such a
 * pair, and the client's requests go through send. ok_body lets only status 200 through and has
 * answer_error_text judge the rest; the calling method then checks the shape of the JSON before it
 * returns a value. sync_error_text finally turns an error into one line of text.
 */
#include "zirn/vault_store.h"

#include "http.h"
#include "zirn/keyring.h"
#include "zirn/settings.h"
#include "zirn/text.h"
#include "zirn/vault_codec.h"
#include "zirn/profile_json.h"

namespace zirn {

using nlohmann::json;
using Kind = RemoteError::Kind;

namespace {

RemoteError offline(std::string text) { return {Kind::Offline, 0, std::move(text)}; }
RemoteError message(std::string text) { return {Kind::Message, 0, std::move(text)}; }

// Only a non-negative whole number counts: 7 is read, while -1, 7.0 and "7" give nothing.
std::optional<uint64_t> unsigned_member(const json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// An absent member and one of the wrong type both read as empty text, so callers can compare error
// codes without further checks.
std::string text_member(const json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The strict handler throws on invalid UTF-8, so a record or envelope is not quietly altered by
// replacement characters.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

std::string trim_site(std::string_view text) {
    std::string s(trim_unicode_space(text));
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool usable_kind(const std::string& kind) { return kind == "identity" || kind == "appearance"; }

}  // namespace

// Takes digits with blanks around them and one leading plus: " +30 " gives 30. Empty text, a date
// or a number beyond 64 bits gives nothing, and answer_error_text then turns to the body for the
// wait.
std::optional<uint64_t> read_retry_after(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so n cannot wrap. With n = 1844674407370955161, a last digit
        // of 5 gives exactly UINT64_MAX and passes; for 6 the bound drops to 1844674407370955160
        // and the number is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// The status picks the case and the body's error code refines it: 409 with "rev" is a revision
// conflict, 409 with "vault" a lost vault, and 409 with another code a plain refusal. The number
// in the result is the site's revision for Rev and a wait in seconds for Rate.
RemoteError answer_error_text(const std::string& service, uint16_t status, const json& body,
                              std::optional<uint64_t> retry_after) {
    std::string code = text_member(body, "error");
    std::string refused = service + " refused that (" + std::to_string(status) + " " + code + ").";
    switch (status) {
        case 401: return {Kind::SignedOut, 0, {}};
        case 404: return {code == "vault" ? Kind::VaultGone : Kind::Missing, 0, {}};
        case 409:
            if (code == "rev") return {Kind::Rev, unsigned_member(body, "rev").value_or(0), {}};
            if (code == "vault") return {Kind::VaultGone, 0, {}};
            return message(refused);
        case 413:
            if (code == "quota") return {Kind::Quota, 0, {}};
            return message("too-large:This signature is too large to keep in your account. Use a smaller image.");
        case 429:
            // The caller's retry_after wins over the body's "retry"; with neither, the wait is 60
            // seconds.
            return {Kind::Rate, retry_after ? *retry_after : unsigned_member(body, "retry").value_or(60), {}};
        default: break;
    }
    // A server error counts as Offline, a state that may pass. Other statuses not listed above,
    // redirects included, are refusals.
    if (status >= 500)
        return offline(service + " could not do that just now (" + std::to_string(status) +
                       (code.empty() ? "" : ", " + code) + ").");
    return message(refused);
}

// Both members are required. A missing rev is not filled in with 0, as list does for the vault;
// the whole reference is refused.
std::optional<ItemRef> read_item_ref(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    auto rev = value.find("rev");
    if (id == value.end() || !id->is_string() || rev == value.end() || !rev->is_number_unsigned()) return std::nullopt;
    return ItemRef{id->get<std::string>(), rev->get<uint64_t>()};
}

// Each kind but Message gets a code and a colon in front of its text. A Message is returned as it
// is, so answer_error_text writes the "too-large:" prefix itself.
std::string sync_error_text(const RemoteError& e) {
    switch (e.kind) {
        case Kind::SignedOut: return "signed-out:You are no longer signed in to Kestrune. Sign in again to sync.";
        case Kind::Rate:
            return "rate:The account is busy. Tomel will try again in " + std::to_string(e.number) + " seconds.";
        case Kind::Rev: return "rev:Another device changed this at the same time.";
        case Kind::VaultGone: return "vault-gone:Your account no longer has the signatures you synced.";
        case Kind::Missing: return "missing:That is no longer in your account.";
        case Kind::Quota: return "quota:Your account has no room for more signatures.";
        case Kind::Offline: return "offline:" + e.text;
        case Kind::Message: break;
    }
    return e.text;
}

std::optional<AccountSite> resolve_account_site(const std::string& path, TokenStore& tokens,
                                                const AccountService& service, std::string* error) {
    // Cleared first so that a caller can tell two empty results apart: no token leaves the error
    // empty, while a refused site is reported by account_site_url.
    if (error) error->clear();
    std::optional<std::string> token = read_account_token(path, tokens);
    if (!token) return std::nullopt;
    SettingsMap settings = read_settings_file(path, tokens);
    auto it = settings.find("accountSite");
    std::optional<std::string> site =
        account_site_url(it == settings.end() ? json(nullptr) : *it, service, error);
    if (!site) {
        // The token was read before the site was judged, so this exit has to wipe it. On success
        // it moves into the result instead.
        wipe_text(*token);
        return std::nullopt;
    }
    AccountSite out{*site, std::move(*token)};
    return out;
}

std::unique_ptr<HttpRemote> build_sync_client(const std::string& site, const std::string& token,
                                              const AccountService& service, SyncLimits limits) {
    http::install_tls_provider();
    // The base ends in a slash and the request paths do not begin with one, so "vault/" lands at
    // /api/signatures/vault/. trim_site drops the site's own trailing slashes, which would
    // otherwise double.
    return std::make_unique<HttpRemote>(trim_site(site) + "/api/signatures/", token, service.service_name, limits);
}

HttpRemote::HttpRemote(std::string base, std::string token, std::string service_name, SyncLimits limits)
    : base_(std::move(base)), token_(std::move(token)), service_(std::move(service_name)), limits_(limits) {}

HttpRemote::~HttpRemote() { wipe_text(token_); }

// Only transport trouble is an error here. An answer with any status comes back as a response, and
// ok_body judges it.
RemoteResult<SyncResponse> HttpRemote::send(bool post, const std::string& path, const std::string& body) {
    http::Call call;
    call.post = post;
    call.url = base_ + path;
    // Left unset for a GET. The delete calls post an empty text, which still sets it.
    if (post) call.json_body = body;
    call.bearer = token_;
    call.user_agent = kSyncUserAgent;
    call.connect = limits_.connect;
    call.total = limits_.total;
    http::Reply reply;
    http::Failure failed = http::perform(call, reply);
    // The call's copy of the token is wiped before the outcome is looked at, so the early returns
    // below cannot skip it.
    wipe_text(*call.bearer);
    switch (failed) {
        case http::Failure::None: break;
        case http::Failure::TimedOut: return offline(service_ + " took too long to answer.");
        case http::Failure::NoClient:
            return offline("Could not start a connection: the HTTP client could not be made");
        case http::Failure::Unreachable: return offline("Could not reach " + service_ + ".");
    }
    SyncResponse r;
    r.status = static_cast<uint16_t>(reply.status);
    if (reply.retry_after) r.retry_after = read_retry_after(*reply.retry_after);
    json parsed = zirn::parse_profile_json(reply.body);
    // A body that is not JSON is no error at this point: a 500 with an HTML page still has a
    // status to report, and r.body keeps its initial value.
    if (!parsed.is_discarded()) r.body = std::move(parsed);
    return r;
}

RemoteResult<SyncResponse> HttpRemote::sync_get(const std::string& path) { return send(false, path, {}); }
RemoteResult<SyncResponse> HttpRemote::sync_send_json(const std::string& path, const std::string& body) {
    return send(true, path, body);
}

namespace {

// The 200 answer's body, or the error the answer stands for.
RemoteResult<json> ok_body(RemoteResult<SyncResponse> r, const std::string& service) {
    if (!r) return r.error();
    // Exactly 200 is required, so a 201 or 204 becomes an error as well.
    if (r->status != 200) return answer_error_text(service, r->status, r->body, r->retry_after);
    return std::move(r->body);
}

// Reported as Offline, so a malformed answer is not mistaken for a refusal or for a missing item.
RemoteError not_understood(const std::string& service) {
    return offline(service + " gave an answer Tomel does not understand.");
}

// A write answered with 200 but no readable rev is an error, since the caller would not know which
// revision it now has.
RemoteResult<uint64_t> new_rev(RemoteResult<json> body, const std::string& service) {
    if (!body) return body.error();
    if (std::optional<uint64_t> rev = unsigned_member(*body, "rev")) return *rev;
    return not_understood(service);
}

}  // namespace

RemoteResult<VaultListing> HttpRemote::list() {
    RemoteResult<json> body = ok_body(sync_get(""), service_);
    if (!body) return body.error();
    const json& b = *body;
    auto items = b.is_object() ? b.find("items") : b.end();
    // The object test comes first, so the end iterator picked for other types is not dereferenced.
    if (!b.is_object() || items == b.end() || !items->is_array()) return not_understood(service_);
    VaultListing out;
    // A vault the client cannot read would pass for another vault and move
    // the key aside; only an absent or null one means the account has none.
    auto vault = b.find("vault");
    if (vault != b.end() && !vault->is_null()) {
        auto id = vault->is_object() ? vault->find("id") : vault->end();
        if (!vault->is_object() || id == vault->end() || !id->is_string()) return not_understood(service_);
        // The id alone identifies the vault here; an unreadable rev becomes 0 and does not fail
        // the listing.
        out.vault = ItemRef{id->get<std::string>(), unsigned_member(*vault, "rev").value_or(0)};
    }
    // A run reads a missing item as one the account dropped: a listing with
    // an element it cannot read must not be taken for a shorter listing.
    for (const json& element : *items) {
        std::optional<ItemRef> ref = read_item_ref(element);
        if (!ref) return not_understood(service_);
        out.items.push_back(std::move(*ref));
    }
    return out;
}

RemoteResult<RemoteRecord> HttpRemote::get_record() {
    RemoteResult<json> body = ok_body(sync_get("vault/"), service_);
    if (!body) return body.error();
    const json& b = *body;
    auto record = b.is_object() ? b.find("record") : b.end();
    if (!b.is_object() || record == b.end() || !record->is_object())
        return offline(service_ + " sent a vault Tomel cannot read.");
    std::optional<uint64_t> rev = unsigned_member(b, "rev");
    if (!rev) return not_understood(service_);
    // The record is written out again from the parsed value, so spacing and key order may differ
    // from what the site sent while the content is the same.
    return RemoteRecord{compact(*record), *rev};
}

// base_rev names the revision this change starts from. If the site answers 409 with "rev", the
// caller gets Kind::Rev with the site's revision in number.
RemoteResult<uint64_t> HttpRemote::put_record(uint64_t base_rev, const std::string& record) {
    return new_rev(ok_body(sync_send_json("vault/?base_rev=" + std::to_string(base_rev), record), service_), service_);
}

RemoteDone HttpRemote::delete_vault() {
    RemoteResult<json> body = ok_body(sync_send_json("vault/delete/", ""), service_);
    if (!body) return body.error();
    return std::monostate{};
}

RemoteResult<RemoteItem> HttpRemote::get_item(const std::string& id) {
    // Checked before the id becomes part of the URL. A bad id counts here as something the site
    // sent, hence Offline; put_item and delete_item report it as a Message about the request.
    if (!vault::valid_item_id(id)) return offline(service_ + " sent an item Tomel cannot read.");
    RemoteResult<json> body = ok_body(sync_get("items/" + id + "/"), service_);
    if (!body) return body.error();
    const json& b = *body;
    auto envelope = b.is_object() ? b.find("envelope") : b.end();
    if (!b.is_object() || envelope == b.end() || !envelope->is_object())
        return offline(service_ + " sent an item Tomel cannot read.");
    std::optional<uint64_t> rev = unsigned_member(b, "rev");
    if (!rev) return not_understood(service_);
    // The kind is not tested here, and an absent one arrives as empty text, so the caller has to
    // judge it.
    return RemoteItem{text_member(b, "kind"), compact(*envelope), *rev};
}

RemoteResult<uint64_t> HttpRemote::put_item(const std::string& id, const std::string& kind, uint64_t base_rev,
                                            const std::string& envelope) {
    // Both texts are joined into the URL without escaping, so they are checked before anything is
    // sent. The path then reads like items/<id>/?kind=identity&base_rev=3.
    if (!vault::valid_item_id(id) || !usable_kind(kind))
        return message("Tomel could not send that item: its id or kind is not one the account keeps.");
    return new_rev(ok_body(sync_send_json("items/" + id + "/?kind=" + kind + "&base_rev=" + std::to_string(base_rev),
                                          envelope),
                           service_),
                   service_);
}

RemoteDone HttpRemote::delete_item(const std::string& id) {
    // The same id check as in put_item, needed because the id is part of the path.
    if (!vault::valid_item_id(id))
        return message("Tomel could not send that item: its id or kind is not one the account keeps.");
    RemoteResult<json> body = ok_body(sync_send_json("items/" + id + "/delete/", ""), service_);
    if (!body) return body.error();
    return std::monostate{};
}

}  // namespace zirn
