// The CMS object of a PAdES signature (ETSI.CAdES.detached): a detached
// SignedData in a ContentInfo with exactly three signed attributes
// (content type, message digest, ESS signing-certificate-v2) and nothing
// else. Written by hand with der_tlv, since OpenSSL's CMS_sign always adds
// a signing time; OpenSSL only decodes certificates and signs.
//
// Pure: no state, no files. Failures are short lower-case texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certs/key_policy.h"

namespace tomel {

inline constexpr const char* kKeyCouldNotSign = "the key could not sign";

// What the signer carries from the certificate store to the signature: the
// chain as DER, the key's own certificate first (never empty), and the key.
struct UnlockedSigner {
    std::vector<std::string> chain;
    SigningKey key;
};

// SHA-384 for a P-384 key, SHA-256 for the others.
bool uses_sha384(const SigningKey& key);
std::string signing_digest(const SigningKey& key, const std::vector<std::string_view>& pieces);

// The signature value over the message, hashed inside with the key's hash.
Result<std::string> sign_with_key(const SigningKey& key, std::string_view message);

// The Attribute SEQUENCE { type, SET { value } }.
std::string make_attribute(std::string_view type_oid, std::string_view value);
// The signing-certificate-v2 attribute for this certificate.
std::string signing_certificate_v2(std::string_view certificate_der);

// The ContentInfo's DER for a digest of the signed ranges.
Result<std::string> build_cms_signed_data(std::string_view digest, const UnlockedSigner& signer);

}  // namespace tomel
