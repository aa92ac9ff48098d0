// Where the account token lives: the Secret Service (libsecret), never a file.
// With ZIRN_TOMEL_KEYRING set to "off", when no keyring answers, or when it
// refuses the entry, the token is held in memory for this run only, and the
// store says why. No operation fails: a keyring that cannot be reached is the
// memory case; one that did not answer in time is not asked again this run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zirn/keyring.h"

namespace zirn {

class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual std::optional<std::string> get() = 0;
    virtual void put(const std::string& token) = 0;
    virtual void erase() = 0;
    // None while the token (if any) is kept for the next run too; else the
    // sentence saying why it lasts only until Tomel closes.
    virtual std::optional<std::string> until_closed() { return std::nullopt; }
};

inline constexpr const char* kNoKeyring =
    "There is no keyring on this computer that Tomel can use, so this sign-in lasts until Tomel closes.";

// One entry of the application's own: service "<app id>.account", account
// "accountToken", under the schema named by the application identifier.
class AccountTokenStore final : public TokenStore {
public:
    explicit AccountTokenStore(std::string app_id, std::chrono::milliseconds wait = kKeyringWait);
    ~AccountTokenStore() override;
    AccountTokenStore(const AccountTokenStore&) = delete;
    AccountTokenStore& operator=(const AccountTokenStore&) = delete;
    std::optional<std::string> get() override;
    void put(const std::string& token) override;
    void erase() override;
    std::optional<std::string> until_closed() override;

private:
    std::string app_id_;
    SecretServiceKeyring keyring_;
    std::mutex mu_;
    std::optional<std::string> memory_;  // this run only
    std::optional<std::string> why_memory_;
    bool silent_ = false;  // the keyring ran out of time once: not asked again
    bool keyring_usable();
};

}  // namespace zirn
