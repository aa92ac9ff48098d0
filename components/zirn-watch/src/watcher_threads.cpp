// Starting the watcher, its queue and its two threads: "zirn-watch" debounces
// notices and runs the checks one at a time; "zirn-watch-poll" compares the
// stamps of documents whose folder has no watch.
#include <pthread.h>

#include <stdexcept>
#include <system_error>

#include "watcher_parts.h"

namespace zirn {

using Clock = std::chrono::steady_clock;

bool IdQueue::send(const std::string& id) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        if (closed_) return false;
        ids_.push_back(id);
    }
    cv_.notify_one();
    return true;
}

IdQueue::Received IdQueue::receive(Clock::duration wait, std::string& id) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_for(hold, wait, [&] { return closed_ || !ids_.empty(); });
    if (closed_) return Received::closed;
    if (ids_.empty()) return Received::timed_out;
    id = std::move(ids_.front());
    ids_.pop_front();
    return Received::id;
}

bool IdQueue::closed_within(Clock::duration d) {
    std::unique_lock<std::mutex> hold(mu_);
    return closed_cv_.wait_for(hold, d, [&] { return closed_; });
}

void IdQueue::close() {
    {
        std::lock_guard<std::mutex> hold(mu_);
        closed_ = true;
    }
    cv_.notify_all();
    closed_cv_.notify_all();
}

namespace {

// The least time until some pending id has been quiet long enough; 0 when one already has.
Clock::duration earliest_deadline(const std::map<std::string, Clock::time_point>& pending, Clock::time_point now,
                                  Clock::duration quiet) {
    Clock::duration least = Clock::duration::max();
    for (const auto& [id, noticed] : pending) {
        Clock::duration left = noticed + quiet - now;
        if (left < least) least = left;
    }
    return least < Clock::duration::zero() ? Clock::duration::zero() : least;
}

}  // namespace

void watcher_thread_main(std::weak_ptr<Shared> weak, std::shared_ptr<IdQueue> queue, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds idle_wait) {
    std::map<std::string, Clock::time_point> pending;  // id → its latest notice
    for (;;) {
        Clock::duration wait =
            pending.empty() ? Clock::duration(idle_wait) : earliest_deadline(pending, Clock::now(), quiet);
        std::string id;
        IdQueue::Received got = queue->receive(wait, id);
        if (got == IdQueue::Received::closed) return;
        // A burst of notices keeps putting the check off.
        if (got == IdQueue::Received::id) pending[id] = Clock::now();
        std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        Clock::time_point now = Clock::now();
        std::vector<std::string> due;
        for (const auto& [pending_id, noticed] : pending)
            if (now - noticed >= quiet) due.push_back(pending_id);
        for (const std::string& d : due) {
            pending.erase(d);
            check_shared(*shared, d);
        }
    }
}

void poll_thread_main(std::weak_ptr<Shared> weak, std::shared_ptr<IdQueue> queue, std::chrono::milliseconds interval) {
    for (;;) {
        if (queue->closed_within(interval)) return;
        std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        std::set<std::string> ids = shared->poll_ids.with([](std::set<std::string>& s) { return s; }).value_or(
            std::set<std::string>());
        for (const std::string& id : ids) {
            struct Known {
                std::string path;
                FileStamp stamp;
                bool removal_told;
            };
            // The stamp is read outside the registry's lock: these folders are
            // the unwatched ones, where a stat may be slow.
            auto known = shared->registry.with([&](Registry& r) -> std::optional<Known> {
                auto it = r.find(id);
                if (it == r.end()) return std::nullopt;
                const WatchEntry& e = it->second;
                return Known{e.path, e.state.stamp, e.status.kind == WatchStatus::Kind::removal_reported};
            });
            if (!known || !*known) continue;
            const Known& k = **known;
            StampRead s = file_stamp(k.path);
            bool due = s.kind == StampKind::missing ? !k.removal_told
                                                    : s.kind == StampKind::present && s.stamp != k.stamp;
            if (due && !queue->send(id)) return;
        }
    }
}

Watcher::Watcher(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Watcher::~Watcher() {
    // The notifier first: its handler holds the shared part and sends on the queue.
    parts_->notifier.unguarded().reset();
    parts_->queue->close();
    if (parts_->checker.joinable()) parts_->checker.join();
    if (parts_->poller.joinable()) parts_->poller.join();
}

std::unique_ptr<Watcher> start_watcher(ChangeCallback on_change, WatcherOptions options) {
    auto watcher = std::make_unique<Watcher>(std::make_unique<Watcher::Parts>());
    Watcher::Parts& parts = watcher->parts();
    parts.shared = std::make_shared<Shared>();
    parts.shared->on_change = std::move(on_change);
    parts.shared->settle = options.settle;
    parts.queue = std::make_shared<IdQueue>();
    std::weak_ptr<Shared> weak = parts.shared;
    // A thread that cannot start ends start-up; the watcher's destructor stops the one that did.
    try {
        parts.checker = std::thread(watcher_thread_main, weak, parts.queue, options.quiet, options.idle_wait);
        pthread_setname_np(parts.checker.native_handle(), "zirn-watch");
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("the watcher's thread starts: ") + e.what());
    }
    try {
        parts.poller = std::thread(poll_thread_main, weak, parts.queue, options.poll_interval);
        pthread_setname_np(parts.poller.native_handle(), "zirn-watch-poll");
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("the poll thread starts: ") + e.what());
    }
    NotifierFactory make = options.make_notifier ? options.make_notifier : create_inotify_notifier;
    std::shared_ptr<Shared> shared = parts.shared;
    std::shared_ptr<IdQueue> queue = parts.queue;
    parts.notifier.unguarded() =
        make([shared, queue](const NotifierMessage& message) { watch_event_handler(*shared, *queue, message); });
    return watcher;
}

}  // namespace zirn
