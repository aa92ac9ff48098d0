// The registry of watched documents: watching and unwatching with shared
// folder watches, the check of one document and its report table, our own
// writes and keeps, and matching notifier paths to documents.
#include "zirn/watcher.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "watcher_parts.h"

namespace zirn {

namespace fs = std::filesystem;

namespace {

std::string canonical_or_given(const std::string& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    return ec ? path : c.string();
}

std::optional<std::string> last_component(const fs::path& p) {
    fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name.string();
}

std::shared_ptr<std::mutex> save_lock_of(Shared& shared, const std::string& id) {
    auto lock = shared.registry.with([&](Registry& r) -> std::shared_ptr<std::mutex> {
        auto it = r.find(id);
        return it == r.end() ? nullptr : it->second.save_lock;
    });
    return lock ? *lock : nullptr;
}

std::optional<std::string> path_of(Shared& shared, const std::string& id) {
    auto path = shared.registry.with([&](Registry& r) -> std::optional<std::string> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        return it->second.path;
    });
    return path ? *path : std::nullopt;
}

void acknowledge(Shared& shared, const std::string& id) {
    std::optional<std::string> path = path_of(shared, id);
    if (!path) return;
    FileRead<WatchState> now = stamp_and_fingerprint(*path);
    shared.registry.with([&](Registry& r) {
        auto it = r.find(id);
        if (it == r.end()) return;
        if (now) it->second.state = *now.value;
        it->second.status = {};
    });
}

}  // namespace

std::optional<std::string> watch_document(Watcher& watcher, const std::string& id, const std::string& given) {
    Watcher::Parts& parts = watcher.parts();
    std::string path = canonical_or_given(given);
    FileRead<WatchState> state = stamp_and_fingerprint(path);
    if (!state) return state.error.text();
    fs::path p(path);
    std::string folder = p.has_relative_path() ? p.parent_path().string() : std::string();
    WatchEntry entry{path, folder, last_component(p), *state.value, {}, std::make_shared<std::mutex>()};

    unwatch_document(watcher, id);
    bool inserted = parts.shared->registry.with([&](Registry& r) { r.insert_or_assign(id, std::move(entry)); });
    if (!inserted) return kWatcherFailed;

    bool polled = false;
    bool counted = parts.folders.with([&](std::map<std::string, uint64_t>& folders) {
        if (folders[folder]++ > 0) return;
        bool watching = false;
        parts.notifier.with([&](std::unique_ptr<FolderNotifier>& n) {
            if (n) watching = n->watch(folder);
        });
        if (!watching) {
            // Not counted, so the next document opened here tries the folder watch again.
            folders.erase(folder);
            polled = true;
        }
    });
    if (!counted) return kWatcherFailed;
    if (polled) parts.shared->poll_ids.with([&](std::set<std::string>& ids) { ids.insert(id); });
    return std::nullopt;
}

void unwatch_document(Watcher& watcher, const std::string& id) {
    Watcher::Parts& parts = watcher.parts();
    auto folder = parts.shared->registry.with([&](Registry& r) -> std::optional<std::string> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        std::string f = it->second.folder;
        r.erase(it);
        return f;
    });
    if (!folder || !*folder) return;
    bool was_polled = false;
    parts.shared->poll_ids.with([&](std::set<std::string>& ids) { was_polled = ids.erase(id) > 0; });
    if (was_polled) return;  // its folder was never counted
    const std::string& name = **folder;
    parts.folders.with([&](std::map<std::string, uint64_t>& folders) {
        auto it = folders.find(name);
        if (it == folders.end() || --it->second > 0) return;
        folders.erase(it);
        parts.notifier.with([&](std::unique_ptr<FolderNotifier>& n) {
            if (n) n->unwatch(name);
        });
    });
}

FileChangeKind check_shared(Shared& shared, const std::string& id) {
    std::shared_ptr<std::mutex> lock = save_lock_of(shared, id);
    if (!lock) return FileChangeKind::same;
    // Held to the end: a save of this document, or another check, waits.
    std::lock_guard<std::mutex> hold(*lock);
    auto entry = shared.registry.with([&](Registry& r) -> std::optional<std::pair<std::string, WatchState>> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        return std::make_pair(it->second.path, it->second.state);
    });
    if (!entry || !*entry) return FileChangeKind::same;
    Comparison c = settle_and_compare((*entry)->first, (*entry)->second, shared.settle);

    bool report = false;
    shared.registry.with([&](Registry& r) {
        auto it = r.find(id);
        if (it == r.end()) return;
        WatchEntry& e = it->second;
        using K = WatchStatus::Kind;
        switch (c.kind) {
            case FileChangeKind::same:
                e.status = {};
                if (c.state) e.state = *c.state;
                break;
            case FileChangeKind::changed: {
                // Remembered by digest only: the same change is told once, a different one again.
                const Sha256& h = c.state->sha256;
                report = !(e.status.kind == K::change_reported && e.status.reported == h);
                e.status = {K::change_reported, h};
                break;
            }
            case FileChangeKind::removed:
                report = e.status.kind != K::removal_reported;
                e.status = {K::removal_reported, {}};
                break;
        }
    });
    if (report && shared.on_change) shared.on_change(id, c.kind);
    return c.kind;
}

FileChangeKind check_document(Watcher& watcher, const std::string& id) {
    return check_shared(*watcher.parts().shared, id);
}

std::optional<FileChangeKind> watch_status(Watcher& watcher, const std::string& id) {
    auto status = watcher.parts().shared->registry.with([&](Registry& r) -> std::optional<FileChangeKind> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        switch (it->second.status.kind) {
            case WatchStatus::Kind::change_reported: return FileChangeKind::changed;
            case WatchStatus::Kind::removal_reported: return FileChangeKind::removed;
            case WatchStatus::Kind::clean: break;
        }
        return std::nullopt;
    });
    return status ? *status : std::nullopt;
}

std::shared_ptr<std::mutex> document_save_lock(Watcher& watcher, const std::string& id) {
    return save_lock_of(*watcher.parts().shared, id);
}

void acknowledge_write(Watcher& watcher, const std::string& id) { acknowledge(*watcher.parts().shared, id); }

void keep_current_version(Watcher& watcher, const std::string& id) {
    std::shared_ptr<std::mutex> lock = document_save_lock(watcher, id);
    if (!lock) return acknowledge_write(watcher, id);
    std::lock_guard<std::mutex> hold(*lock);
    acknowledge_write(watcher, id);
}

std::optional<WatchState> stored_watch_state(Watcher& watcher, const std::string& id) {
    auto state = watcher.parts().shared->registry.with([&](Registry& r) -> std::optional<WatchState> {
        auto it = r.find(id);
        if (it == r.end()) return std::nullopt;
        return it->second.state;
    });
    return state ? *state : std::nullopt;
}

namespace {

void accept_written(Shared& shared, const std::string& id, const WrittenFile& file, const Sha256& digest) {
    shared.registry.with([&](Registry& r) {
        auto it = r.find(id);
        if (it == r.end()) return;
        it->second.state = WatchState{{file.size, file.modified}, digest};
        it->second.status = {};
    });
}

WriteOutcome write_locked(Shared& shared, const std::vector<std::string>& ids, const std::string& path,
                          const DigestingWriter& write) {
    std::vector<std::shared_ptr<std::mutex>> locks;
    for (const std::string& id : ids)
        if (auto lock = save_lock_of(shared, id)) locks.push_back(std::move(lock));
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& lock : locks) held.emplace_back(*lock);
    WriteOutcome out = write(path);
    if (!out || !out.file->sha256) return out;
    // The notices this write causes are checked after this, and find the file accepted.
    for (const std::string& id : ids) accept_written(shared, id, *out.file, *out.file->sha256);
    return out;
}

// A writer given the bytes, its digest taken here when it brings none.
DigestingWriter digesting(std::string_view bytes, const FileWriter& write) {
    return [bytes, &write](const std::string& path) {
        WriteOutcome out = write(path, bytes);
        if (out && !out.file->sha256) out.file->sha256 = hash_bytes(bytes);
        return out;
    };
}

}  // namespace

WriteOutcome write_watched_file(Watcher& watcher, const std::string& id, const std::string& path,
                                const DigestingWriter& write) {
    return write_locked(*watcher.parts().shared, {id}, path, write);
}

WriteOutcome write_watched_file(Watcher& watcher, const std::string& id, const std::string& path,
                                std::string_view bytes, const FileWriter& write) {
    return write_watched_file(watcher, id, path, digesting(bytes, write));
}

PathWriteOutcome write_watched_path(Watcher& watcher, const std::string& path, const DigestingWriter& write) {
    Shared& shared = *watcher.parts().shared;
    std::vector<std::string> ids = ids_for_event_path(shared, canonical_or_given(path));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    WriteOutcome out = write_locked(shared, ids, path, write);
    return {std::move(out), std::move(ids)};
}

PathWriteOutcome write_watched_path(Watcher& watcher, const std::string& path, std::string_view bytes,
                                    const FileWriter& write) {
    return write_watched_path(watcher, path, digesting(bytes, write));
}

std::vector<std::string> ids_for_event_path(Shared& shared, const std::string& event_path) {
    fs::path p(event_path);
    std::optional<std::string> name = last_component(p);
    fs::path parent = p.parent_path();
    if (!name || parent.empty()) return {};
    // The documents of that name, taken under the lock; the folder is
    // resolved outside it.
    std::vector<std::pair<std::string, std::string>> named;  // id, folder
    shared.registry.with([&](Registry& r) {
        for (const auto& [id, e] : r)
            if (e.file_name == name) named.emplace_back(id, e.folder);
    });
    std::vector<std::string> ids;
    std::optional<std::optional<fs::path>> canonical_parent;  // computed at most once
    for (auto& [id, folder] : named) {
        if (fs::path(folder) == parent) {
            ids.push_back(std::move(id));
            continue;
        }
        if (!canonical_parent) {
            std::error_code ec;
            fs::path c = fs::canonical(parent, ec);
            canonical_parent = ec ? std::nullopt : std::optional<fs::path>(c);
        }
        if (*canonical_parent && fs::path(folder) == **canonical_parent) ids.push_back(std::move(id));
    }
    return ids;
}

std::vector<std::string> ids_for_event_path(Watcher& watcher, const std::string& event_path) {
    return ids_for_event_path(*watcher.parts().shared, event_path);
}

void watch_event_handler(Shared& shared, IdQueue& queue, const NotifierMessage& message) {
    const FolderEvent* event = std::get_if<FolderEvent>(&message);
    if (!event) return;  // errors are dropped
    if (event->kind == EventKind::access && !(event->access == AccessKind::close && event->mode == AccessMode::write))
        return;
    for (const std::string& path : event->paths)
        for (const std::string& id : ids_for_event_path(shared, path)) queue.send(id);
}

}  // namespace zirn
