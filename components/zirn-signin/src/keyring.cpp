#include "zirn/keyring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

namespace zirn {

namespace {

const SecretSchema* schema_of(void* p) { return static_cast<const SecretSchema*>(p); }

// No bus, no service, no default collection, a collection that stays locked:
// the keyring cannot be reached at all, as opposed to refusing this entry.
bool unreachable(const GError* e) {
    if (e->domain == G_DBUS_ERROR) return true;
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_CANCELLED;
    if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_NO_SUCH_OBJECT || e->code == SECRET_ERROR_IS_LOCKED;
    return false;
}

}  // namespace

bool keyring_turned_off() {
    const char* v = std::getenv("ZIRN_TOMEL_KEYRING");
    return v && std::strcmp(v, "off") == 0;
}

void wipe_text(std::string& s) {
    // The whole buffer: what a shorter text or a move left beyond the size
    // (a short text's own buffer keeps its characters after a move) goes too.
    s.resize(s.capacity());
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

SecretServiceKeyring::SecretServiceKeyring(const std::string& app_id)
    : schema_(secret_schema_new(app_id.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}

SecretServiceKeyring::~SecretServiceKeyring() { secret_schema_unref(static_cast<SecretSchema*>(schema_)); }

std::optional<std::string> SecretServiceKeyring::get(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema_of(schema_), nullptr, &error, "service", service.c_str(),
                                               "account", account.c_str(), nullptr);
    g_clear_error(&error);
    if (!found) return std::nullopt;
    std::string secret(found);
    secret_password_free(found);
    return secret;
}

std::optional<KeyringRefusal> SecretServiceKeyring::set(const std::string& service, const std::string& account,
                                                        const std::string& label, const std::string& secret) {
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(schema_of(schema_), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                 "account", account.c_str(), nullptr);
    if (stored) {
        g_clear_error(&error);
        return std::nullopt;
    }
    KeyringRefusal r;
    if (error) {
        r.unavailable = unreachable(error);
        r.locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
        r.message = error->message ? error->message : "";
    } else {
        r.message = "the keyring gave no reason";
    }
    g_clear_error(&error);
    return r;
}

void SecretServiceKeyring::clear(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(schema_of(schema_), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    g_clear_error(&error);
}

MemoryKeyring::~MemoryKeyring() {
    for (auto& [k, v] : entries_) wipe_text(v);
}

std::optional<std::string> MemoryKeyring::get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<KeyringRefusal> MemoryKeyring::set(const std::string& service, const std::string& account,
                                                 const std::string&, const std::string& secret) {
    std::lock_guard lock(mu_);
    if (refuse) return refuse;
    std::string& slot = entries_[{service, account}];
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
