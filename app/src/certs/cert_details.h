// What a certificate's DER says, read once into plain text and numbers: the
// names shown to the user, the subject and issuer as RFC 4514 text, serial,
// validity, a short key-type text, the SHA-256 fingerprint of the bytes given
// and whether subject and issuer are the same name. The certificate store,
// trusted signers, key files and signature reports all read certificates
// through this one reader.
//
// Nothing is kept; the caller owns the bytes. Only bytes that do not parse as
// one DER certificate fail, with "the certificate cannot be read (<reason>)";
// a missing name, extension or key degrades to "" or a fallback text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tomel {

struct SignerCertificate {
    std::string name;          // subject CN, else subject O; may be ""
    std::string organisation;  // subject O
    std::string email;         // subject emailAddress, else the first rfc822Name of subjectAltName
    std::string issuer;        // issuer CN, else issuer O
    std::string issuer_organisation;
    std::string subject;    // RFC 4514
    std::string issuer_dn;  // RFC 4514
    std::string serial;     // the INTEGER's content bytes in lower-case hex
    bool self_signed = false;  // subject and issuer encoded alike; no signature check
    int64_t not_before = 0, not_after = 0;
    std::string key_type;     // "RSA 2048-bit", "ECDSA P-256", "ECDSA P-384", "ECDSA", "RSA" or a dotted OID
    std::string fingerprint;  // SHA-256 of the bytes given, 64 lower-case hex digits
};

Result<SignerCertificate> read_certificate_details(std::string_view der);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tomel
