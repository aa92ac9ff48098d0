// Trusted signers: other people's certificates the user chose to trust, kept
// in "trusted.json" of the certificates folder (an array of
// {fingerprint, name, added} in the order they were trusted, written whole
// through keep_file). Signature checking trusts these and every certificate
// in the store.
//
// Trusting and untrusting hold a process-wide lock and the advisory lock of
// the certificates folder (the one saves use) from reading the list to
// writing it back, so overlapping calls, in this window or another of the
// profile, lose no change. A "trusted.json"
// that exists but cannot be read is never replaced: both refuse with
// kTrustedUnreadable and the file stays as it is. Readers for display count
// such a file as the empty list.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr const char* kNotACertificate = "That is not a certificate.";
inline constexpr const char* kTrustedUnreadable =
    "The list of trusted signers on this device cannot be read, so Tomel left it as it is.";

struct Trusted {
    std::string fingerprint, name, added;
    bool operator==(const Trusted&) const = default;
};

// The empty list for a missing, unreadable or malformed file.
std::vector<Trusted> read_trusted_signers(const Certs& store);
std::optional<std::string> trust_signer(Certs& store, std::string_view certificate_der);
std::optional<std::string> untrust_signer(Certs& store, std::string_view fingerprint);
std::set<std::string> trusted_fingerprints(Certs& store);

// As the file holds it: two-space indentation, "[]" when empty.
std::string trusted_file_json(const std::vector<Trusted>& list);

// Standard base64 with its padding, or none.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The commands' bodies.
Result<std::string> signers_trusted_body(Certs& certs);
std::optional<std::string> signer_trust_body(Certs& certs, std::string_view certificate_base64);
std::optional<std::string> signer_untrust_body(Certs& certs, std::string_view fingerprint);

}  // namespace tomel
