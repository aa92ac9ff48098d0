/*
 * Keeps the account token in the keyring, or in process memory when the keyring is off, silent or
 * refuses. put decides which and records the reason; get looks in memory first, and until_closed
 * gives the reason while a memory copy exists. A time-out in get or put sets silent_, and later
 * calls then skip the keyring. mu_ guards this state and is not held during keyring calls.
 */
#include "zirn/token_store.h"

namespace zirn {

AccountTokenStore::AccountTokenStore(std::string app_id, std::chrono::milliseconds wait)
    : app_id_(std::move(app_id)), keyring_(app_id_, wait) {}

AccountTokenStore::~AccountTokenStore() {
    if (memory_) wipe_text(*memory_);
}

bool AccountTokenStore::keyring_usable() {
    if (keyring_turned_off()) return false;
    std::lock_guard lock(mu_);
    return !silent_;
}

std::optional<std::string> AccountTokenStore::get() {
    {
        std::lock_guard lock(mu_);
        if (memory_) return memory_;
    }
    if (!keyring_usable()) return std::nullopt;
    bool late = false;
    std::optional<std::string> found = keyring_.lookup(app_id_ + ".account", "accountToken", late);
    if (late) {
        std::lock_guard lock(mu_);
        silent_ = true;
    }
    return found;
}

void AccountTokenStore::put(const std::string& token) {
    std::optional<std::string> why;
    if (!keyring_usable()) {
        why = kNoKeyring;
    } else if (std::optional<KeyringRefusal> refused =
                   keyring_.set(app_id_ + ".account", "accountToken", "Tomel account", token)) {
        if (refused->timed_out)
            why = "The keyring did not answer in time (" + refused->message + "), so this sign-in lasts until Tomel closes.";
        else if (refused->unavailable)
            why = kNoKeyring;
        else
            why = "The keyring did not keep the sign-in (" + refused->message + "), so it lasts until Tomel closes.";
        std::lock_guard lock(mu_);
        silent_ = silent_ || refused->timed_out;
    }
    std::lock_guard lock(mu_);
    // The old copy goes whatever the outcome, or get would return it ahead of the new token in the
    // keyring.
    if (memory_) wipe_text(*memory_);
    memory_.reset();
    why_memory_ = why;
    if (why) memory_ = token;
}

void AccountTokenStore::erase() {
    // Asked before the block below, since keyring_usable locks mu_ itself.
    bool ask = keyring_usable();
    {
        std::lock_guard lock(mu_);
        if (memory_) wipe_text(*memory_);
        memory_.reset();
        why_memory_.reset();
    }
    if (ask) keyring_.clear(app_id_ + ".account", "accountToken");
}

std::optional<std::string> AccountTokenStore::until_closed() {
    std::lock_guard lock(mu_);
    return memory_ ? why_memory_ : std::nullopt;
}

}  // namespace zirn
