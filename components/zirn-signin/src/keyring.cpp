/*
 * Keeps secrets under a pair of service and account, in the desktop's secret service through
 * libsecret or in a map in memory. Every libsecret call here runs inside within, whose timer
 * thread cancels it when the wait is over. Reads and clears fail quietly, while a failed store
 * returns a KeyringRefusal that tells an unreachable, locked or late keyring from a plain refusal.
 * MemoryKeyring guards its map with a mutex and wipes values before it lets them go. wipe_text
 * also serves the HTTP and account code.
 */
#include "zirn/keyring.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zirn {

namespace {

const SecretSchema* schema_of(void* p) { return static_cast<const SecretSchema*>(p); }

// No bus, no service, no default collection, a collection that stays locked:
// the keyring cannot be reached at all, as opposed to refusing this entry.
bool unreachable(const GError* e) {
    if (e->domain == G_DBUS_ERROR) return true;
    // A cancelled call says nothing about the keyring itself. set deals with its own time-out
    // before it asks here.
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_CANCELLED;
    if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_NO_SUCH_OBJECT || e->code == SECRET_ERROR_IS_LOCKED;
    return false;
}

// Runs one blocking libsecret call with a cancellable that a timer cancels
// once `wait` has passed; `timed_out` says whether it did.
template <class F>
auto within(std::chrono::milliseconds wait, bool& timed_out, F call) {
    // The cancellable, the mutex and the flags live in this frame and the timer thread uses them
    // by reference, so the join below must come before the unref and the return.
    GCancellable* cancel = g_cancellable_new();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> fired{false};
    std::thread timer([&] {
        std::unique_lock lock(m);
        // The predicate covers a call that ends before the timer starts to wait: done is already
        // true, and the wait returns at once without the notify.
        if (!cv.wait_for(lock, wait, [&] { return done; })) {
            fired = true;
            g_cancellable_cancel(cancel);
        }
    });
    auto result = call(cancel);
    {
        // Set under the lock, so the change cannot slip in between the timer's check and its
        // sleep; the notify would then be lost and the join would last the full wait.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    timer.join();
    g_object_unref(cancel);
    timed_out = fired;
    return result;
}

std::string seconds_text(std::chrono::milliseconds wait) {
    // Rounds up, and never below one: 1500 ms gives (1500 + 999) / 1000 = 2 seconds, and 0 ms
    // gives "1 second".
    long long s = std::max<long long>(1, (wait.count() + 999) / 1000);
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

// Only the exact value "off" counts; unset, empty or "OFF" leaves the keyring on.
bool keyring_turned_off() {
    const char* v = std::getenv("ZIRN_TOMEL_KEYRING");
    return v && std::strcmp(v, "off") == 0;
}

void wipe_text(std::string& s) {
    // The whole buffer: what a shorter text or a move left beyond the size
    // (a short text's own buffer keeps its characters after a move) goes too.
    s.resize(s.capacity());
    // Growing to the capacity does not reallocate, so this is still the buffer that held the text.
    // volatile keeps the writes from being optimised away just before the clear.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

SecretServiceKeyring::SecretServiceKeyring(const std::string& app_id, std::chrono::milliseconds wait)
    : schema_(secret_schema_new(app_id.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)),
      wait_(wait) {}

SecretServiceKeyring::~SecretServiceKeyring() { secret_schema_unref(static_cast<SecretSchema*>(schema_)); }

std::optional<std::string> SecretServiceKeyring::get(const std::string& service, const std::string& account) {
    bool late = false;
    return lookup(service, account, late);
}

// None stands for no entry as well as for a failure, since the error is dropped; late is what
// tells a time-out apart. The text libsecret returned is copied and then released with its own
// free function, which clears it first.
std::optional<std::string> SecretServiceKeyring::lookup(const std::string& service, const std::string& account,
                                                        bool& late) {
    GError* error = nullptr;
    late = false;
    gchar* found = within(wait_, late, [&](GCancellable* cancel) {
        return secret_password_lookup_sync(schema_of(schema_), cancel, &error, "service", service.c_str(), "account",
                                           account.c_str(), nullptr);
    });
    g_clear_error(&error);
    if (!found) return std::nullopt;
    std::string secret(found);
    secret_password_free(found);
    return secret;
}

// None means stored. Otherwise the refusal's flags tell the caller whether the keyring as a whole
// was out of reach or just this entry was turned down.
std::optional<KeyringRefusal> SecretServiceKeyring::set(const std::string& service, const std::string& account,
                                                        const std::string& label, const std::string& secret) {
    GError* error = nullptr;
    bool late = false;
    gboolean stored = within(wait_, late, [&](GCancellable* cancel) {
        return secret_password_store_sync(schema_of(schema_), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                          cancel, &error, "service", service.c_str(), "account", account.c_str(),
                                          nullptr);
    });
    if (stored) {
        g_clear_error(&error);
        return std::nullopt;
    }
    KeyringRefusal r;
    // Tested before the error, because a cancelled call normally leaves an error too, and its text
    // would speak of cancelling instead of the wait.
    if (late) {
        r.unavailable = r.timed_out = true;
        r.message = "the keyring did not answer within " + seconds_text(wait_);
    } else if (error) {
        // A locked collection sets both flags, since unreachable counts it as well.
        r.unavailable = unreachable(error);
        r.locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
        r.message = error->message ? error->message : "";
    } else {
        r.message = "the keyring gave no reason";
    }
    g_clear_error(&error);
    return r;
}

// Nothing is reported: a missing entry, a failure and a time-out all look like success to the
// caller.
void SecretServiceKeyring::clear(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    bool late = false;
    within(wait_, late, [&](GCancellable* cancel) {
        return secret_password_clear_sync(schema_of(schema_), cancel, &error, "service", service.c_str(), "account",
                                          account.c_str(), nullptr);
    });
    g_clear_error(&error);
}

MemoryKeyring::~MemoryKeyring() {
    for (auto& [k, v] : entries_) wipe_text(v);
}

// Hands out a copy made under the lock; wiping it is up to the caller.
std::optional<std::string> MemoryKeyring::get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<KeyringRefusal> MemoryKeyring::set(const std::string& service, const std::string& account,
                                                 const std::string&, const std::string& secret) {
    std::lock_guard lock(mu_);
    // Checked before the map is touched, so a refused set leaves the earlier value as it was.
    if (refuse) return refuse;
    std::string& slot = entries_[{service, account}];
    // Assigning a shorter secret over a longer one would leave the old one's tail in the buffer.
    // For a new entry the slot is empty and this does nothing of note.
    wipe_text(slot);
    slot = secret;
    return std::nullopt;
}

void MemoryKeyring::clear(const std::string& service, const std::string& account) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return;
    wipe_text(it->second);
    entries_.erase(it);
}

size_t MemoryKeyring::size() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace zirn
