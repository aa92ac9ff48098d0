// A stored certificate written out: with its key as a new key file under a
// password chosen for that file (cert_export), or alone as DER
// (cert_export_public). Either goes through the save dialog and the safe
// writer; nothing in the store changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/result.h"
#include "certs/cert_passwords.h"
#include "certs/certs.h"

namespace tomel {

inline constexpr const char* kExportPasswordShort = "The export password needs at least 8 characters.";

// The new key file's bytes, before any dialog; the given password opens the
// stored key for this export only.
Result<std::string> export_pkcs12(Certs& store, std::string_view id, const std::optional<std::string>& password,
                                  const SecretText& export_password);

// The SavedFile JSON, null when the dialog was cancelled, or the failure.
// Temporary files an earlier export left beside the chosen name go first;
// `calls` are the writer's (kill tests stop them at the rename).
Result<std::string> cert_export_body(App& app, Certs& certs, std::string_view id,
                                     const std::optional<std::string>& password, SecretText export_password,
                                     const std::string& name, const WriterCalls& calls = system_writer_calls());
Result<std::string> cert_export_public_body(App& app, Certs& certs, std::string_view id, const std::string& name);

}  // namespace tomel
