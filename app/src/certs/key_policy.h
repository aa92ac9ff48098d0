// The signing-key policy: which private keys Tomel signs with. ECDSA on P-256
// or P-384, RSA of 2048, 3072 or 4096 bits; nothing else. Applied wherever a
// key enters (import, unlock, keys from the account).
//
// The caller owns the PKCS#8 bytes; the answer owns its key pair (freed with
// the last copy). Every refusal is the one policy sentence kKeyPolicyRefusal.
// Buffers that held a private scalar are wiped before they are freed.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "base/result.h"

namespace tomel {

inline constexpr const char* kKeyPolicyRefusal =
    "Tomel can sign with ECDSA P-256 and P-384 and RSA keys of 2048 bits or more; this key is none of those.";

struct SigningKey {
    enum class Kind { EcdsaP256, EcdsaP384, Rsa };
    Kind kind;
    std::shared_ptr<EVP_PKEY> key;  // a complete key pair, ready to sign
};

// P-256 keys are also taken in looser forms other programs write: without
// the public key, a scalar of 24 to 31 bytes, or a compressed public point,
// as long as what is there agrees with the scalar.
Result<SigningKey> classify_signing_key(std::string_view pkcs8_der);

}  // namespace tomel
