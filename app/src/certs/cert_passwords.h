// Where a stored certificate's password comes from, in this order: the one
// the caller gives, the run's session cache (Certs::session_passwords), the
// system keyring (service "<app id>.certificates", account = the id), and,
// for a certificate from the account, one derived from the held vault key.
// Also unlocking and locking (cert_unlock, cert_lock) and the keyring hooks
// of Certs.
//
// Passwords stay in memory only: the cache and the keyring own theirs, every
// copy made here is wiped when it goes (SecretText), none is ever logged.
// Keyring calls may wait for an unlock prompt: they run on the command thread
// or the blocking pool, never on the GTK main thread, and outside both locks
// of Certs. Failures are sentences; the page tells them apart by their codes
// "locked:", "vault-locked:", "old-vault:" and "wrong-password:".
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/state.h"
#include "certs/certs.h"
#include "certs/key_file.h"
#include "zirn/keyring.h"

namespace tomel {

inline constexpr const char* kWrongPassword = "wrong-password:The password is not right for this certificate.";
inline constexpr const char* kLocked = "locked:Enter the certificate's password.";
inline constexpr const char* kKeyringOff = "Remembering passwords is turned off on this device.";
inline constexpr const char* kNoKeyring =
    "There is no system keyring to remember the password in, so Tomel will ask for it each session.";
inline constexpr const char* kKeyringLocked =
    "The system keyring is locked, so the password was not remembered and Tomel will ask for it each session.";

// A text wiped when it goes.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view s) : s_(s) {}
    // Takes the text over and wipes what the source kept of it.
    explicit SecretText(std::string&& s) : s_(std::move(s)) { zirn::wipe_text(s); }
    SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { zirn::wipe_text(o.s_); }
    SecretText& operator=(SecretText&& o) noexcept {
        zirn::wipe_text(s_);
        s_ = std::move(o.s_);
        zirn::wipe_text(o.s_);
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { zirn::wipe_text(s_); }
    const std::string& text() const { return s_; }

private:
    std::string s_;
};

// Sets the keyring hooks of Certs to this keyring under "<app id>.certificates".
// ZIRN_TOMEL_KEYRING=off (read at each call) keeps every hook away from it.
void use_keyring(Certs& store, std::shared_ptr<zirn::Keyring> keyring, const std::string& app_id);
// The Secret Service, when no keyring was set (certs_folder calls it).
void use_system_keyring_unless_set(Certs& store);

std::optional<std::string> keyring_get_password(Certs& store, const std::string& id);
// None when remembered, else the sentence for the note.
std::optional<std::string> keyring_set_password(Certs& store, const std::string& id, const std::string& password);
void keyring_delete_password(Certs& store, const std::string& id);

// The cache's entries are wiped as they go.
void session_put(Certs& store, const std::string& id, const std::string& password);
void session_forget(Certs& store, const std::string& id);

// base64url (no padding) of HMAC-SHA256(vault key, label || derived): 43 characters.
std::string derived_password(const std::array<unsigned char, 32>& vault_key, std::string_view derived);
std::optional<SecretText> held_derived_password(Certs& store, const CertMeta& meta);

struct OpenedCertificate {
    KeySecret key;                   // PKCS#8
    std::vector<std::string> chain;  // DER, leaf first
    SecretText password;             // what opened it
};
// The password is only looked at: no copy of it is made but the wiped one.
// A stored password (cache, keyring) is forgotten only when the key file's
// MAC refuses it; a key file that is damaged or refused keeps it, and the
// answer says what is wrong with the file.
Result<OpenedCertificate> open_certificate(Certs& store, std::string_view id, std::optional<std::string_view> password);

// The sync vault this store follows and, while sync is unlocked, its key;
// the key held before is overwritten with zeros. A poisoned lock changes nothing.
void set_vault_key(Certs& store, std::optional<std::string> vault_id,
                   std::optional<std::array<unsigned char, 32>> vault_key);

// Moves a certificate from the account from the password derived under an
// earlier vault's key to the one derived under the held key, and records the
// held vault. The record names both vaults before the new key file is
// written, so a write that fails part-way leaves a certificate that is still
// stranded under the old vault and a re-key with the old key finishes it
// (when the new key file was already written, the held key opens it). The
// session cache, the keyring and the certificate file are not touched.
std::optional<std::string> rekey_old_vault_certificate(Certs& store, std::string_view id,
                                                       const std::array<unsigned char, 32>& old_vault_key);
// The same, with the writer of each whole file given (the seam for tests of
// writes that fail); keep_file is the real one.
using KeepFile = std::function<std::optional<std::string>(const std::string& path, std::string_view bytes)>;
std::optional<std::string> rekey_old_vault_certificate(Certs& store, std::string_view id,
                                                       const std::array<unsigned char, 32>& old_vault_key,
                                                       const KeepFile& keep);

Result<CertInfo> unlock_certificate(Certs& store, std::string_view id, const std::string& password, bool remember);
Result<CertInfo> lock_certificate(Certs& store, std::string_view id);

// Unicode scalar values of UTF-8 text (the commands' texts are valid UTF-8).
size_t scalar_count(std::string_view utf8);

// The commands' bodies.
Result<std::string> cert_unlock_body(Certs& certs, std::string_view id, const std::string& password, bool remember);
Result<std::string> cert_lock_body(Certs& certs, std::string_view id);

}  // namespace tomel
