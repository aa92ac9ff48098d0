// The end-to-end encryption of signature sync. A random 32-byte vault key
// seals every synced item; the account keeps the key only wrapped, under a
// key-encryption key from the sync passphrase (Argon2id) and optionally under
// one from a recovery key (HKDF-SHA256). The wraps and the derivation
// settings travel as the vault record, each item as an envelope; both are
// compact JSON texts and the account service sees neither key nor plaintext.
//
// Pure functions over bytes and texts: no files, no network, no shared state,
// nothing logged. The only outside thing used is the system's secure random
// source; every seal draws a fresh 12-byte nonce from it. Every key held in a
// temporary is wiped when dropped (Key32, Secret), and so is a decrypted
// wrap, whatever its length. Each operation gives its result or one
// VaultError. Callers keep them off the window's thread: unlocking,
// creating and re-wrapping each run one Argon2id (64 MiB, 3 passes for new
// vaults).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zirn/vault_codec.h"
#include "zirn/vault_secret.h"

namespace zirn::vault {

// The vault format's fixed labels. A record or envelope made with one value
// opens only with the same value, on every device of every account: these
// texts never change.
inline constexpr std::string_view VAULT_LABEL = "zirn-vault-1";              // first part of every associated data
inline constexpr std::string_view RECOVERY_SALT = "zirn-vault-recovery-1";  // HKDF salt of the recovery KEK
inline constexpr std::string_view RECOVERY_INFO = "kek";                    // HKDF info of the recovery KEK
static_assert(VAULT_LABEL.size() == 12 && RECOVERY_SALT.size() == 21 && RECOVERY_INFO.size() == 3);

inline constexpr size_t kMaxRecordText = 4096;
inline constexpr size_t kMaxItemPlaintext = 0x80000;
inline constexpr size_t kMaxEnvelopeText = 0xC0000;
inline constexpr size_t kMinPassphraseChars = 8;

enum class VaultError {
    Wrong,           // an envelope fails authentication
    TooShort,        // a new passphrase under kMinPassphraseChars characters
    KdfSettings,     // KdfParams out of range, or Argon2id refused them
    UnknownKind,     // an item kind other than "identity" or "appearance"
    BadItemId,       // an item id not in the id form
    TooLarge,        // a record text, item plaintext or envelope text over its limit
    NotAVault,       // a record or envelope that cannot be read or is not this format
    NoRecovery,      // unlocking by recovery key a record without a recovery wrap
    NotRecoveryKey,  // recovery key text that does not decode to 16 bytes
    NoRandom,        // the secure random source failed
};
// The kind's fixed lower-case text ("too large").
const char* error_text(VaultError e);

// A result or a VaultError.
template <class T>
class Outcome {
public:
    Outcome(T v) : v_(std::move(v)) {}
    Outcome(VaultError e) : v_(e) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    VaultError error() const { return std::get<1>(v_); }

private:
    std::variant<T, VaultError> v_;
};
// Nothing, or a VaultError.
using Check = std::optional<VaultError>;

// Argon2id settings: memory in KiB, passes, lanes. Accepted: m 19456 to
// 262144, t 2 to 10, p 1 to 4 (inclusive), checked on every use.
struct KdfParams {
    uint32_t m = 65536;
    uint32_t t = 3;
    uint32_t p = 1;
    bool operator==(const KdfParams&) const = default;
};
inline constexpr KdfParams kNewVaultKdf{65536, 3, 1};
bool kdf_in_range(const KdfParams& k);

// Texts hold what the JSON holds (base64url for salt, nonce and ct).
struct Envelope {
    uint32_t v = 1;
    std::string alg = "A256GCM";
    std::string nonce;
    std::string ct;  // ciphertext followed by the 16-byte tag
    bool operator==(const Envelope&) const = default;
};

struct KdfRecord {
    std::string alg = "argon2id";
    uint32_t m = 0, t = 0, p = 0;
    std::string salt;  // 16 bytes
    KdfParams params() const { return {m, t, p}; }
    bool operator==(const KdfRecord&) const = default;
};

struct VaultRecord {
    uint32_t v = 1;
    std::string vault_id;
    KdfRecord kdf;
    Envelope wrap;                    // the vault key under the passphrase KEK
    std::optional<Envelope> recovery;  // the vault key under the recovery KEK
    bool operator==(const VaultRecord&) const = default;
};

struct NewVault {
    VaultRecord record;
    Key32 key;
    std::optional<Secret> recovery_key;  // present only when asked for
};

// What unlocks a vault; the text is only looked at.
struct Passphrase {
    std::string_view text;
};
struct RecoveryKey {
    std::string_view text;
};
using VaultSecret = std::variant<Passphrase, RecoveryKey>;

// Passphrases are taken as their UTF-8 bytes, untrimmed and unnormalised;
// creating and re-wrapping refuse fewer than 8 characters (TooShort) before
// anything else, unlocking applies no length rule.
Outcome<NewVault> create_vault(std::string_view passphrase, bool with_recovery, const KdfParams& kdf);
Outcome<Key32> unlock_vault(const VaultRecord& record, const VaultSecret& secret);
// A new salt and passphrase wrap; the vault key and any recovery wrap stay.
Outcome<VaultRecord> rewrap_vault(const VaultRecord& record, const Key32& key, std::string_view new_passphrase,
                                  const KdfParams& kdf);
// A copy of the record with a new recovery wrap, and the new key's text. The
// key given is not checked against the record: pass the key you unlocked.
Outcome<std::pair<VaultRecord, Secret>> new_recovery_key(const VaultRecord& record, const Key32& key);

// Compact JSON, keys in the record's order; no recovery member when absent.
std::string vault_record_text(const VaultRecord& record);
// TooLarge over kMaxRecordText bytes; NotAVault for text that is not exactly
// one record: a duplicate key, a missing member, a number that is not an
// integer from 0 to 4294967295, a wrong type or anything after the object.
// Unknown members are ignored and "recovery": null means no recovery.
Outcome<VaultRecord> parse_vault_record(std::string_view text);
// v 1, kdf alg "argon2id", an id-form vault_id, a 16-byte salt and envelopes
// of v 1 and alg "A256GCM". The KdfParams ranges are not checked here.
Check check_vault_record(const VaultRecord& record);

// Items: kind "identity" or "appearance", an id-form item id and the item's
// revision are bound to the envelope, so it opens only under the same three.
Outcome<std::string> seal_item(const Key32& key, std::string_view kind, std::string_view item_id, uint64_t revision,
                               std::string_view plaintext);
Outcome<Secret> open_item(const Key32& key, std::string_view kind, std::string_view item_id, uint64_t revision,
                          std::string_view envelope_text);

// A random version-4 UUID in the id form.
Outcome<std::string> new_item_id();

}  // namespace zirn::vault
