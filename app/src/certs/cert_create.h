// Self-signed certificates made here (cert_create): a new P-256 or RSA-3072
// key and an X.509 v3 certificate naming the holder, stored under the user's
// password as an import is (store_certificate).
//
// The certificate is valid from the first second of its first day through
// the last second (23:59:59Z) of its last day; bounds before 2050 are
// UTCTime, later ones GeneralizedTime. Key generation and signing are slow
// (RSA takes seconds): run create_identity on the blocking pool. The private
// key lives in buffers wiped when they go. Failures are sentences; the
// lower-case ones are the libraries' reasons.
#pragma once

#include <string>

#include "commands/args.h"
#include "base/result.h"
#include "certs/certs.h"

namespace tomel {

struct IdentityDate {
    int year, month, day;
};
// "“<text>” is not a date." for anything but Y-M-D of an existing day, 1950–9999.
Result<IdentityDate> parse_identity_date(const std::string& text);

Result<CertInfo> create_identity(Certs& store, const NewIdentity& identity, const std::string& password, bool remember);

Result<std::string> cert_create_body(Certs& certs, const NewIdentity& identity, const std::string& password,
                                     bool remember);

}  // namespace tomel
