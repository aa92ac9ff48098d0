// Where the account token lives: the Secret Service (libsecret), never a file.
// With ZIRN_TOMEL_KEYRING set to "off", or when no keyring answers, the token
// is held in memory for this run only. No operation fails: a keyring that
// cannot be reached is the memory case.
#pragma once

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
};

// One entry of the application's own: service "<app id>.account", account
// "accountToken", under the schema named by the application identifier.
class AccountTokenStore final : public TokenStore {
public:
    explicit AccountTokenStore(std::string app_id);
    ~AccountTokenStore() override;
    AccountTokenStore(const AccountTokenStore&) = delete;
    AccountTokenStore& operator=(const AccountTokenStore&) = delete;
    std::optional<std::string> get() override;
    void put(const std::string& token) override;
    void erase() override;

private:
    std::string app_id_;
    SecretServiceKeyring keyring_;
    std::mutex mu_;
    std::optional<std::string> memory_;  // this run only
};

}  // namespace zirn
