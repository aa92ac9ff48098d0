// The folder change notifier: tells, on a thread of its own, what happened
// to the direct entries of the folders it watches. On this system it is
// inotify, one non-recursive watch per folder.
//
// The notifier owns its thread and its handler; destroying it stops the
// thread and waits for a running handler call to return, so it must not be
// destroyed from inside its handler. `watch` and `unwatch` may be called
// from any thread, the handler's own included.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zirn {

enum class EventKind { any, access, create, modify, remove, other };
enum class AccessKind { any, read, open, close, other };
enum class AccessMode { any, execute, read, write, other };

// Renames are modify events, one for the old name and one for the new.
// `paths` are the watched folder joined with the entry's name; an event of
// the folder itself (deleted, moved away) names the folder.
struct FolderEvent {
    EventKind kind = EventKind::any;
    AccessKind access = AccessKind::any;  // for access events
    AccessMode mode = AccessMode::any;    // for access open and close
    std::vector<std::string> paths;
};

// Events were lost (the system's queue overflowed) or could not be read.
struct NotifierError {
    std::string text;
};

using NotifierMessage = std::variant<FolderEvent, NotifierError>;
using NotifierHandler = std::function<void(const NotifierMessage&)>;

class FolderNotifier {
public:
    virtual ~FolderNotifier() = default;
    // False when the system refuses (no such folder, not a folder, out of watches).
    virtual bool watch(const std::string& folder) = 0;
    // A folder that is not watched is ignored.
    virtual void unwatch(const std::string& folder) = 0;
};

// Makes a notifier that calls handler; null when one cannot be made.
using NotifierFactory = std::function<std::unique_ptr<FolderNotifier>(NotifierHandler)>;

// The inotify notifier. Null when the system will not give an inotify
// instance or its thread cannot start.
std::unique_ptr<FolderNotifier> create_inotify_notifier(NotifierHandler handler);

}  // namespace zirn
