/*
 * Checks that an exception thrown while the guard is held marks the mutex, after which lock()
 * comes back empty but lock_anyway() still gets through.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/lock.h"

using tomel::PoisonMutex;

TEST(PoisonMutex, AFaultInsidePoisonsEveryLaterTaker) {
    PoisonMutex m;
    { auto g = m.lock(); ASSERT_TRUE(g.has_value()); }
    EXPECT_FALSE(m.poisoned());
    try {
        auto g = m.lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.poisoned());
    EXPECT_FALSE(m.lock().has_value());
    // The lock itself was released as the fault passed.
    auto anyway = m.lock_anyway();
    SUCCEED();
}

TEST(PoisonMutex, AnExceptionAlreadyInFlightElsewhereDoesNotPoison) {
    PoisonMutex m;
    struct Unwinder {
        PoisonMutex& m;
        // An exception is already in flight when the guard is taken, so merely finding one at
        // release must not poison.
        ~Unwinder() { auto g = m.lock(); }  // taken and released during another unwind
    };
    try {
        Unwinder u{m};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.poisoned());
}
