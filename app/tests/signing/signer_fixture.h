// Signers made in-process for the signing tests: a fresh key of each kind
// with a self-signed certificate, as the store would hand them over.
#pragma once

#include <string>

#include "signing/cms.h"
#include "verify/cms_maker.h"

namespace tomel::testing {

inline UnlockedSigner make_signer(SigningKey::Kind kind, const std::string& common_name = "Test Signer") {
    Key key = kind == SigningKey::Kind::Rsa         ? rsa_key(2048)
              : kind == SigningKey::Kind::EcdsaP256 ? ec_key("P-256")
                                                    : ec_key("P-384");
    UnlockedSigner s;
    s.chain = {self_signed_for(key, common_name)};
    s.key = SigningKey{kind, key};
    return s;
}

struct KindRow {
    const char* name;
    SigningKey::Kind kind;
};
inline const KindRow kKinds[] = {
    {"RSA", SigningKey::Kind::Rsa}, {"P-256", SigningKey::Kind::EcdsaP256}, {"P-384", SigningKey::Kind::EcdsaP384}};

}  // namespace tomel::testing
