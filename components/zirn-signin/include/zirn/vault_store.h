// The vault store client: the one code that talks to the account's vault
// store under "<site>/api/signatures/". It moves texts and revision numbers
// only; it never sees a key or opens an envelope. Every answer but a 200 is
// a RemoteError, and so is a 200 whose body lacks what the operation needs
// (a listing without an "items" array included: read as "no items" it would
// make the next sync run delete what is synced). No retries, nothing cached.
//
// Blocking, up to the total time-out per request: call off the main thread.
// An HttpRemote is used by one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zirn/account_client.h"
#include "zirn/token_store.h"

namespace zirn {

struct RemoteError {
    enum class Kind { SignedOut, Rate, Rev, VaultGone, Missing, Quota, Offline, Message };
    Kind kind = Kind::Offline;
    uint64_t number = 0;  // Rate: seconds; Rev: the service's current revision
    std::string text;     // Offline, Message
    bool operator==(const RemoteError&) const = default;
};

template <class T>
class RemoteResult {
public:
    RemoteResult(T v) : v_(std::move(v)) {}
    RemoteResult(RemoteError e) : v_(std::move(e)) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const RemoteError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, RemoteError> v_;
};
using RemoteDone = RemoteResult<std::monostate>;

struct ItemRef {
    std::string id;
    uint64_t rev = 0;
    bool operator==(const ItemRef&) const = default;
};
struct VaultListing {
    std::optional<ItemRef> vault;  // the account's vault: its id and revision
    std::vector<ItemRef> items;
};
struct RemoteRecord {
    std::string record;  // compact JSON
    uint64_t rev = 0;
};
struct RemoteItem {
    std::string kind;
    std::string envelope;  // compact JSON
    uint64_t rev = 0;
};

// Ids must be in the lower-case id form and kinds "identity" or
// "appearance"; anything else is refused before a URL is built.
class VaultRemote {
public:
    virtual ~VaultRemote() = default;
    virtual RemoteResult<VaultListing> list() = 0;
    virtual RemoteResult<RemoteRecord> get_record() = 0;
    virtual RemoteResult<uint64_t> put_record(uint64_t base_rev, const std::string& record) = 0;
    virtual RemoteDone delete_vault() = 0;
    virtual RemoteResult<RemoteItem> get_item(const std::string& id) = 0;
    virtual RemoteResult<uint64_t> put_item(const std::string& id, const std::string& kind, uint64_t base_rev,
                                            const std::string& envelope) = 0;
    virtual RemoteDone delete_item(const std::string& id) = 0;
};

// Tests shorten them.
struct SyncLimits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds total{60000};
};
inline constexpr const char* kSyncUserAgent = "ZirnTomel/0.8.0";

struct SyncResponse {
    uint16_t status = 0;
    nlohmann::json body;  // null when empty, unreadable or not JSON
    std::optional<uint64_t> retry_after;
};

class HttpRemote final : public VaultRemote {
public:
    HttpRemote(std::string base, std::string token, std::string service_name, SyncLimits limits);
    ~HttpRemote() override;
    HttpRemote(const HttpRemote&) = delete;
    HttpRemote& operator=(const HttpRemote&) = delete;
    const std::string& base() const { return base_; }

    RemoteResult<VaultListing> list() override;
    RemoteResult<RemoteRecord> get_record() override;
    RemoteResult<uint64_t> put_record(uint64_t base_rev, const std::string& record) override;
    RemoteDone delete_vault() override;
    RemoteResult<RemoteItem> get_item(const std::string& id) override;
    RemoteResult<uint64_t> put_item(const std::string& id, const std::string& kind, uint64_t base_rev,
                                    const std::string& envelope) override;
    RemoteDone delete_item(const std::string& id) override;

    RemoteResult<SyncResponse> sync_get(const std::string& path);
    RemoteResult<SyncResponse> sync_send_json(const std::string& path, const std::string& body);

private:
    RemoteResult<SyncResponse> send(bool post, const std::string& path, const std::string& body);
    std::string base_, token_, service_;
    SyncLimits limits_;
};

struct AccountSite {
    std::string site;
    std::string token;
};
// The site and token from the settings file. None with an empty error: no
// token (signed out, nothing looked at); none with kInsecureSite: refused.
std::optional<AccountSite> resolve_account_site(const std::string& settings_path, TokenStore& tokens,
                                                const AccountService& service, std::string* error);
std::unique_ptr<HttpRemote> build_sync_client(const std::string& site, const std::string& token,
                                              const AccountService& service, SyncLimits limits = {});

// Without white space around it (SP, HTAB), an unsigned decimal with an
// optional "+" that fits 64 bits; else none (an HTTP date, a fraction).
std::optional<uint64_t> read_retry_after(std::string_view value);
RemoteError answer_error_text(const std::string& service_name, uint16_t status, const nlohmann::json& body,
                              std::optional<uint64_t> retry_after);
std::optional<ItemRef> read_item_ref(const nlohmann::json& value);

// "code:sentence" for the window (a Message as it stands).
std::string sync_error_text(const RemoteError& error);

}  // namespace zirn
