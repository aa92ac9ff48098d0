// The watcher's insides, shared by the registry operations and the threads.
// The threads keep only a weak reference to `Shared`, so they never keep a
// destroyed watcher's registry alive; the notifier's handler keeps a strong
// one, and the notifier is destroyed first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include <unordered_map>

#include "zirn/watcher.h"

namespace zirn {

// A value behind a mutex that is marked unusable when an exception leaves
// while it is held, since the value may then be half-changed.
template <class T>
class Locked {
public:
    // Runs f on the value: its answer (true for a void f), or none when poisoned.
    template <class F>
    auto with(F&& f) {
        using R = std::invoke_result_t<F, T&>;
        std::lock_guard<std::mutex> hold(mu_);
        if constexpr (std::is_void_v<R>) {
            if (poisoned_) return false;
            run(f);
            return true;
        } else {
            if (poisoned_) return std::optional<R>();
            return std::optional<R>(run(f));
        }
    }

    // For teardown, when no other thread can hold it.
    T& unguarded() { return value_; }

private:
    template <class F>
    decltype(auto) run(F& f) {
        try {
            return f(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    std::mutex mu_;
    bool poisoned_ = false;
    T value_{};
};

struct WatchStatus {
    enum class Kind { clean, change_reported, removal_reported } kind = Kind::clean;
    Sha256 reported{};  // the digest told, for change_reported
};

struct WatchEntry {
    std::string path;
    std::string folder;                    // empty when path has none
    std::optional<std::string> file_name;  // none when path has no last component
    WatchState state;
    WatchStatus status;
    std::shared_ptr<std::mutex> save_lock;
};

using Registry = std::unordered_map<std::string, WatchEntry>;

// What the threads and the notifier's handler share.
struct Shared {
    ChangeCallback on_change;
    SettleTimings settle;
    Locked<Registry> registry;
    Locked<std::set<std::string>> poll_ids;  // documents whose folder the notifier does not watch
};

// The unbounded queue of ids to check. Closing it ends both threads: the
// receiver sees it closed, and the poll thread's sleep is a wait for it.
class IdQueue {
public:
    bool send(const std::string& id);
    enum class Received { id, timed_out, closed };
    Received receive(std::chrono::steady_clock::duration wait, std::string& id);
    // Sleeps for d; true when the queue was closed meanwhile.
    bool closed_within(std::chrono::steady_clock::duration d);
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;         // the receiver
    std::condition_variable closed_cv_;  // the poll thread's sleep
    std::deque<std::string> ids_;
    bool closed_ = false;
};

struct Watcher::Parts {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<IdQueue> queue;
    Locked<std::unique_ptr<FolderNotifier>> notifier;      // empty when it could not be made
    Locked<std::map<std::string, uint64_t>> folders;       // folder → documents counted under its watch
    std::thread checker, poller;
};

FileChangeKind check_shared(Shared& shared, const std::string& id);
std::vector<std::string> ids_for_event_path(Shared& shared, const std::string& event_path);
void watch_event_handler(Shared& shared, IdQueue& queue, const NotifierMessage& message);
void watcher_thread_main(std::weak_ptr<Shared> weak, std::shared_ptr<IdQueue> queue, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds idle_wait);
void poll_thread_main(std::weak_ptr<Shared> weak, std::shared_ptr<IdQueue> queue, std::chrono::milliseconds interval);

}  // namespace zirn
