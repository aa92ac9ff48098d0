// File stamps and content hashes: the cheap and the sure way to tell whether
// a file still holds what was last accepted, and the wait for a file that
// another program is still writing before the two are compared.
//
// Everything here reads the file system afresh on each call; nothing is
// cached and nothing is locked, so any thread may call it. Failures carry
// the system's error number; a missing file is told apart from other errors
// because a missing document means "removed", while an unreadable one only
// means "cannot tell".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

namespace zirn {

// The quick state of a file from its metadata (links followed). `modified`
// is milliseconds since 1970 (whole seconds × 1000 + nanoseconds ÷ 10^6);
// a time before 1970 gives 0.
struct FileStamp {
    uint64_t length = 0;
    uint64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};

using Sha256 = std::array<unsigned char, 32>;

// What the watcher last accepted as a file's contents.
struct WatchState {
    FileStamp stamp;
    Sha256 sha256{};
    bool operator==(const WatchState&) const = default;
};

// The errno of a failed file operation.
struct FileError {
    int code = 0;
    bool not_found() const;
    // The system's full description: "No such file or directory (os error 2)".
    std::string text() const;
};

enum class StampKind { present, missing, failed };

struct StampRead {
    StampKind kind = StampKind::failed;
    FileStamp stamp;   // when present
    FileError error;   // when missing or failed
};

// Missing means the system says the file does not exist (ENOENT); any other
// error (access denied, a file where a folder should be) is failed.
StampRead file_stamp(const std::string& path);

// A value, or the error that kept it from being read.
template <class T>
struct FileRead {
    std::optional<T> value;
    FileError error;
    explicit operator bool() const { return value.has_value(); }
};

// SHA-256 of the whole file, read front to back through one 1 MiB buffer.
// Any open or read error fails it.
FileRead<Sha256> hash_file(const std::string& path);

// SHA-256 of bytes in memory.
Sha256 hash_bytes(std::string_view bytes);
// SHA-256 of pieces taken one after the other, as if joined.
Sha256 hash_pieces(std::span<const std::string_view> pieces);

// Stamp, hash, stamp again; up to three attempts until the two stamps agree,
// else the last attempt's result all the same. A missing file fails with the
// not-found error.
FileRead<WatchState> stamp_and_fingerprint(const std::string& path);

// The outcome of a check; its texts are "same", "changed", "removed".
enum class FileChangeKind { same = 0, changed = 1, removed = 2 };
const char* file_change_text(FileChangeKind kind);

// How long a file is given to settle: a stamp every `step`, for at most a
// little over `limit`.
struct SettleTimings {
    std::chrono::milliseconds step{150};
    std::chrono::milliseconds limit{10000};
};

struct Comparison {
    FileChangeKind kind = FileChangeKind::same;
    std::optional<WatchState> state;  // the file as read, when its contents were read
};

// Waits until two successive stamps agree (both missing, or both equal), or
// the limit has passed, then compares the file with `stored`: missing is
// removed; the stored stamp is same without reading; otherwise the digest
// decides, and the state read comes back so that a touched file can have its
// new stamp recorded. A stamp or hash that cannot be read is same: the later
// write or read reports the real problem. Blocks the calling thread for at
// least one step.
//
// There are no share modes here, so a writer that holds the file open
// without changing it cannot be seen; a writer that goes on writing changes
// the stamp and keeps the wait going.
Comparison settle_and_compare(const std::string& path, const WatchState& stored, const SettleTimings& timings = {});

}  // namespace zirn
