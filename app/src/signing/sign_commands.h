// sign_prepare and sign_pdf: the key unlocked and parked under a one-time
// token, then the document signed on the blocking pool, the copy's place
// asked in the save dialog and written there (checked by our own verifier
// as it lies on the disk, before it takes its name), and registered for the
// window to open. A document whose file is no longer what the window shows
// is refused with the saves' "changed:" sentence, so what is signed is what
// the person saw.
//
// A prepared signing holds an unlocked key, so it lives at most
// kPreparedLifetime: expired entries are dropped (and their keys freed)
// whenever the map is touched. sign_pdf takes its entry out whole, so a
// token serves one call, successful or not. The original file is never
// written. Failures are sentences for the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/args.h"
#include "files/records.h"
#include "files/writer.h"
#include "base/app.h"
#include "base/result.h"
#include "base/state.h"
#include "pdf/pdf_update.h"
#include "signing/cms.h"
#include "signing/request.h"

namespace tomel {

inline constexpr const char* kStartAgain = "Start signing again.";
inline constexpr const char* kSameFile =
    "Choose a new name for the signed copy: signing keeps the original file as it is.";
inline constexpr std::chrono::minutes kPreparedLifetime{15};

struct PreparedSigning {
    SignRequest request;
    UnlockedSigner signer;
    std::string name;
    std::chrono::steady_clock::time_point made;
};

// The key of a stored certificate, opened with the given password or the
// store's usual order, and checked against the signing-key policy. A given
// password that opens it is kept for this run.
Result<UnlockedSigner> unlock_for_signing(Certs& store, std::string_view id, const std::optional<std::string>& password);

bool same_file_ref(const FileRef& a, const FileRef& b);

// The token, as a JSON string's value.
Result<std::string> sign_prepare_body(Certs& certs, Pending& pending, const Prepare& prepare);

// Signs now: what pades_sign answers for the current time.
Result<pdf::WrittenUpdate> signing_task(std::string_view document, const PreparedSigning& prepared,
                                        const std::string& software_name);

// None when the dialog was cancelled. `calls` replaces the writer's system
// calls (tests).
Result<std::optional<SignedCopy>> sign_pdf_body(App& app, Files& files, Pending& pending, const std::string& id,
                                                const std::string& token, std::string_view body,
                                                const WriterCalls* calls = nullptr);

}  // namespace tomel
