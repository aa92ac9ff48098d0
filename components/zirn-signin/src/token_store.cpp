#include "zirn/token_store.h"

namespace zirn {

AccountTokenStore::AccountTokenStore(std::string app_id) : app_id_(std::move(app_id)), keyring_(app_id_) {}

AccountTokenStore::~AccountTokenStore() {
    if (memory_) wipe_text(*memory_);
}

std::optional<std::string> AccountTokenStore::get() {
    {
        std::lock_guard lock(mu_);
        if (memory_) return memory_;
    }
    if (keyring_turned_off()) return std::nullopt;
    return keyring_.get(app_id_ + ".account", "accountToken");
}

void AccountTokenStore::put(const std::string& token) {
    if (!keyring_turned_off() && !keyring_.set(app_id_ + ".account", "accountToken", "Tomel account", token)) {
        std::lock_guard lock(mu_);
        if (memory_) wipe_text(*memory_);
        memory_.reset();
        return;
    }
    std::lock_guard lock(mu_);
    if (memory_) wipe_text(*memory_);
    memory_ = token;
}

void AccountTokenStore::erase() {
    {
        std::lock_guard lock(mu_);
        if (memory_) wipe_text(*memory_);
        memory_.reset();
    }
    if (keyring_turned_off()) return;
    keyring_.clear(app_id_ + ".account", "accountToken");
}

}  // namespace zirn
