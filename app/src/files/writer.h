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
// The writer itself locks nothing: concurrent writes never share a temporary
// file and the last rename wins. Callers writing over an open document hold
// its save lock, and a save takes the folder lock below from its check of the
// file on disk to the end of its write, so that two processes never both find
// a file unchanged and both replace it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/io_error.h"
#include "base/result.h"

namespace tomel {

enum class FileAccess { Document, Private };

// Read from the written file itself before it took the target's name, so
// another program's file renamed over it afterwards is never taken for ours.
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
// The same for a file given as pieces, written one after the other (a
// document and the update that follows it, never joined in memory). A
// `confirm` runs once the bytes are on the disk, before the rename; a
// sentence from it fails the write with that sentence, the target untouched.
// It lets a check that reads the same bytes run while they are written.
using WriteConfirm = std::function<std::optional<std::string>()>;
Result<WrittenFile> write_file_atomically(const std::string& target, std::span<const std::string_view> pieces,
                                          FileAccess access = FileAccess::Document, const WriteConfirm& confirm = {});

// The system calls the writer makes; tests replace them to inject faults.
struct WriterCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};
const WriterCalls& system_writer_calls();
Result<WrittenFile> write_file_atomically(const std::string& target, std::span<const std::string_view> pieces,
                                          FileAccess access, const WriterCalls& calls,
                                          const WriteConfirm& confirm = {});
Result<WrittenFile> write_file_atomically(const std::string& target, std::string_view bytes, FileAccess access,
                                          const WriterCalls& calls);
// The same with a check that is given the temporary file's path, for a
// check that must read back what reached the disk before the target is
// replaced.
using WrittenCheck = std::function<std::optional<std::string>(const std::string& temporary)>;
Result<WrittenFile> write_file_atomically(const std::string& target, std::span<const std::string_view> pieces,
                                          FileAccess access, const WriterCalls& calls, const WrittenCheck& check);

// A whole file that begins with the first `lead_length` bytes of the open
// file `lead_fd`, copied by the system from file to file (a large document
// never passes through this process's memory), followed by `piece`, then by
// what `then` makes of the bytes written so far. `check` is given the whole
// as the temporary file holds it (those bytes, as one mapped view, and the
// last piece) while it is flushed; a sentence from either fails the write,
// the target untouched. A source shorter than `lead_length` gives a shorter
// lead, for the check to find.
using AppendFrom = std::function<std::string(std::string_view written)>;
using WholeCheck = std::function<std::optional<std::string>(std::string_view written, std::string_view last)>;
Result<WrittenFile> write_file_after_lead(const std::string& target, int lead_fd, uint64_t lead_length,
                                          std::string_view piece, FileAccess access, const AppendFrom& then,
                                          const WholeCheck& check, const WriterCalls& calls = system_writer_calls());

// The sentence for a failure of kind; moving says whether the rename failed.
std::string write_failure_sentence(IoKind kind, const std::string& description, bool moving);

// The temporary name the writer would use beside target with this id; none
// when the target has no folder.
std::optional<std::string> temporary_path_for(const std::string& target, const std::string& id);

inline constexpr const char* kFolderBusy =
    "Another Tomel window is still saving in this folder. Save again in a moment.";

// An advisory lock (flock) on the folder that holds a document, shared by
// every Tomel process; released when the value goes. A folder that cannot be
// opened gives a lock that holds nothing: the write reports its own trouble.
class FolderLock {
public:
    FolderLock() = default;
    explicit FolderLock(int fd) : fd_(fd) {}
    FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FolderLock& operator=(FolderLock&& o) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();
    bool holds() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the lock of target's folder, waiting up to `wait` for another holder;
// fails with kFolderBusy when it is still held then.
Result<FolderLock> lock_folder_of(const std::string& target,
                                  std::chrono::milliseconds wait = std::chrono::seconds(20));

// Removes what a write over target interrupted by a crash left behind: files
// named as temporary_path_for names them, last changed before this process
// started (no write of this process made them). Call with the folder lock
// held, so no other window's write is under way. Failures are ignored.
void remove_stale_temporaries(const std::string& target);

}  // namespace tomel
