// Checks one detached CMS SignedData against the bytes it claims to sign, by
// hand: our own DER reader finds the signer and its certificate, OpenSSL
// only hashes and checks the public-key operation (CMS_verify refuses
// combinations signers really write, such as SHA-384 over
// ecdsa-with-SHA256). No chains, validity periods, revocation or time
// stamps: who the signer is is the caller's question.
//
// Never throws and keeps no state. Every failure is an outcome with a
// problem text for the page (no final full stop).
#pragma once

#include <openssl/types.h>

#include <functional>
#include <map>
#include <vector>
#include <string>
#include <string_view>

namespace tomel {

struct CmsOutcome {
    enum class Kind { Verified, False, Cannot };
    Kind kind = Kind::Cannot;
    std::string certificate;  // the signer certificate's DER; empty when not found
    std::string problem;      // empty when verified
};

// Digests of one signed data already computed, by digest name: signatures
// over the same byte range share it, so the file is hashed once.
using DigestMemo = std::map<std::string, std::string>;

// Feeds the signed message to a digest already begun; false when the bytes
// cannot be had. Lets a caller hash a file's ranges without holding them.
using SignedContent = std::function<bool(EVP_MD_CTX*)>;

CmsOutcome verify_cms_signature(std::string_view der, const SignedContent& content, DigestMemo* memo = nullptr);

// `signed_data` is the signed slices in order, hashed as one message.
CmsOutcome verify_cms_signature(std::string_view der, const std::vector<std::string_view>& signed_data,
                                DigestMemo* memo = nullptr);

}  // namespace tomel
