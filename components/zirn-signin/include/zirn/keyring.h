// The desktop keyring: one small interface in front of the Secret Service
// (libsecret), used by the account token and the certificate passwords, and
// an in-memory stand-in for tests. Entries are named by a service and an
// account under the schema named by the application identifier.
//
// Every call may wait for the user (an unlock prompt): never call it on the
// GTK main thread. A Secret Service call that has not answered within its
// bound (an unlock prompt nobody answers, a service that never replies) is
// cancelled and counts as a keyring that cannot be reached. Reads and deletes never fail (a failure reads as no
// entry); a store answers why it was refused. The caller owns the texts it
// passes; the secrets returned are the caller's to wipe (wipe_text).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zirn {

// True when ZIRN_TOMEL_KEYRING is "off" (read at each call).
bool keyring_turned_off();

// Overwrites the text's bytes, then empties it.
void wipe_text(std::string& s);

struct KeyringRefusal {
    bool unavailable = false;  // no session bus, no Secret Service, no unlockable default collection
    std::string message;       // the store's own words
    bool locked = false;       // unavailable because the default collection stays locked (an unlock prompt dismissed)
    bool timed_out = false;    // it did not answer within the bound (unavailable too)
};

// How long one Secret Service call may take, an unlock prompt included.
inline constexpr std::chrono::milliseconds kKeyringWait{30000};

class Keyring {
public:
    virtual ~Keyring() = default;
    virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
    virtual std::optional<KeyringRefusal> set(const std::string& service, const std::string& account,
                                              const std::string& label, const std::string& secret) = 0;
    virtual void clear(const std::string& service, const std::string& account) = 0;
};

// The Secret Service, entries in its default collection.
class SecretServiceKeyring final : public Keyring {
public:
    explicit SecretServiceKeyring(const std::string& app_id, std::chrono::milliseconds wait = kKeyringWait);
    ~SecretServiceKeyring() override;
    SecretServiceKeyring(const SecretServiceKeyring&) = delete;
    SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    // get, saying whether the service ran out of time.
    std::optional<std::string> lookup(const std::string& service, const std::string& account, bool& timed_out);
    std::optional<KeyringRefusal> set(const std::string& service, const std::string& account,
                                      const std::string& label, const std::string& secret) override;
    void clear(const std::string& service, const std::string& account) override;

private:
    void* schema_;  // SecretSchema
    std::chrono::milliseconds wait_;
};

// For tests: entries in memory; `refuse` makes every store fail with it.
class MemoryKeyring final : public Keyring {
public:
    ~MemoryKeyring() override;
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    std::optional<KeyringRefusal> set(const std::string& service, const std::string& account,
                                      const std::string& label, const std::string& secret) override;
    void clear(const std::string& service, const std::string& account) override;
    std::optional<KeyringRefusal> refuse;
    size_t size();

private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace zirn
