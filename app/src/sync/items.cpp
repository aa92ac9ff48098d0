/*
 * Moves signature appearances and certificates between their local form and encrypted account
 * items, and words the errors of that exchange. Going up, a value is turned into JSON, sealed
 * under its kind, id and revision, and put to the remote; coming down, it is opened with the same
 * three, decoded and stored. An item therefore opens only if the reader passes what the writer
 * sealed with. Certificates fetched this way are stored under a password derived from the vault
 * key in Certs, so signature sync must be unlocked first.
 */
#include "sync/items.h"

#include <chrono>

#include "certs/cert_details.h"
#include "certs/cert_import.h"
#include "certs/cert_passwords.h"
#include "certs/key_policy.h"
#include "pdf/mod.h"
#include "zirn/vault_codec.h"
#include "zirn/vault_secret.h"
#include "zirn/profile_json.h"

namespace tomel {

using json = nlohmann::json;
using zirn::RemoteError;
using zirn::vault::Key32;

namespace {

// A missing or null field is simply absent; one of another type is absent too but sets bad. The
// flag is never cleared here, so one variable can collect the result of several calls.
std::optional<std::string> optional_text(const json& obj, const char* name, bool& bad) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Strict handling throws on text that is not UTF-8, so callers need a catch. Object keys come out
// sorted, so equal content gives equal text whatever order it was built in.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::strict); }

}  // namespace

// All or nothing: one field of the wrong type gives a default record instead of a half-read one.
// Fields that are merely missing keep their defaults.
AppearanceSync parse_appearance_sync(const json& style) {
    if (!style.is_object()) return {};
    auto it = style.find("sync");
    if (it == style.end() || !it->is_object()) return {};
    const json& s = *it;
    AppearanceSync out;
    bool bad = false;
    if (auto o = s.find("off"); o != s.end()) {
        if (!o->is_boolean()) return {};
        out.off = o->get<bool>();
    }
    if (auto r = s.find("rev"); r != s.end()) {
        // A non-negative integer may be held as signed or unsigned, depending on whether it was
        // parsed or set in code, so both are accepted. 7 passes; -1 and 7.0 do not.
        if (!r->is_number_unsigned() && !(r->is_number_integer() && r->get<int64_t>() >= 0)) return {};
        out.rev = r->get<uint64_t>();
    }
    if (auto h = s.find("hash"); h != s.end()) {
        if (!h->is_string()) return {};
        out.hash = h->get<std::string>();
    }
    out.uuid = optional_text(s, "uuid", bad);
    out.vault = optional_text(s, "vault", bad);
    if (bad) return {};
    return out;
}

json write_appearance_sync(const json& style, const AppearanceSync& sync) {
    if (!style.is_object()) return style;
    // The record is built anew and replaces the old one whole. Absent ids and an empty hash are
    // left out, which parse_appearance_sync reads back as absent. A style that is not an object
    // has no place for it and is returned unchanged.
    json rec = json::object();
    rec["off"] = sync.off;
    rec["rev"] = sync.rev;
    if (sync.uuid) rec["uuid"] = *sync.uuid;
    if (sync.vault) rec["vault"] = *sync.vault;
    if (!sync.hash.empty()) rec["hash"] = sync.hash;
    json out = style;
    out["sync"] = std::move(rec);
    return out;
}

json style_without_sync(const json& style) {
    json out = style;
    if (out.is_object()) out.erase("sync");
    return out;
}

// The sync record is left out because the hash is itself stored there: otherwise writing it would
// change the next result, and a new revision would look like an edit.
std::string appearance_hash(const json& style) {
    std::string text;
    try {
        text = dump(style_without_sync(style));
    } catch (const json::exception&) {
        // Text that is not UTF-8 hashes as its replacement form: still stable.
        text = style_without_sync(style).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // Keeps the first 32 hex digits, which are 128 bits of the digest. Stored hashes are compared
    // with this form, so the length cannot change without every style looking edited.
    return sha256_hex(text).substr(0, 32);
}

json appearance_plaintext(const json& style) {
    json out = json::object();
    // The local sync record stays on this device; only the style and a format number go into the
    // item.
    out["style"] = style_without_sync(style);
    out["v"] = 1;
    return out;
}

std::string style_id(const json& style) {
    // A style without a string id gives "", so has_style_with_id called with an empty id would
    // match any such style.
    if (style.is_object())
        if (auto it = style.find("id"); it != style.end() && it->is_string()) return it->get<std::string>();
    return "";
}

bool has_style_with_id(const std::vector<json>& styles, const std::string& id) {
    for (const json& s : styles)
        if (style_id(s) == id) return true;
    return false;
}

uint64_t base_revision(uint64_t rev, const std::optional<std::string>& vault, const std::optional<std::string>& current) {
    // A revision counts only in the vault it came from. With rev 7 and vault "a", a current vault
    // "a" gives 7; a current vault "b", or either one absent, gives 0, the base used for an item
    // that is not there yet.
    return vault && current && *vault == *current ? rev : 0;
}

Result<std::string> seal_item_json(const Key32& key, const std::string& kind, const std::string& id,
                                   uint64_t revision, const json& value) {
    std::string bytes;
    try {
        // Text that is not UTF-8 makes this throw; it is returned as a failure so that no
        // exception leaves the function.
        bytes = dump(value);
    } catch (const json::exception& e) {
        return Result<std::string>::fail(e.what());
    }
    zirn::vault::Secret plain(std::move(bytes));
    auto sealed = zirn::vault::seal_item(key, kind, id, revision, plain.view());
    if (sealed) return Result<std::string>::ok(std::move(*sealed));
    // The word before the colon is a code and the rest is for the user; item_note_text and
    // outcome_error split such texts at the first colon.
    if (sealed.error() == zirn::vault::VaultError::TooLarge)
        return Result<std::string>::fail(
            "too-large:This signature is too large to keep in your account. Use a smaller image.");
    return Result<std::string>::fail(std::string("It could not be encrypted (") +
                                     zirn::vault::error_text(sealed.error()) + ").");
}

Result<json> open_item_json(const Key32& key, const std::string& kind, const std::string& id, uint64_t revision,
                            const std::string& envelope) {
    auto opened = zirn::vault::open_item(key, kind, id, revision, envelope);
    if (!opened)
        return Result<json>::fail(std::string("An item in your account could not be opened (") +
                                  zirn::vault::error_text(opened.error()) + ").");
    // Text that does not parse gives a discarded value, not an exception. The returned JSON holds
    // the decrypted content in ordinary strings, so a caller that expects a key in it wipes it, as
    // download_identity does.
    json value = zirn::parse_profile_json(opened->view());
    if (value.is_discarded()) return Result<json>::fail("An item in your account is not one Tomel can read.");
    return Result<json>::ok(std::move(value));
}

zirn::RemoteResult<uint64_t> upload_appearance(const Key32& key, zirn::VaultRemote& remote, uint64_t base,
                                               const json& style, const std::string& id) {
    // Sealed for the revision the item will have once accepted, while the put names the one it
    // replaces. With base 4 it is sealed as 5 and sent with 4; a new item has base 0 and is sealed
    // as 1.
    Result<std::string> env = seal_item_json(key, "appearance", id, base + 1, appearance_plaintext(style));
    if (!env) return RemoteError{RemoteError::Kind::Message, 0, env.error()};
    return remote.put_item(id, "appearance", base, *env);
}

Result<KeyAndChain> open_certificate_for_sync(Certs& store, const std::string& id) {
    // No password is given, so this succeeds only for a certificate that can be opened without
    // asking. Otherwise the error text goes back to the caller, and identity_unlock_error can
    // reword it.
    Result<OpenedCertificate> opened = open_certificate(store, id, std::nullopt);
    if (!opened) return Result<KeyAndChain>::fail(opened.error());
    KeyAndChain kc;
    kc.pkcs8 = std::move(opened->key);
    kc.chain = std::move(opened->chain);
    return Result<KeyAndChain>::ok(std::move(kc));
}

RemoteError identity_unlock_error(const std::string& text) {
    // Both kinds of locked certificate get the same short advice; any other text is passed on
    // unchanged.
    if (text.starts_with("locked:") || text.starts_with("vault-locked:"))
        return RemoteError{RemoteError::Kind::Message, 0, "Unlock this certificate to sync it"};
    return RemoteError{RemoteError::Kind::Message, 0, text};
}

// Only builds the envelope; put_identity sends it. The revision is fixed at 1 because put_identity
// always sends base 0, so the pair creates an item and never replaces one.
zirn::RemoteResult<std::string> upload_identity(const Key32& key, const std::string& id, const std::string& name,
                                                const std::string& valid_from, const std::string& valid_until,
                                                const KeyAndChain& kc) {
    json item = json::object();
    item["name"] = name;
    item["created"] = valid_from;
    item["expires"] = valid_until;
    zirn::vault::Secret pk(zirn::vault::base64url_encode(kc.pkcs8.view()));
    item["pkcs8"] = std::string(pk.view());
    // The first entry of the chain is the certificate itself and goes under "cert"; the rest
    // follow under "chain". An empty chain gives an empty "cert".
    item["cert"] = zirn::vault::base64url_encode(kc.chain.empty() ? std::string() : kc.chain[0]);
    json rest = json::array();
    for (size_t i = 1; i < kc.chain.size(); ++i) rest.push_back(zirn::vault::base64url_encode(kc.chain[i]));
    item["chain"] = std::move(rest);
    // The result is checked only after the wipe below, so the key's text is cleared from the JSON
    // when sealing fails too.
    Result<std::string> env = seal_item_json(key, "identity", id, 1, item);
    // The key's text inside the JSON value goes with it.
    zirn::vault::wipe_string(item["pkcs8"].get_ref<std::string&>());
    if (!env) return RemoteError{RemoteError::Kind::Message, 0, env.error()};
    return *env;
}

zirn::RemoteResult<uint64_t> put_identity(zirn::VaultRemote& remote, const std::string& id,
                                          const std::string& envelope) {
    return remote.put_item(id, "identity", 0, envelope);
}

Result<KeyAndChain> import_identity_item(const json& value) {
    // False covers a value that is not an object, a missing field, one that is not a string and
    // one that does not decode.
    auto text_of = [&](const char* name, std::string& out) {
        if (!value.is_object()) return false;
        auto it = value.find(name);
        return it != value.end() && it->is_string() && zirn::vault::base64url_decode(it->get<std::string>(), out);
    };
    std::string key, cert;
    if (!text_of("pkcs8", key)) {
        // A failed decode may already have written part of the key.
        zirn::vault::wipe_string(key);
        return Result<KeyAndChain>::fail("A certificate in your account has no key.");
    }
    KeyAndChain kc;
    kc.pkcs8 = KeySecret(std::move(key));
    if (!text_of("cert", cert)) return Result<KeyAndChain>::fail("A certificate in your account is missing its certificate.");
    // The certificate goes first, the order upload_identity wrote and link_or_store_identity
    // relies on.
    kc.chain.push_back(std::move(cert));
    if (auto it = value.find("chain"); it != value.end() && it->is_array())
        for (const json& c : *it) {
            std::string der;
            // Further chain entries that cannot be decoded are skipped; only the key and the
            // certificate are required.
            if (c.is_string() && zirn::vault::base64url_decode(c.get<std::string>(), der)) kc.chain.push_back(std::move(der));
        }
    return Result<KeyAndChain>::ok(std::move(kc));
}

std::optional<std::string> download_identity(const Key32& key, const std::string& item_id, Certs& store,
                                             const std::string& local_id, bool off, const std::string& current_vault,
                                             const zirn::RemoteItem& item) {
    Result<json> value = open_item_json(key, "identity", item_id, item.rev, item.envelope);
    if (!value) return value.error();
    Result<KeyAndChain> kc = import_identity_item(*value);
    // Wiped before kc is checked, so the key's text is cleared whether or not the import worked.
    if (value->is_object() && value->contains("pkcs8") && (*value)["pkcs8"].is_string())
        zirn::vault::wipe_string((*value)["pkcs8"].get_ref<std::string&>());
    if (!kc) return kc.error();
    // Deletion comes after opening and decoding, so an item that cannot be read leaves the local
    // certificate in place.
    if (auto e = delete_certificate(store, local_id)) return e;
    Result<CertInfo> stored = store_account_certificate(store, *kc, SyncMeta{off, item_id, item.rev, current_vault});
    if (!stored) return stored.error();
    return std::nullopt;
}

std::optional<std::string> link_or_store_identity(Certs& store, const SyncMeta& sync, const KeyAndChain& kc) {
    // at() throws on an empty chain, so callers must supply the certificate; import_identity_item
    // does so on success.
    std::string fingerprint = sha256_hex(kc.chain.at(0));
    for (const CertInfo& info : list_certificates(store))
        if (info.fingerprint == fingerprint) return set_certificate_sync(store, info.id, sync);
    Result<CertInfo> stored = store_account_certificate(store, kc, sync);
    if (!stored) return stored.error();
    return std::nullopt;
}

Result<CertInfo> store_account_certificate(Certs& store, const KeyAndChain& kc, const SyncMeta& sync) {
    if (Result<SigningKey> k = classify_signing_key(kc.pkcs8.view()); !k) return Result<CertInfo>::fail(k.error());
    // The password is derived from this id, so there is nothing to store under without it.
    if (!sync.uuid) return Result<CertInfo>::fail("the item has no id");
    std::string password;
    std::optional<std::string> vault_id;
    {
        // The password and the vault id are taken under one lock, so they belong to the same
        // vault. The lock is released before the certificate is stored.
        auto g = store.vault_mu.lock();
        if (!g) return Result<CertInfo>::fail("poisoned lock: another task failed inside");
        if (!store.vault_key) return Result<CertInfo>::fail("vault-locked:Unlock signature sync first.");
        password = derived_password(*store.vault_key, *sync.uuid);
        vault_id = store.vault_id;
    }
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    CertMeta meta;
    // A clock set before 1970 gives a negative count, which is taken as 0.
    meta.added = format_unix_time(now < 0 ? 0 : now);
    meta.sync = sync;
    // Records which item id and which vault the password came from, so that it can be derived
    // again; stranded_certificates reads the vault back.
    meta.derived = sync.uuid;
    meta.derived_vault = vault_id;
    Result<CertInfo> out = store_certificate(store, kc.pkcs8.view(), kc.chain, password, false, meta);
    zirn::vault::wipe_string(password);
    return out;
}

std::vector<std::pair<std::string, std::string>> stranded_certificates(Certs& store, const std::vector<CertInfo>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const CertInfo& info : list) {
        if (!info.stranded) continue;
        CertMeta meta = read_certificate_meta(store, info.id);
        // Pairs a local id with the vault its password came from. A stranded certificate with no
        // recorded vault is left out.
        if (meta.derived_vault) out.emplace_back(info.id, *meta.derived_vault);
    }
    return out;
}

std::string item_note_text(const RemoteError& error) {
    switch (error.kind) {
        case RemoteError::Kind::Rate: return "Waiting to send";
        case RemoteError::Kind::Quota: return "No room in your account";
        case RemoteError::Kind::Offline: return "Waiting for connection";
        default: break;
    }
    std::string t = zirn::sync_error_text(error);
    size_t colon = t.find(':');
    // Drops the code and keeps the sentence: "too-large:This signature is..." becomes "This
    // signature is...".
    return colon == std::string::npos ? t : t.substr(colon + 1);
}

void outcome_error(SyncOutcome& outcome, const RemoteError& error) {
    std::string t = zirn::sync_error_text(error);
    size_t colon = t.find(':');
    if (colon == std::string::npos) {
        outcome.state = "error";
        outcome.message = t;
    } else {
        // A text such as "vault-locked:Unlock signature sync first." gives the state
        // "vault-locked" and the sentence as message; without a colon the state is "error".
        outcome.state = t.substr(0, colon);
        outcome.message = t.substr(colon + 1);
    }
}

std::string sync_outcome_json(const SyncOutcome& o) {
    // Fixed layout: an ordered_json keeps the declared order.
    nlohmann::ordered_json out;
    out["state"] = o.state;
    out["message"] = o.message;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Writing and parsing again converts each style to the ordered type. Bad UTF-8 is replaced
    // here, so one damaged style does not make the whole answer throw.
    for (const json& s : o.appearances) list.push_back(nlohmann::ordered_json::parse(s.dump(-1, ' ', false, json::error_handler_t::replace)));
    out["appearances"] = std::move(list);
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    for (const auto& [k, v] : o.status) status[k] = v;
    out["status"] = std::move(status);
    out["sent"] = o.sent;
    out["received"] = o.received;
    out["removed"] = o.removed;
    out["copies"] = o.copies;
    out["certificatesChanged"] = o.certificates_changed;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tomel
