// A stand-in for the makers' account service, a real HTTP server on
// 127.0.0.1 answering only as the service's contract says: the authorize page
// (a 302 back to the redirect with code and state), the token exchange with
// its proof key checked, who-am-I, destinations and sign-out. Knobs make it
// misbehave; every request is logged so tests can see what was sent.
// Used in-process by the native tests and as the program fake_account by the
// end-to-end tests, which steer it over "/__fake/knobs" and "/__fake/log".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zirn_test {

struct FakeRequest {
    std::string method, path, query, authorization, user_agent, content_type, body;
};

// The next `times` calls of one vault route answer this instead ("list",
// "get_record", "put_record", "delete_vault", "get_item", "put_item",
// "delete_item"). A status with a body (raw) and optional Retry-After; or a
// delay before answering as usual; or a dropped connection (headers, then
// nothing of the promised body).
struct FakeFault {
    std::string route;
    int times = 1;
    int status = 0;
    std::string body;
    std::string content_type = "application/json";
    std::string retry_after;  // sent as it stands when not empty
    int delay_ms = 0;
    bool drop = false;
};

struct FakeItem {
    std::string kind;
    nlohmann::json envelope;
    uint64_t rev = 0;
};

struct FakeKnobs {
    std::string authorize_error;          // sent back as error=…
    std::string state_mode = "same";      // "same", "missing" or "wrong"
    bool no_code = false;
    int token_status = 0;                 // 0: as the exchange goes
    std::string token_body;               // with token_status: the raw answer
    int whoami_status = 200;
    std::string whoami_body;              // raw; empty: the account
    bool whoami_redirect = false;         // 302 to a page that names another account
    int destinations_status = 200;
    bool sign_out_hangs = false;          // accepts and never answers
    nlohmann::json account = {{"username", "ada@example.org"}, {"name", "Ada Lovelace"}};
    std::string token = "fake-token-1";
    // The vault store.
    size_t item_quota = 100;             // items the account may hold
    size_t max_item_bytes = 0xC0000;     // a bigger envelope is 413 "too large"
    std::vector<FakeFault> faults;
};

class FakeAccount {
public:
    FakeAccount();   // listening on 127.0.0.1, a free port
    ~FakeAccount();  // stops, releasing a hanging sign-out
    FakeAccount(const FakeAccount&) = delete;
    FakeAccount& operator=(const FakeAccount&) = delete;

    int port() const;
    std::string site() const;  // "http://127.0.0.1:<port>"
    void set(const FakeKnobs& knobs);
    FakeKnobs knobs();
    std::vector<FakeRequest> log();
    // The account's vault as the store keeps it: record (null: none), its rev, the items.
    nlohmann::json vault_record();
    uint64_t vault_rev();
    std::map<std::string, FakeItem> items();
    void put_vault(const nlohmann::json& record, uint64_t rev);
    void put_item(const std::string& id, const FakeItem& item);
    // Accepts this bearer token as if the exchange had issued it.
    void accept_token(const std::string& token);
    // Blocks until the server stops (the standalone program).
    void wait();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

nlohmann::json knobs_json(const FakeKnobs& k);
FakeKnobs knobs_from_json(const nlohmann::json& j, FakeKnobs base = {});

}  // namespace zirn_test
