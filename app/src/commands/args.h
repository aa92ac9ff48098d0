// Reading a command's arguments out of a request, in the order of its
// parameters: the state objects and handles the native side supplies, the
// page's JSON members by kind, and the raw-body commands' headers and body.
//
// The first reader that fails ends the request with its text. JSON readers'
// failures are wrapped: "invalid args `key` for command `name`: " and the
// reason (a raw body where JSON was asked for, a missing member, or a value of
// the wrong type). Header and body failures are the saving and signing texts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/request.h"
#include "base/app.h"
#include "commands/outcome.h"
#include "commands/readers.h"
#include "commands/watcher_slot.h"

namespace tomel {

enum class Kind {
    App,           // the application handle; never fails
    Window,        // the request's window label
    Files, Bases, Watch, Sidecars, Certs, Pending, State,  // registered state objects
    Text,          // a JSON string
    OptionalText,  // a JSON string; absent or null is none
    YesNo,         // a JSON boolean
    Number,        // any JSON number, as a double
    Unsigned,      // a JSON integer from 0 to 2^64 - 1
    Json,          // any JSON value
    Array,         // a JSON array
    Identity,      // record NewIdentity
    Prepare,       // record Prepare
    SaveHeader,    // request_header_text ("the save did not say its …")
    NameHeader,    // a save's suggested name, percent-encoded; "Copy.pdf" when missing or not text
    CallHeader,    // the signing twin ("the call did not say its …")
    LengthHeader,  // request_length_header: a count, or none when the header is missing
    SaveBody,      // request_body_bytes; none is "the save did not include the document"
    SignBody,      // request_body_bytes; none is read as empty
};

struct Param {
    Kind kind;
    std::string_view key;  // the member's name, the header's name, or the state's key
    // A password (Text or OptionalText): once read, the request's JSON text
    // and the parsed member are wiped, and the value read is kept where no
    // move copies it and wiped when the arguments go.
    bool secret = false;
};

// A secret argument's value, at one place on the heap for its whole life.
struct SecretArg {
    std::optional<std::string> value;
    SecretArg() = default;
    SecretArg(const SecretArg&) = delete;
    SecretArg& operator=(const SecretArg&) = delete;
    ~SecretArg();
};

// The `identity` argument of cert_create: all text.
struct NewIdentity {
    std::string name, email, organisation, valid_from, valid_until, key_type;
};

// The `prepare` argument of sign_prepare. `request` is checked to be an
// object; its members are the signing subsystem's to read.
struct Prepare {
    std::shared_ptr<const nlohmann::json> request;
    std::string certificate, name;
    std::optional<std::string> password;  // wiped when the record goes
    bool remember = false;

    Prepare() = default;
    Prepare(const Prepare&) = default;
    Prepare(Prepare&&) = default;
    Prepare& operator=(const Prepare&) = default;
    Prepare& operator=(Prepare&&) = default;
    ~Prepare();
};

// The values read for one request, looked up by their keys.
class Args {
public:
    using Value = std::variant<std::monostate, void*, std::string, std::optional<std::string>, bool, double, uint64_t,
                               std::optional<uint64_t>,
                               std::shared_ptr<const nlohmann::json>, NewIdentity, Prepare, BodyBytes,
                               std::shared_ptr<const SecretArg>>;

    const std::string& text(std::string_view key) const {
        if (const SecretArg* s = secret(key)) return *s->value;
        return get<std::string>(key);
    }
    const std::optional<std::string>& optional_text(std::string_view key) const {
        if (const SecretArg* s = secret(key)) return s->value;
        return get<std::optional<std::string>>(key);
    }
    bool yes_no(std::string_view key) const { return get<bool>(key); }
    double number(std::string_view key) const { return get<double>(key); }
    uint64_t unsigned_integer(std::string_view key) const { return get<uint64_t>(key); }
    std::optional<uint64_t> optional_length(std::string_view key) const { return get<std::optional<uint64_t>>(key); }
    const nlohmann::json& json(std::string_view key) const { return *get<std::shared_ptr<const nlohmann::json>>(key); }
    const NewIdentity& identity() const { return get<NewIdentity>("identity"); }
    const Prepare& prepare() const { return get<Prepare>("prepare"); }
    const BodyBytes& body() const { return get<BodyBytes>("body"); }
    const std::string& window() const { return get<std::string>("window"); }

    Files& files() const { return state<Files>("files"); }
    Bases& bases() const { return state<Bases>("bases"); }
    Watcher& watch() const { return state<Watcher>("watch"); }
    Sidecars& sidecars() const { return state<Sidecars>("sidecars"); }
    Certs& certs() const { return state<Certs>("certs"); }
    Pending& pending() const { return state<Pending>("pending"); }
    PendingSignInState& sign_in() const { return state<PendingSignInState>("state"); }

    // Keys in reading order, for tests and diagnostics.
    std::vector<std::string_view> keys() const;

    void add(std::string_view key, Value v) { values_.emplace_back(key, std::move(v)); }

private:
    const Value& find(std::string_view key) const;
    const SecretArg* secret(std::string_view key) const {
        auto* s = std::get_if<std::shared_ptr<const SecretArg>>(&find(key));
        return s ? s->get() : nullptr;
    }
    template <class T>
    const T& get(std::string_view key) const {
        return std::get<T>(find(key));
    }
    template <class T>
    T& state(std::string_view key) const {
        return *static_cast<T*>(std::get<void*>(find(key)));
    }
    std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads every parameter in order; the first failure is the answer. When a
// parameter is secret, the request's body is wiped before this returns,
// whether the reading succeeded or not.
Expected<Args> read_args(App& app, shell::Request& request, std::string_view command,
                         std::span<const Param> params);

// The wrapper of every JSON reader's failure.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace tomel
