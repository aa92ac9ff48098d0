// What every signature of a saved PDF is worth: each signature dictionary
// found, its byte range checked against the file, its value read from the
// file's own bytes between the two ranges, the CMS checked
// (verify_cms.h), and one status, integrity verdict and problem text
// decided together. "intact" only when every check passed; whatever cannot
// be read is "cannot" with its reason, never "valid".
//
// Reads the file and the certificate store's files only; no lock of its
// own. A signature that cannot be checked never fails the whole check.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/state.h"
#include "certs/cert_details.h"

namespace tomel {

struct SignatureReport {
    std::string field;
    std::optional<uint32_t> page;
    bool visible = false;
    std::string signer;
    std::optional<std::string> signed_at;
    std::string reason, location, kind;
    std::string status = "cannot", integrity = "cannot";
    bool trusted = false;
    std::string problem;
    bool covers_whole = false;
    uint64_t order = 0;
    std::optional<SignerCertificate> certificate;
    std::optional<std::string> certificate_der;  // raw DER; written as base64
};

struct SignatureCheck {
    std::vector<SignatureReport> signatures;
    bool locked = false;
};

// The hexadecimal text between a ByteRange's two ranges, from b + 1 to
// c - 1, as bytes: white space (NUL included) skipped, a lone last digit
// the high half of a byte; empty when anything else is there.
std::string signature_value_from_gap(std::string_view file, size_t b, size_t c);

// The one whole CMS object at the start of a Contents value, the zero
// padding after it dropped: a SEQUENCE with a definite length or, as NSS
// writes it, an indefinite one. None when the value does not begin so.
std::optional<std::string_view> leading_cms_object(std::string_view value);

// Fails only when the bytes are not a PDF the library can read.
Result<SignatureCheck> verify_all_signatures(std::string_view bytes, const std::set<std::string>& trusted);

// The same check of an open regular file, read in pieces where it lies (a
// large document is not copied whole). Also fails when the file cannot be
// read, or changed or was cut short while being checked. `meanwhile` runs
// once the structure is read, before any range is (a seam for tests).
Result<SignatureCheck> verify_signatures_of_file(int fd, const std::set<std::string>& trusted,
                                                 const std::function<void()>& meanwhile = {});

// The command's answer, keys in their fixed order.
std::string signature_check_json(const SignatureCheck& check);

// The trusted set from the store, then the check of the file as it lies on
// disk (a content address is read whole).
Result<SignatureCheck> check_signatures_task(const FileRef& file, Certs& certs);

// The command: the document id looked up, then the task.
Result<std::string> signatures_check_body(Files& files, Certs& certs, const std::string& id);

}  // namespace tomel
