// The file watcher: notices that another program changed, replaced, moved or
// deleted an open document's file, waits until it has finished, decides by
// content whether the file really differs from what was last read, saved or
// kept, and tells the callback once per change. Saves of our own go through
// `write_watched_file` and never raise a change.
//
// Who owns what: the `Watcher` owns the registry of watched documents, the
// folder change notifier and two threads, "zirn-watch" (debounces notices
// and runs the checks, one at a time) and "zirn-watch-poll" (compares the
// stamps of documents whose folder the notifier does not watch). The
// application starts one at start-up and keeps it until the process ends;
// destroying it stops and joins its threads (never from inside on_change).
// Every operation may be called from any thread.
//
// Locks, in this order only: a document's save lock (held for a whole check,
// a whole save and a keep), then the registry (short lookups and updates,
// never while a file is hashed or settles). A caller holding its own lock
// over these (the application's bases) takes it first. `on_change` runs on
// the checking thread with the save lock held and the registry released.
//
// Failures: only `watch_document` fails, with the file's error or "the
// watcher failed" when its registry is in an unknown state after an earlier
// fault. Everything else treats such a registry as empty: checks answer
// same and nothing is recorded. Starting fails with "the watcher's thread
// starts: <reason>" or "the poll thread starts: <reason>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zirn/file_stamp.h"
#include "zirn/folder_notifier.h"

namespace zirn {

inline constexpr const char* kWatcherFailed = "the watcher failed";

// Called with a document's id and the outcome of a check; the application
// tells the window of every outcome but same.
using ChangeCallback = std::function<void(const std::string& id, FileChangeKind change)>;

struct WatcherOptions {
    std::chrono::milliseconds poll_interval{5000};
    std::chrono::milliseconds quiet{500};  // a document is checked after this long without notices
    std::chrono::milliseconds idle_wait{std::chrono::hours(1)};
    SettleTimings settle;
    NotifierFactory make_notifier;  // empty: inotify
};

class Watcher {
public:
    struct Parts;
    explicit Watcher(std::unique_ptr<Parts> parts);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    Parts& parts() { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// Starts both threads and the notifier; without a notifier every watched
// document is polled. Throws std::runtime_error when a thread cannot start.
std::unique_ptr<Watcher> start_watcher(ChangeCallback on_change, WatcherOptions options = {});

// Watches the file at path (canonicalised when the system can) as the
// document id, replacing an earlier watch of id, with the file as it is now
// as the accepted state. None when watched; else why not, and nothing is
// registered (except after a fault in the folder count, when the entry
// stays and is simply not noticed).
std::optional<std::string> watch_document(Watcher& watcher, const std::string& id, const std::string& path);

// Forgets id; an id that is not watched is no error.
void unwatch_document(Watcher& watcher, const std::string& id);

// Checks the file now: settles, compares, records, and calls on_change when
// the outcome is news (a removal or a digest not yet reported). An id that
// is not watched is same. Blocks for the settle wait and the hash.
FileChangeKind check_document(Watcher& watcher, const std::string& id);

// The reported change the window has not yet answered: changed, removed or none.
std::optional<FileChangeKind> watch_status(Watcher& watcher, const std::string& id);

// The document's save lock, shared with whoever holds it; null when not watched.
std::shared_ptr<std::mutex> document_save_lock(Watcher& watcher, const std::string& id);

// Accepts the file as it is on disk now (read back, not taken from memory)
// and forgets any report. Nothing is reported; a file that cannot be read
// keeps the old state but still clears the report.
void acknowledge_write(Watcher& watcher, const std::string& id);

// acknowledge_write under the document's save lock.
void keep_current_version(Watcher& watcher, const std::string& id);

// A copy of what the watcher last accepted for id, or none.
std::optional<WatchState> stored_watch_state(Watcher& watcher, const std::string& id);

// The safe writer's answer: the written file's size and modified time
// (milliseconds since 1970) as the writer saw them on its own file, and the
// digest of the bytes when the writer computed it; or its failure sentence.
struct WrittenFile {
    uint64_t size = 0;
    uint64_t modified = 0;
    std::optional<Sha256> sha256;
};
struct WriteOutcome {
    std::optional<WrittenFile> file;
    std::string error;
    explicit operator bool() const { return file.has_value(); }
};
using FileWriter = std::function<WriteOutcome(const std::string& path, std::string_view bytes)>;

// Our own save: under the document's save lock (when it is watched) writes
// bytes with write, and after a successful write accepts what this process
// wrote (the writer's stamp, the bytes' digest) as the document's state. The
// file is not read back: another program's file that replaced ours in the
// meantime differs from that state and is reported by the next check. A
// failed write changes nothing. The writer's answer comes back as it was.
WriteOutcome write_watched_file(Watcher& watcher, const std::string& id, const std::string& path,
                                std::string_view bytes, const FileWriter& write);

// The same for a write over whatever file path names (a copy saved over an
// open document): every document watching that file is locked (in id
// order) and accepts the write. The ids come back with the outcome, empty
// when no document watches the file.
struct PathWriteOutcome {
    WriteOutcome outcome;
    std::vector<std::string> ids;
};
PathWriteOutcome write_watched_path(Watcher& watcher, const std::string& path, std::string_view bytes,
                                    const FileWriter& write);

// The same two for a writer that holds its own bytes (written in pieces) and
// answers their digest; a write answered without one is accepted by no
// document, so the next check tells it as a change.
using DigestingWriter = std::function<WriteOutcome(const std::string& path)>;
WriteOutcome write_watched_file(Watcher& watcher, const std::string& id, const std::string& path,
                                const DigestingWriter& write);
PathWriteOutcome write_watched_path(Watcher& watcher, const std::string& path, const DigestingWriter& write);

// The watched documents a notifier path names: same file name byte for byte,
// and the same folder component by component or, failing that, the folder
// the path's own folder resolves to. One file may be open under several ids.
std::vector<std::string> ids_for_event_path(Watcher& watcher, const std::string& event_path);

}  // namespace zirn
