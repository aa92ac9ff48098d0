// The safe file writer: replaces a whole file so that no reader ever sees
// half of it. The bytes go to ".<file name>.<32 hex>.tomel-part" beside the
// target, are flushed to the disk, take the target's mode and are renamed
// over it. Every failure is one plain sentence for the user, and after any
// failure the target is as it was and the temporary file is gone.
//
// Modes: a private file (stores, keys, drafts, side-cars, settings) is always
// 0600; a new document gets 0666 less the umask, as a desktop editor gives
// it; an existing document keeps its own. A target with no write permission
// for anyone is not replaced (the "another program" sentence), so a
// read-only document stays read-only in fact.
//
// Nothing is locked: concurrent writes never share a temporary file and the
// last rename wins. Callers writing over an open document hold its save lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/io_error.h"
#include "lib/result.h"

namespace tomel {

enum class FileAccess { Document, Private };

struct WrittenFile {
    uint64_t size = 0;
    uint64_t modified_ms = 0;  // 0 for a time before 1970
};

inline constexpr const char* kNoFolder = "the file has no folder";
inline constexpr const char* kDiskFull = "The disk is full.";
inline constexpr const char* kDiskReadOnly = "That disk is read-only.";
inline constexpr const char* kFolderGone = "The folder is no longer there.";
inline constexpr const char* kNotAllowed = "Tomel is not allowed to write there.";
inline constexpr const char* kFileInUse =
    "Tomel could not replace the file because another program may have it open. Close it there and save again.";

// The size and time of the target after the rename; on failure, one of the
// sentences above, "The file could not be written (<system's description>).",
// or the system's description when the written target's metadata cannot be read.
Result<WrittenFile> write_file_atomically(const std::string& target, std::string_view bytes,
                                          FileAccess access = FileAccess::Document);

// The system calls the writer makes; tests replace them to inject faults.
struct WriterCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};
const WriterCalls& system_writer_calls();
Result<WrittenFile> write_file_atomically(const std::string& target, std::string_view bytes, FileAccess access,
                                          const WriterCalls& calls);

// The sentence for a failure of kind; moving says whether the rename failed.
std::string write_failure_sentence(IoKind kind, const std::string& description, bool moving);

// The temporary name the writer would use beside target with this id; none
// when the target has no folder.
std::optional<std::string> temporary_path_for(const std::string& target, const std::string& id);

}  // namespace tomel
