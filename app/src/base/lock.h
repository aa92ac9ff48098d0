// A mutex that remembers a fault: when an exception leaves a scope that holds
// it, the lock is marked poisoned, and every later taker is told instead of
// reading data that may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace tomel {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

class PoisonMutex {
public:
    class Guard {
    public:
        explicit Guard(PoisonMutex& m) : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& o) noexcept : m_(o.m_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) { o.m_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (m_ && std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
        }

    private:
        PoisonMutex* m_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The guard, or none when an earlier holder failed inside.
    std::optional<Guard> lock() {
        Guard g(*this);
        if (poisoned_.load()) return std::nullopt;
        return std::optional<Guard>(std::move(g));
    }

    // Taken even when poisoned, for the few locks whose data stays sound.
    Guard lock_anyway() { return Guard(*this); }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace tomel
