// Certificates coming into the store: cert_pick (the open dialog, the chosen
// file kept natively under a one-time token in Pending), cert_import (the
// token and the file's password), and store_certificate, through which
// import, creation and the account's certificates are written.
//
// Pending owns the picked places; a token stays until an import gets as far
// as opening the file without a wrong password. The caller owns the key
// bytes and passwords it passes; nothing here keeps a copy except the
// session cache and, when asked, the keyring (cert_passwords.h).
//
// Storing checks for a duplicate and writes under one lock, and a store that
// fails part-way removes the files it wrote. Failures are sentences for the
// page; the lower-case ones are internal reasons shown unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/records.h"
#include "base/app.h"
#include "base/result.h"
#include "base/state.h"
#include "certs/certs.h"

namespace tomel {

inline constexpr size_t kMaxCertificateFile = 1048576;
inline constexpr const char* kKeyNotOfCertificate =
    "The key in this file does not belong to its certificate, so it cannot sign. Export the certificate "
    "together with its own key again.";
inline constexpr const char* kShortPassword =
    "Tomel keeps certificates under a password of at least 8 characters. Export this one again with a longer "
    "password, or change it in the program that made it.";

// The new certificate's record: added now, sync on, nothing derived.
CertMeta new_certificate_meta();

Result<CertInfo> store_certificate(Certs& store, std::string_view key_pkcs8, const std::vector<std::string>& chain,
                                   const std::string& password, bool remember, const CertMeta& meta);
// The same under a given id (tests choose it to place a fault).
Result<CertInfo> store_certificate_as(Certs& store, const std::string& id, std::string_view key_pkcs8,
                                      const std::vector<std::string>& chain, const std::string& password,
                                      bool remember, const CertMeta& meta);

Result<CertInfo> import_pkcs12(Certs& store, std::string_view pkcs12, const std::string& password, bool remember);

// null when cancelled.
Result<std::optional<PickedFile>> cert_pick_body(App& app, Pending& pending);
Result<CertInfo> cert_import_body(Certs& certs, Pending& pending, const std::string& token,
                                  const std::string& password, bool remember);

}  // namespace tomel
