// The operations every command uses on a FileRef that a dialog or the
// registry handed back: whether it names a file, a copy, reading it whole and
// writing it whole. A path goes to the file system (writes through the safe
// writer), a content address to the content-address provider, which this
// system's refuses. Nothing is locked; callers writing over an open document
// hold its save lock.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/state.h"
#include "files/writer.h"

namespace tomel {

// The place exists and is not a folder (links followed); false for a content address.
bool file_ref_is_file(const FileRef& ref);

inline FileRef clone_file_ref(const FileRef& ref) { return ref; }

// Every byte of the file; fails with "the file cannot be read (<reason>)",
// or the provider's text for a content address.
Result<std::string> read_whole_file(const FileRef& ref);

// The safe writer's answer for a path; for a content address the provider's
// refusal, or the size written and a time of 0 (the provider tells none).
Result<WrittenFile> write_file_ref(const FileRef& ref, std::string_view bytes,
                                   FileAccess access = FileAccess::Document);

}  // namespace tomel
