// Key files: a private key with its certificate chain as PKCS#12.
//
// The writer always uses one profile: certificates in an encrypted-data
// content, the key in a shrouded key bag, both under PBES2 (PBKDF2 with
// hmacWithSHA256, 32-byte salt, 10,000 iterations, AES-256-CBC) with fresh
// salts and IVs per write, and an HMAC-SHA-256 password MAC (8-byte salt,
// 10,000 iterations). The key bag carries friendlyName (the certificate's
// name, "Tomel" when it cannot be read) and localKeyId (the first 20 bytes of
// SHA-256 of the end-entity certificate), which the first certificate bag
// repeats.
//
// The reader accepts that profile and what other programs commonly write;
// before any derivation it looks at every protection it is about to use and
// refuses PBKDF2 with hmacWithSHA1, unknown schemes and iteration counts above
// 1,000,000 (for PBKDF2, the legacy schemes and the MAC), and a file whose
// derivations ask for more than 4,000,000 iterations in all (an scrypt
// derivation counting as 1,000,000): the derivations that can be seen
// without decrypting are counted before the first one runs, those found
// inside encrypted contents before each runs. RC2-40 files are read through
// a library context of their own that has the legacy provider.
//
// The caller owns every buffer it passes; keys come back in KeySecret, which
// wipes its bytes when it goes, as every intermediate buffer here is wiped.
// Failures are lower-case reasons for the callers' sentences. A wrong
// password is told only by the MAC (kWrongPasswordReason): once the MAC
// holds, a key that does not decrypt, or decrypts to bytes that are no key,
// is a damaged file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tomel {

// Bytes wiped when they go (PKCS#8 of a private key).
class KeySecret {
public:
    KeySecret() = default;
    explicit KeySecret(std::string bytes) : bytes_(std::move(bytes)) {}
    KeySecret(KeySecret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.wipe(); }
    KeySecret& operator=(KeySecret&& o) noexcept;
    KeySecret(const KeySecret&) = delete;
    KeySecret& operator=(const KeySecret&) = delete;
    ~KeySecret() { wipe(); }
    std::string_view view() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    void wipe();
    std::string bytes_;
};

inline constexpr int kKeyFileIterations = 10000;
inline constexpr long kMaxIterations = 1000000;
inline constexpr long kMaxFileWork = 4 * kMaxIterations;

inline constexpr const char* kWrongPasswordReason = "the MAC check failed: the password is wrong or the file is damaged";
inline constexpr const char* kKeyUndecryptable = "the key does not decrypt under the file's own password";
inline constexpr const char* kKeyNotAKey = "the key decrypts under the file's own password to bytes that are no key";

enum class KeyFileFault { KeyUnreadable, CertificateUnreadable, CannotEncrypt };
struct KeyFileError {
    KeyFileFault fault;
    std::string reason;  // the library's, lower-case
};

// The file's bytes, or which step failed and why. The chain is the
// end-entity certificate first and must not be empty.
std::variant<std::string, KeyFileError> write_key_file(std::string_view key_pkcs8,
                                                       const std::vector<std::string>& chain,
                                                       std::string_view password);

// One entry of a key file: a key with its chain (the certificate with the
// key's localKeyId first, then the file's other certificates in file order),
// or, in a file without keys, one certificate alone.
struct KeyFileEntry {
    std::optional<KeySecret> key;  // PKCS#8 DER
    std::vector<std::string> chain;
    std::string friendly_name;  // "" when the bag has none
};

Result<std::vector<KeyFileEntry>> read_key_file(std::string_view pkcs12, std::string_view password);

}  // namespace tomel
