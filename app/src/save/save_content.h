// Saving a document over its content address, with the guarantees a save in
// place gives a file: the content must still be the one last read or saved,
// and a failed save leaves either the content as it was or a kept copy of it
// in the recovery folder. Extending bytes are appended; anything else is
// rewritten after a copy of the old content is kept. On this desktop the
// provider refuses at its first call.
//
// Runs on the saving command's thread, which holds Bases; keeps no state.
// Messages begin "changed:", "readonly:" or "failed:" (the sentence says
// where the document now stands), or are the provider's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/content.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

// Keeping and dropping the copy of the old content (save/recovery.h's by default).
struct KeptCopyCalls {
    std::function<Result<std::string>(const FileRef& ref, const std::string& name, std::string_view bytes)> keep;
    std::function<void(const std::string& kept_pdf)> remove;
};
const KeptCopyCalls& recovery_kept_copies();

// True when the bytes' length and SHA-256 are the fingerprint's.
bool read_back_matches(const Fingerprint& base, std::string_view bytes);

// None when the new bytes are stored and read back exactly.
std::optional<std::string> save_over_content_address(const std::string& address, std::string_view bytes,
                                                     const Fingerprint& disk, const FileRef& ref,
                                                     const std::string& name,
                                                     ContentProvider& provider = content_provider(),
                                                     const KeptCopyCalls& kept = recovery_kept_copies());

}  // namespace tomel
