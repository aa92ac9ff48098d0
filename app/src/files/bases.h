// Document bases: for every PDF opened in the window, the fingerprint of the
// bytes as opened and the stamp and fingerprint of the file as last read,
// saved or kept. Saving in place checks both; `file_keep` renews the on-disk
// part. Every function but the two checks expects the caller to hold the
// `Bases` lock (the state object's PoisonMutex); the checks read a base the
// caller already holds. Lock order: Bases, then a document's save lock, then
// the watcher's registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/fingerprint.h"
#include "base/result.h"
#include "base/state.h"
#include "zirn/watcher.h"

namespace tomel {

// Opening: opened = on-disk fingerprint = the pass's fingerprint; the stamp is
// the length and modified time the same pass read. Replaces an earlier base.
void record_base(Bases& bases, const DocumentId& id, const FingerprintPass& pass);

// After a save in place: the stamp the writer answered and the fingerprint of
// the bytes written, computed from memory. The opened part stays.
void renew_disk_base(DocumentBase& base, std::string_view written, const FileStamp& written_stamp);
// The same when the digest of the written bytes is already known.
void renew_disk_base(DocumentBase& base, const Fingerprint& written, const FileStamp& written_stamp);

// A copy written over whatever file `path` names (saved or signed over a
// document open here) is the new state on disk of every document watching
// that file, not an outside change: takes the Bases lock itself, runs
// `write` through the watcher's write_watched_path and gives each such
// document's base the written stamp and digest (`size` bytes). The caller
// holds the folder's advisory lock. Answers the ids renewed, or the write's
// failure sentence (then nothing changed).
Result<std::vector<DocumentId>> write_over_open_documents(Bases& bases, zirn::Watcher& watcher, const std::string& path,
                                                          uint64_t size, const zirn::DigestingWriter& write);

// `file_keep`: when the document has a base and the watcher holds a stored
// state, the on-disk part becomes that state. Otherwise nothing changes.
void keep_base(Bases& bases, const DocumentId& id, zirn::Watcher& watcher);

// True exactly when `bytes` is at least the opened length and its prefix of
// that length hashes to the opened SHA-256; hashes only that prefix.
bool starts_with_opened_bytes(std::string_view bytes, const DocumentBase& base);

// "same", "changed" or "removed" for the file at `path` against the base's
// on-disk stamp and SHA-256 (waits for the file to settle unless its stamp is
// still the base's; never fails).
enum class DiskChange { Same, Changed, Removed };
DiskChange changed_on_disk(const std::string& path, const DocumentBase& base);

}  // namespace tomel
