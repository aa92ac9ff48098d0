// A PAdES signature (ETSI.CAdES.detached) as one incremental update: the
// original bytes untouched, then a signature dictionary, its appearance and
// a new or existing signature field, written once by our update writer; the
// byte range and the CMS are then written into the update in place, so no
// offset moves after the digest is taken.
//
// Reads and writes no file and touches no shared state. Every refusal is
// one sentence for the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pdf/pdf_update.h"
#include "signing/cms.h"
#include "signing/request.h"

namespace tomel {

inline constexpr const char* kEncryptedRefusal =
    "Tomel cannot sign an encrypted PDF in this release. Save an unencrypted copy with the program that made it, "
    "then sign that.";
inline constexpr const char* kCertifiedRefusal =
    "This PDF was certified by its author with no changes allowed, so it cannot be signed again.";
inline constexpr std::string_view kRangePlaceholder = "[0 9999999999 9999999999 9999999999]";

// R: 8192 bytes, or the chain's DER size rounded up to 1024 plus 4096 when larger.
size_t signature_room(const UnlockedSigner& signer);

// FE FF and UTF-16BE unless every byte is ASCII, as a literal string.
std::string encode_pdf_text(std::string_view utf8);

// The signed file: `head` is `document` (borrowed), `tail` the update.
Result<pdf::WrittenUpdate> pades_sign(std::string_view document, const SignRequest& request,
                                      const UnlockedSigner& signer, int64_t signing_time,
                                      const std::string& software_name);

}  // namespace tomel
