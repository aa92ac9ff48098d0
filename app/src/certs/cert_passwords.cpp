/*
 * Finds the password that opens a stored key file, and remembers, forgets or replaces it.
 * open_certificate is the centre: it tries the password given, the session cache, the system
 * keyring and last a password derived from the vault key. The keyring is reached through hooks on
 * Certs that use_keyring installs, and a missing hook counts as no keyring. The session cache is
 * guarded by session_mu, the vault id and key by vault_mu. rekey_old_vault_certificate moves a
 * derived certificate to the current vault key in steps that can be resumed after an interruption.
 */
#include "certs/cert_passwords.h"

#include <openssl/hmac.h>

#include <fstream>
#include <sstream>

#include "base/config.h"
#include "base/lock.h"

namespace tomel {

namespace {

// Every device that shares a vault derives the same password: never change it.
constexpr std::string_view kDerivedLabel = "Tomel certificate password 1";
// Stops the build if an edit changes the label's length, since another label would derive other
// passwords and existing key files would no longer open.
static_assert(kDerivedLabel.size() == 28);

constexpr const char* kOldVault =
    "old-vault:This certificate came from your earlier sync setup. Enter the old sync passphrase to keep using it.";
constexpr const char* kVaultLocked =
    "vault-locked:This certificate came from your Kestrune account. Unlock signature sync with your sync passphrase "
    "to use it.";

bool read_bytes(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    // The input stream is tested and not the string stream, because copying an empty file sets a
    // failure flag on the latter. An empty file therefore reads as "" with success, and out is
    // left alone on failure.
    if (in.bad()) return false;
    out = s.str();
    return true;
}

// Base64 with the URL alphabet and no padding. Each full group of three bytes gives four
// characters, two left over give three and one gives two, so a 32-byte MAC becomes 40 + 3 = 43
// characters.
std::string base64url(const unsigned char* p, size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        if (i + 1 < n) out += a[(v >> 6) & 63];
        if (i + 2 < n) out += a[v & 63];
    }
    return out;
}

}  // namespace

// The hooks share ownership of the keyring, so it lives as long as they do. derived_held holds a
// reference to the store itself, so the store must stay at its address while that hook can be
// called. Whether the keyring is turned off is asked at each call, so a change takes effect
// without installing the hooks again.
void use_keyring(Certs& store, std::shared_ptr<zirn::Keyring> keyring, const std::string& app_id) {
    std::string service = app_id + ".certificates";
    store.keyring_get = [keyring, service](const std::string& id) -> std::optional<std::string> {
        if (zirn::keyring_turned_off()) return std::nullopt;
        return keyring->get(service, id);
    };
    // Works on a copy of the get hook taken now; replacing keyring_get later does not change it.
    // The password fetched just to learn that it exists is wiped at once.
    store.keyring_has = [get = store.keyring_get](const std::string& id) {
        std::optional<std::string> p = get(id);
        if (!p) return false;
        zirn::wipe_text(*p);
        return true;
    };
    // An empty result means the password was stored; a text is the reason it was not.
    store.keyring_set = [keyring, service](const std::string& id,
                                           const std::string& password) -> std::optional<std::string> {
        if (zirn::keyring_turned_off()) return kKeyringOff;
        std::optional<zirn::KeyringRefusal> r = keyring->set(service, id, "Tomel certificate password", password);
        if (!r) return std::nullopt;
        if (r->locked) return kKeyringLocked;
        if (r->unavailable) return kNoKeyring;
        return "The system keyring did not take the password (" + r->message + ").";
    };
    store.keyring_forget = [keyring, service](const std::string& id) {
        if (!zirn::keyring_turned_off()) keyring->clear(service, id);
    };
    store.derived_held = [&store](const std::string& derived, const std::string& derived_vault) {
        CertMeta m;
        m.derived = derived;
        if (!derived_vault.empty()) m.derived_vault = derived_vault;
        return held_derived_password(store, m).has_value();
    };
}

void use_system_keyring_unless_set(Certs& store) {
    // Only the get hook is tested, so a caller that set it beforehand keeps its whole set of
    // hooks, including those it left empty.
    if (store.keyring_get) return;
    use_keyring(store, std::make_shared<zirn::SecretServiceKeyring>(build_app_id()), build_app_id());
}

std::optional<std::string> keyring_get_password(Certs& store, const std::string& id) {
    return store.keyring_get ? store.keyring_get(id) : std::nullopt;
}

std::optional<std::string> keyring_set_password(Certs& store, const std::string& id, const std::string& password) {
    return store.keyring_set ? store.keyring_set(id, password) : std::optional<std::string>(kNoKeyring);
}

void keyring_delete_password(Certs& store, const std::string& id) {
    if (store.keyring_forget) store.keyring_forget(id);
}

void session_put(Certs& store, const std::string& id, const std::string& password) {
    if (auto g = store.session_mu.lock()) {
        std::string& slot = store.session_passwords[id];
        // Wiped before the assignment, which may move to a larger buffer and free the old one with
        // the previous password still in it.
        zirn::wipe_text(slot);
        slot = password;
    }
}

void session_forget(Certs& store, const std::string& id) {
    if (auto g = store.session_mu.lock()) {
        auto it = store.session_passwords.find(id);
        if (it == store.session_passwords.end()) return;
        zirn::wipe_text(it->second);
        store.session_passwords.erase(it);
    }
}

// The password is an HMAC-SHA-256 under the vault key over the label followed by the certificate's
// derived value, written as 43 characters. It depends on nothing else, so it can be recomputed at
// need and does not have to be stored.
std::string derived_password(const std::array<unsigned char, 32>& vault_key, std::string_view derived) {
    std::string message(kDerivedLabel);
    message += derived;
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), vault_key.data(), static_cast<int>(vault_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &n);
    std::string out = base64url(mac, n);
    // These bytes are the password in another form, so they are wiped too.
    OPENSSL_cleanse(mac, sizeof mac);
    return out;
}

// Gives nothing for a certificate that is not derived, for one that is_stranded reports, or while
// no vault key is held. open_certificate sorts these cases out again to choose its message.
std::optional<SecretText> held_derived_password(Certs& store, const CertMeta& meta) {
    if (!meta.derived || is_stranded(store, meta)) return std::nullopt;
    auto g = store.vault_mu.lock();
    if (!g || !store.vault_key) return std::nullopt;
    return SecretText(derived_password(*store.vault_key, *meta.derived));
}

Result<OpenedCertificate> open_certificate(Certs& store, std::string_view id_view,
                                           std::optional<std::string_view> given) {
    using R = Result<OpenedCertificate>;
    // The id becomes part of a file path below, so it is checked before anything else uses it.
    if (auto bad = check_certificate_id(id_view)) return R::fail(*bad);
    std::string id(id_view);
    std::optional<SecretText> password;
    // An empty password counts as none given, and the search goes on to the remembered ones.
    if (given && !given->empty()) password.emplace(*given);
    if (!password)
        if (auto g = store.session_mu.lock()) {
            auto it = store.session_passwords.find(id);
            if (it != store.session_passwords.end()) password.emplace(it->second);
        }
    if (!password)
        if (std::optional<std::string> k = keyring_get_password(store, id)) {
            password.emplace(std::move(*k));
            // Moving a short string can copy its characters and leave them in the source, so the
            // source is wiped as well.
            zirn::wipe_text(*k);
        }
    CertMeta meta = read_certificate_meta(store, id);
    if (!password) password = held_derived_password(store, meta);
    if (!password) {
        // No source had a password, and the message depends on why: the certificate belongs to an
        // earlier vault, it has a password the user must type, or its vault is locked.
        if (is_stranded(store, meta)) return R::fail(kOldVault);
        if (!meta.derived) return R::fail(kLocked);
        return R::fail(kVaultLocked);
    }
    std::string bytes;
    if (!read_bytes(certificate_path(store, id, "p12"), bytes)) return R::fail(kNoSuchCertificate);
    Result<std::vector<KeyFileEntry>> entries = read_key_file(bytes, password->text());
    if (!entries) {
        // Only a failed MAC says the password is wrong; a damaged or refused
        // file would fail under any password, so the remembered one stays.
        if (entries.error() != kWrongPasswordReason)
            return R::fail("The stored certificate's key file cannot be read (" + entries.error() + ").");
        // Remembered copies are dropped only when the caller passed no password, so that the next
        // attempt asks for one and does not fail on the same stale copy.
        if (!given) {
            keyring_delete_password(store, id);
            session_forget(store, id);
        }
        return R::fail(kWrongPassword);
    }
    // The password that worked is returned with the key, so that unlock_certificate can remember
    // exactly that one.
    for (KeyFileEntry& e : *entries)
        if (e.key) return R::ok(OpenedCertificate{std::move(*e.key), std::move(e.chain), std::move(*password)});
    return R::fail("The stored certificate has lost its key.");
}

// Id and key change under one lock, so a reader never pairs the id of one vault with the key of
// another. Passing no key locks the vault. The old key is wiped before it is replaced, and the
// argument's copy is wiped on both paths, also when the lock cannot be taken and the old key
// stays.
void set_vault_key(Certs& store, std::optional<std::string> vault_id,
                   std::optional<std::array<unsigned char, 32>> vault_key) {
    auto g = store.vault_mu.lock();
    if (!g) {
        if (vault_key) OPENSSL_cleanse(vault_key->data(), vault_key->size());
        return;
    }
    if (store.vault_key) OPENSSL_cleanse(store.vault_key->data(), store.vault_key->size());
    store.vault_id = std::move(vault_id);
    store.vault_key = vault_key;
    if (vault_key) OPENSSL_cleanse(vault_key->data(), vault_key->size());
}

std::optional<std::string> rekey_old_vault_certificate(Certs& store, std::string_view id,
                                                       const std::array<unsigned char, 32>& old_vault_key) {
    return rekey_old_vault_certificate(store, id, old_vault_key, keep_file);
}

// Three writes, in this order: the record marked with rekey_vault, the key file under the new
// password, the record naming the new vault without the mark. Stopped after the first, the key
// file still opens with the old password. Stopped after the second, the mark tells the next run to
// try the new one. Changing the order would leave a key file whose record gives no hint of which
// vault opens it.
std::optional<std::string> rekey_old_vault_certificate(Certs& store, std::string_view id,
                                                       const std::array<unsigned char, 32>& old_vault_key,
                                                       const KeepFile& keep) {
    constexpr const char* kWrongPassphrase = "wrong:That passphrase does not open this certificate.";
    if (auto bad = check_certificate_id(id)) return bad;
    CertMeta meta = read_certificate_meta(store, id);
    if (!meta.derived) return "This certificate did not come from the account.";
    SecretText old_password(derived_password(old_vault_key, *meta.derived));
    Result<OpenedCertificate> opened = open_certificate(store, id, old_password.text());
    // Without the mark no earlier run can have replaced the key file, so a failure to open is put
    // down to the passphrase. With it, the current vault key is tried below.
    if (!opened && !meta.rekey_vault) return kWrongPassphrase;

    std::optional<SecretText> new_password;
    std::optional<std::string> new_vault;
    {
        // Password and vault id are taken together, so the record written later names the vault
        // whose key encrypted the file.
        auto g = store.vault_mu.lock();
        if (!g) return kPoisonedLock;
        if (!store.vault_key) return "vault-locked:Unlock signature sync first.";
        new_password.emplace(derived_password(*store.vault_key, *meta.derived));
        new_vault = store.vault_id;
    }
    // A re-key that stopped after writing the new key file: the held key
    // opens it already, and only the record is left to write.
    bool moved = false;
    if (!opened) {
        opened = open_certificate(store, id, new_password->text());
        if (!opened) return kWrongPassphrase;
        moved = true;
    }
    if (opened->chain.empty()) return "there is no certificate for this key";

    std::string key_file;
    if (!moved) {
        auto file = write_key_file(opened->key.view(), opened->chain, new_password->text());
        if (auto* e = std::get_if<KeyFileError>(&file)) {
            switch (e->fault) {
                case KeyFileFault::KeyUnreadable: return "the key cannot be stored (" + e->reason + ")";
                case KeyFileFault::CertificateUnreadable: return "the certificate cannot be stored (" + e->reason + ")";
                case KeyFileFault::CannotEncrypt: return "the certificate could not be encrypted (" + e->reason + ")";
            }
        }
        key_file = std::move(std::get<std::string>(file));
    }

    // Taken only now, after the key file has been encrypted, so other users of the files do not
    // wait for that work.
    std::lock_guard lock(certificate_files_mutex());
    // Read again under the lock, so a sync change written meanwhile stays.
    Result<CertMeta> record = read_certificate_meta_strict(store, id);
    if (!record) return record.error();
    const std::string record_path = certificate_path(store, id, "json");
    if (!moved) {
        // A vault without an id is recorded as "", because the mark has to be present for a later
        // run to resume.
        record->rekey_vault = new_vault.value_or("");
        if (auto f = keep(record_path, certificate_meta_json(*record))) return f;
        if (auto f = keep(certificate_path(store, id, "p12"), key_file)) return f;
    }
    record->derived_vault = new_vault;
    record->rekey_vault.reset();
    return keep(record_path, certificate_meta_json(*record));
}

Result<CertInfo> unlock_certificate(Certs& store, std::string_view id, const std::string& password, bool remember) {
    Result<OpenedCertificate> opened = open_certificate(store, id, password);
    if (!opened) return Result<CertInfo>::fail(opened.error());
    std::string key(id);
    // The password kept is the one that opened the file. With an empty argument this is a
    // remembered or derived one and not what the caller passed.
    session_put(store, key, opened->password.text());
    std::optional<std::string> note;
    if (remember) note = keyring_set_password(store, key, opened->password.text());
    Result<CertInfo> info = certificate_info(store, id);
    if (info) info->note = note;
    return info;
}

// Forgets both remembered copies. A derived certificate can still be opened afterwards while its
// vault key is held, since open_certificate computes that password anew.
Result<CertInfo> lock_certificate(Certs& store, std::string_view id) {
    if (auto bad = check_certificate_id(id)) return Result<CertInfo>::fail(*bad);
    std::string key(id);
    keyring_delete_password(store, key);
    session_forget(store, key);
    return certificate_info(store, id);
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "né" is 6e
// c3 a9 and counts 2. A combining mark counts as a character of its own.
size_t scalar_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Result<std::string> cert_unlock_body(Certs& certs, std::string_view id, const std::string& password, bool remember) {
    Result<Certs*> store = certs_folder(certs);
    if (!store) return Result<std::string>::fail(store.error());
    Result<CertInfo> info = unlock_certificate(**store, id, password, remember);
    return info ? Result<std::string>::ok(cert_info_json(*info)) : Result<std::string>::fail(info.error());
}

Result<std::string> cert_lock_body(Certs& certs, std::string_view id) {
    Result<Certs*> store = certs_folder(certs);
    if (!store) return Result<std::string>::fail(store.error());
    Result<CertInfo> info = lock_certificate(**store, id);
    return info ? Result<std::string>::ok(cert_info_json(*info)) : Result<std::string>::fail(info.error());
}

}  // namespace tomel
