#include "zirn/token_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

namespace zirn {

namespace {

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

bool keyring_turned_off() {
    const char* v = std::getenv("ZIRN_TOMEL_KEYRING");
    return v && std::strcmp(v, "off") == 0;
}

AccountTokenStore::AccountTokenStore(std::string app_id)
    : app_id_(std::move(app_id)),
      schema_(secret_schema_new(app_id_.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}

AccountTokenStore::~AccountTokenStore() { secret_schema_unref(static_cast<SecretSchema*>(schema_)); }

std::optional<std::string> AccountTokenStore::get() {
    {
        std::lock_guard lock(mu_);
        if (memory_) return memory_;
    }
    if (keyring_turned_off()) return std::nullopt;
    std::string service = app_id_ + ".account";
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(static_cast<const SecretSchema*>(schema_), nullptr, &error, "service", service.c_str(),
                                               "account", "accountToken", nullptr);
    g_clear_error(&error);
    if (!found) return std::nullopt;
    std::string token(found);
    secret_password_free(found);
    return token;
}

void AccountTokenStore::put(const std::string& token) {
    if (!keyring_turned_off()) {
        std::string service = app_id_ + ".account";
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(static_cast<const SecretSchema*>(schema_), SECRET_COLLECTION_DEFAULT, "Tomel account",
                                                     token.c_str(), nullptr, &error, "service", service.c_str(),
                                                     "account", "accountToken", nullptr);
        g_clear_error(&error);
        if (stored) {
            std::lock_guard lock(mu_);
            if (memory_) wipe(*memory_);
            memory_.reset();
            return;
        }
    }
    std::lock_guard lock(mu_);
    if (memory_) wipe(*memory_);
    memory_ = token;
}

void AccountTokenStore::erase() {
    {
        std::lock_guard lock(mu_);
        if (memory_) wipe(*memory_);
        memory_.reset();
    }
    if (keyring_turned_off()) return;
    std::string service = app_id_ + ".account";
    GError* error = nullptr;
    secret_password_clear_sync(static_cast<const SecretSchema*>(schema_), nullptr, &error, "service", service.c_str(), "account",
                               "accountToken", nullptr);
    g_clear_error(&error);
}

}  // namespace zirn
