/*
 * Creates, locks and unlocks the vault record, and seals and opens items under the vault key. A
 * passphrase or recovery key is first turned into a key-encryption key, and that key seals or
 * opens the 32-byte vault key; items are sealed directly under the vault key. Wraps and items
 * share seal_envelope and open_envelope, and differ only in the key and in the associated data
 * that ties an envelope to its place. Callers unlock or create a vault first and then pass the
 * resulting key to the item functions, since nothing is remembered between calls.
 */
#include "zirn/vault.h"

#include <array>

#include "vault_crypto.h"
#include "zirn/text.h"
#include "vault_json.h"

namespace zirn::vault {

namespace {

// seal_envelope leaves alg at the default of Envelope, so this text must equal that default, or
// freshly sealed envelopes would be refused on opening.
constexpr std::string_view kAlg = "A256GCM";
constexpr std::string_view kKdfAlg = "argon2id";

// Stack buffer zeroed on each way out of its scope, early error returns included. view() borrows
// the bytes, so it must not outlive the buffer.
template <size_t N>
struct Wiped {
    std::array<unsigned char, N> b{};
    ~Wiped() { wipe_bytes(b.data(), N); }
    std::string_view view() const { return {reinterpret_cast<const char*>(b.data()), N}; }
};

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a two-byte "é" counts
// once and eight of them (16 bytes) meet the minimum of 8. The text is not validated as UTF-8.
size_t scalar_count(std::string_view utf8) {
    size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Builds texts such as "zirn-vault-1|identity|<id>|7". Sealing and opening must produce the same
// bytes, so changing the separator or the order of parts would make existing envelopes fail with
// Wrong. The separator depends on out being non-empty, so the first part must not be empty; here
// it is VAULT_LABEL.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty()) out += '|';
        out += p;
    }
    return out;
}

std::string wrap_associated_data(std::string_view vault_id) { return joined({VAULT_LABEL, "wrap", vault_id}); }
std::string recovery_associated_data(std::string_view vault_id) {
    return joined({VAULT_LABEL, "recovery", vault_id});
}
// The second part keeps the uses apart: known_kind admits neither "wrap" nor "recovery", so an
// item's associated data can't equal that of a wrap.
std::string item_associated_data(std::string_view kind, std::string_view id, uint64_t revision) {
    return joined({VAULT_LABEL, kind, id, std::to_string(revision)});
}

Outcome<Key32> passphrase_key(std::string_view passphrase, std::string_view salt, const KdfParams& k) {
    // Checked before Argon2id runs, because on unlocking the settings come from the record and
    // decide how much memory and time are spent.
    if (!kdf_in_range(k)) return VaultError::KdfSettings;
    Key32 kek;
    if (!detail::argon2id(passphrase, salt, {}, {}, k.m, k.t, k.p, kek.data(), kek.size()))
        return VaultError::KdfSettings;
    return kek;
}

Outcome<Key32> recovery_kek(const std::array<unsigned char, 16>& recovery) {
    Key32 kek;
    std::string_view ikm(reinterpret_cast<const char*>(recovery.data()), recovery.size());
    // A recovery key is made from 16 random bytes, too many to try out, so a fast derivation is
    // enough here where a passphrase needs Argon2id.
    if (!detail::hkdf_sha256(RECOVERY_SALT, ikm, RECOVERY_INFO, kek.data(), kek.size()))
        return VaultError::KdfSettings;
    return kek;
}

// A failing cipher is as much the system's crypto letting us down as a
// failing random source, and it ends the operation the same way.
Outcome<Envelope> seal_envelope(const Key32& key, std::string_view ad, std::string_view plaintext) {
    // GCM loses its protection if a nonce repeats under one key, so the nonce is drawn here and
    // callers can't supply one.
    Wiped<12> nonce;
    if (!detail::random_bytes(nonce.b.data(), nonce.b.size())) return VaultError::NoRandom;
    std::string ct;
    if (!detail::gcm_seal(key, nonce.view(), ad, plaintext, ct)) return VaultError::NoRandom;
    Envelope e;
    e.nonce = base64url_encode(nonce.view());
    e.ct = base64url_encode(ct);
    return e;
}

Outcome<Secret> open_envelope(const Key32& key, std::string_view ad, const Envelope& e) {
    // Faults of form give NotAVault before any decryption; Wrong is left for an envelope that is
    // well formed but does not authenticate.
    if (e.v != 1 || e.alg != kAlg) return VaultError::NotAVault;
    std::string nonce, ct;
    if (!base64url_decode(e.nonce, nonce) || nonce.size() != 12) return VaultError::NotAVault;
    // 16 bytes is the tag alone, which is a valid envelope of an empty plaintext.
    if (!base64url_decode(e.ct, ct) || ct.size() < 16) return VaultError::NotAVault;
    Secret plain;
    if (!detail::gcm_open(key, nonce, ad, ct, plain)) return VaultError::Wrong;
    return plain;
}

// The plaintext of a wrap must be a whole key; the buffer is wiped however long it is.
Outcome<Key32> key_of(Outcome<Secret> plain) {
    if (!plain) return plain.error();
    if (plain->size() != 32) return VaultError::NotAVault;
    Key32 key;
    for (size_t i = 0; i < 32; ++i) key.data()[i] = plain->data()[i];
    return key;
}

// Needs record.vault_id to be set already, as the wrap is bound to it. The record and text are
// assigned only after sealing has succeeded, so an error leaves both as they were.
Check make_recovery_wrap(VaultRecord& record, const Key32& vault_key, Secret& text) {
    Wiped<16> recovery;
    if (!detail::random_bytes(recovery.b.data(), recovery.b.size())) return VaultError::NoRandom;
    Outcome<Key32> kek = recovery_kek(recovery.b);
    if (!kek) return kek.error();
    std::string_view key_bytes(reinterpret_cast<const char*>(vault_key.data()), vault_key.size());
    Outcome<Envelope> wrap = seal_envelope(*kek, recovery_associated_data(record.vault_id), key_bytes);
    if (!wrap) return wrap.error();
    record.recovery = std::move(*wrap);
    text = format_recovery_key(recovery.b);
    return std::nullopt;
}

// Returns the new wrap and fills kdf with the settings and salt that unlocking needs to derive the
// same key again. The two belong together: storing one without the other makes the passphrase
// useless. kdf is untouched on error.
Outcome<Envelope> passphrase_wrap(std::string_view vault_id, const Key32& vault_key, std::string_view passphrase,
                                  const KdfParams& k, KdfRecord& kdf) {
    Wiped<16> salt;
    if (!detail::random_bytes(salt.b.data(), salt.b.size())) return VaultError::NoRandom;
    Outcome<Key32> kek = passphrase_key(passphrase, salt.view(), k);
    if (!kek) return kek.error();
    std::string_view key_bytes(reinterpret_cast<const char*>(vault_key.data()), vault_key.size());
    Outcome<Envelope> wrap = seal_envelope(*kek, wrap_associated_data(vault_id), key_bytes);
    if (!wrap) return wrap.error();
    kdf = KdfRecord{std::string(kKdfAlg), k.m, k.t, k.p, base64url_encode(salt.view())};
    return wrap;
}

bool known_kind(std::string_view kind) { return kind == "identity" || kind == "appearance"; }

bool envelope_form(const Envelope& e) { return e.v == 1 && e.alg == kAlg; }

}  // namespace

const char* error_text(VaultError e) {
    switch (e) {
    case VaultError::Wrong: return "wrong passphrase or recovery key, or the data was changed";
    case VaultError::TooShort: return "the passphrase is too short";
    case VaultError::KdfSettings: return "the vault asks for key settings this app will not use";
    case VaultError::UnknownKind: return "unknown item kind";
    case VaultError::BadItemId: return "bad item id";
    case VaultError::TooLarge: return "too large";
    case VaultError::NotAVault: return "not a vault this app can read";
    case VaultError::NoRecovery: return "this vault has no recovery key";
    case VaultError::NotRecoveryKey: return "that is not a recovery key";
    case VaultError::NoRandom: return "no random source";
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn when a
    // new error has no text.
    return "not a vault this app can read";
}

bool kdf_in_range(const KdfParams& k) {
    return k.m >= 19456 && k.m <= 262144 && k.t >= 2 && k.t <= 10 && k.p >= 1 && k.p <= 4;
}

Outcome<std::string> new_item_id() {
    Wiped<16> b;
    if (!detail::random_bytes(b.b.data(), b.b.size())) return VaultError::NoRandom;
    // Sets the version and variant bits of a version-4 UUID and leaves the others random: 0xAB
    // becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    b.b[6] = (b.b[6] & 0x0F) | 0x40;
    b.b[8] = (b.b[8] & 0x3F) | 0x80;
    std::string out;
    hex_lower(b.view(), out);
    // The positions are those in the finished text, so they must be inserted in ascending order:
    // each counts the dashes before it, and 32 digits become 36 characters.
    for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
    return out;
}

Outcome<NewVault> create_vault(std::string_view passphrase, bool with_recovery, const KdfParams& kdf) {
    if (scalar_count(passphrase) < kMinPassphraseChars) return VaultError::TooShort;
    if (!kdf_in_range(kdf)) return VaultError::KdfSettings;
    NewVault made;
    if (!detail::random_bytes(made.key.data(), made.key.size())) return VaultError::NoRandom;
    // The id has to exist before either wrap is made, since both are sealed with it in their
    // associated data.
    Outcome<std::string> id = new_item_id();
    if (!id) return id.error();
    made.record.vault_id = std::move(*id);
    Outcome<Envelope> wrap = passphrase_wrap(made.record.vault_id, made.key, passphrase, kdf, made.record.kdf);
    if (!wrap) return wrap.error();
    made.record.wrap = std::move(*wrap);
    if (with_recovery) {
        Secret text;
        if (Check c = make_recovery_wrap(made.record, made.key, text)) return *c;
        made.recovery_key = std::move(text);
    }
    return made;
}

// The vault key is unchanged, so sealed items stay readable without being sealed again. The key is
// not compared with the record: pass the one unlocked from it, or the passphrase and recovery
// wraps would hold different keys.
Outcome<VaultRecord> rewrap_vault(const VaultRecord& record, const Key32& key, std::string_view new_passphrase,
                                  const KdfParams& kdf) {
    if (scalar_count(new_passphrase) < kMinPassphraseChars) return VaultError::TooShort;
    if (!kdf_in_range(kdf)) return VaultError::KdfSettings;
    VaultRecord out;
    // The id must be carried over, because the kept recovery wrap opens only with the same
    // vault_id.
    out.vault_id = record.vault_id;
    Outcome<Envelope> wrap = passphrase_wrap(out.vault_id, key, new_passphrase, kdf, out.kdf);
    if (!wrap) return wrap.error();
    out.wrap = std::move(*wrap);
    out.recovery = record.recovery;
    return out;
}

// A record holds a single recovery wrap, so in the returned copy an earlier recovery key stops
// working while the passphrase still does. The caller's record is not modified.
Outcome<std::pair<VaultRecord, Secret>> new_recovery_key(const VaultRecord& record, const Key32& key) {
    VaultRecord copy = record;
    Secret text;
    if (Check c = make_recovery_wrap(copy, key, text)) return *c;
    return std::pair<VaultRecord, Secret>(std::move(copy), std::move(text));
}

// No separate test tells whether the secret is right: a wrong one derives a different key, and the
// wrap then fails to authenticate with Wrong. The recovery path doesn't use the kdf settings, so
// it works even when they are out of range.
Outcome<Key32> unlock_vault(const VaultRecord& record, const VaultSecret& secret) {
    if (Check c = check_vault_record(record)) return *c;
    if (const auto* r = std::get_if<RecoveryKey>(&secret)) {
        if (!record.recovery) return VaultError::NoRecovery;
        std::optional<std::array<unsigned char, 16>> bytes = parse_recovery_key(r->text);
        if (!bytes) return VaultError::NotRecoveryKey;
        Outcome<Key32> kek = recovery_kek(*bytes);
        // Wiped before kek is tested, so the error return leaves no recovery bytes behind either.
        wipe_bytes(bytes->data(), bytes->size());
        if (!kek) return kek.error();
        return key_of(open_envelope(*kek, recovery_associated_data(record.vault_id), *record.recovery));
    }
    const auto& p = std::get<Passphrase>(secret);
    if (!kdf_in_range(record.kdf.params())) return VaultError::KdfSettings;
    std::string salt;
    if (!base64url_decode(record.kdf.salt, salt) || salt.size() != 16) return VaultError::NotAVault;
    Outcome<Key32> kek = passphrase_key(p.text, salt, record.kdf.params());
    if (!kek) return kek.error();
    return key_of(open_envelope(*kek, wrap_associated_data(record.vault_id), record.wrap));
}

std::string vault_record_text(const VaultRecord& record) { return detail::record_text(record); }

Outcome<VaultRecord> parse_vault_record(std::string_view text) {
    // The size limit comes before parsing, so an oversized text costs no work.
    if (text.size() > kMaxRecordText) return VaultError::TooLarge;
    std::optional<VaultRecord> r = detail::read_record(text);
    if (!r) return VaultError::NotAVault;
    if (Check c = check_vault_record(*r)) return *c;
    return std::move(*r);
}

// Looks at form only and needs no key. The nonce and ct texts are not decoded here; open_envelope
// does that when a wrap is used.
Check check_vault_record(const VaultRecord& r) {
    std::string salt;
    if (r.v != 1 || r.kdf.alg != kKdfAlg || !valid_item_id(r.vault_id) || !base64url_decode(r.kdf.salt, salt) ||
        salt.size() != 16 || !envelope_form(r.wrap) || (r.recovery && !envelope_form(*r.recovery)))
        return VaultError::NotAVault;
    return std::nullopt;
}

Outcome<std::string> seal_item(const Key32& key, std::string_view kind, std::string_view item_id, uint64_t revision,
                               std::string_view plaintext) {
    if (!known_kind(kind)) return VaultError::UnknownKind;
    if (!valid_item_id(item_id)) return VaultError::BadItemId;
    // A plaintext at the limit still fits the envelope limit: 524288 bytes plus the 16-byte tag
    // become 699072 base64url characters, which leaves 87360 of the 786432 for the rest of the
    // JSON. Raising one limit means checking the other.
    if (plaintext.size() > kMaxItemPlaintext) return VaultError::TooLarge;
    Outcome<Envelope> e = seal_envelope(key, item_associated_data(kind, item_id, revision), plaintext);
    if (!e) return e.error();
    return detail::envelope_text(*e);
}

// The caller supplies the kind, id and revision it expects. An envelope sealed as revision 6 and
// opened as 7 gives Wrong, just as a different key or altered bytes would.
Outcome<Secret> open_item(const Key32& key, std::string_view kind, std::string_view item_id, uint64_t revision,
                          std::string_view envelope_text) {
    if (!known_kind(kind)) return VaultError::UnknownKind;
    if (!valid_item_id(item_id)) return VaultError::BadItemId;
    if (envelope_text.size() > kMaxEnvelopeText) return VaultError::TooLarge;
    std::optional<Envelope> e = detail::read_envelope(envelope_text);
    if (!e || !envelope_form(*e)) return VaultError::NotAVault;
    return open_envelope(key, item_associated_data(kind, item_id, revision), *e);
}

}  // namespace zirn::vault
