/*
 * Runs an HTTP server on a loopback port, with handlers that work on one shared Impl: issued
 * codes, accepted tokens, the vault record and its items, the knobs and the request log. Sign-in
 * goes in order: authorize files a challenge under a new code, the token exchange spends that code
 * and registers a token, and later calls are checked against the registered tokens. Vault routes
 * go through one wrapper that applies faults and the token check before the route's own logic. The
 * mutex in Impl covers the state that server threads share with calls from the test.
 */
#include "fake_account.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

namespace zirn_test {

using nlohmann::json;

namespace {

// Turns each three bytes into four characters and writes no "=" padding: a tail of one byte gives
// two characters, a tail of two gives three. A 32-byte digest is ten full groups and two bytes, so
// 43 characters.
std::string base64url(const unsigned char* p, size_t n) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < n because n is unsigned: n - 2 would wrap round for inputs shorter than
    // two bytes.
    for (; i + 2 < n; i += 3) {
        unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
        out += abc[v >> 18 & 63], out += abc[v >> 12 & 63], out += abc[v >> 6 & 63], out += abc[v & 63];
    }
    // The single byte 0xFF becomes v = 0xFF0000, indexes 63 and 48, so "_w".
    if (n - i == 1) {
        unsigned v = p[i] << 16;
        out += abc[v >> 18 & 63], out += abc[v >> 12 & 63];
    } else if (n - i == 2) {
        unsigned v = p[i] << 16 | p[i + 1] << 8;
        out += abc[v >> 18 & 63], out += abc[v >> 12 & 63], out += abc[v >> 6 & 63];
    }
    return out;
}

// The result is compared with the stored challenge as plain text, so the alphabet and the missing
// padding must match what the client sends.
std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    return base64url(d, sizeof d);
}

// Percent-encodes every byte outside letters, digits and "-_.~": a space becomes %20. The loop
// variable is unsigned so that bytes from 0x80 up stay valid for isalnum and give a hex index of 0
// to 15.
std::string encode(const std::string& v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
    return out;
}

}  // namespace

// Once the server listens, everything from the knobs down, and the stopping flag, is touched with
// mu held. The port is set before the server thread starts and does not change afterwards, so it
// is read without the lock.
struct FakeAccount::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::condition_variable released;
    bool stopping = false;
    FakeKnobs knobs;
    std::vector<FakeRequest> log;
    std::map<std::string, std::string> codes;  // code -> challenge
    std::set<std::string> tokens;              // issued and not signed out
    // Only grows, so no two authorize calls hand out the same code.
    int counter = 0;
    json record;  // null: the account has no vault
    uint64_t vault_rev = 0;
    std::map<std::string, FakeItem> items;

    // Answers with the first fault left for the route; a delay only waits.
    bool faulted(const std::string& route, httplib::Response& res, std::unique_lock<std::mutex>& l) {
        // Faults are tried in list order; an entry for another route or with no calls left is
        // passed over.
        for (auto it = knobs.faults.begin(); it != knobs.faults.end(); ++it) {
            if (it->route != route || it->times <= 0) continue;
            // A copy, because the entry may be erased on the next line and the whole list may be
            // replaced while the lock is released below.
            FakeFault f = *it;
            // The call is counted before any waiting. With times = 2 the first hit leaves 1 and
            // the second reaches 0 and removes the entry.
            if (--it->times <= 0) knobs.faults.erase(it);
            // The lock is let go during the sleep so other requests and the test can go on.
            // Returning false sends the request through the usual checks, against the state as it
            // is after the delay. A delay takes precedence over drop and status in the same fault.
            if (f.delay_ms > 0) {
                l.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
                l.lock();
                return false;
            }
            if (f.drop) {
                // The headers promise 64 bytes, but the provider writes none and returns false,
                // which makes httplib give up on the response.
                res.set_content_provider(64, "application/json",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                return true;
            }
            // Status 0 means 200, so a fault can also deliver a broken body with a successful
            // status.
            res.status = f.status ? f.status : 200;
            res.set_content(f.body, f.content_type);
            if (!f.retry_after.empty()) res.set_header("Retry-After", f.retry_after);
            return true;
        }
        return false;
    }

    // The body is read after routing starts: add it to the request's entry.
    void note_body(const httplib::Request& req) {
        // Searches from the newest entry, since earlier calls to the same path have entries of
        // their own. The caller holds mu.
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->path == req.path) {
                it->body = req.body;
                return;
            }
    }

    // The prefix is matched exactly, case included, and its 7 characters are cut off before the
    // lookup. A missing header reads as empty and fails. The caller holds mu.
    bool authorized(const httplib::Request& req) {
        std::string auth = req.get_header_value("Authorization");
        return auth.rfind("Bearer ", 0) == 0 && tokens.count(auth.substr(7));
    }
};

namespace {

// Uses the same keys as fault_from_json, so its output can be read back.
json fault_json(const FakeFault& f) {
    return {{"route", f.route}, {"times", f.times}, {"status", f.status}, {"body", f.body},
            {"content_type", f.content_type}, {"retry_after", f.retry_after}, {"delay_ms", f.delay_ms},
            {"drop", f.drop}};
}

// A missing key keeps the struct's default: {"route":"list","delay_ms":50} gives one delayed call.
// A value of the wrong type throws.
FakeFault fault_from_json(const json& j) {
    FakeFault f;
    f.route = j.value("route", f.route);
    f.times = j.value("times", f.times);
    f.status = j.value("status", f.status);
    f.body = j.value("body", f.body);
    f.content_type = j.value("content_type", f.content_type);
    f.retry_after = j.value("retry_after", f.retry_after);
    f.delay_ms = j.value("delay_ms", f.delay_ms);
    f.drop = j.value("drop", f.drop);
    return f;
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Gives nothing for a missing, empty or non-numeric base_rev, which the callers answer with 400.
// Nineteen digits at most, since 9999999999999999999 still fits in 64 bits and stoull therefore
// cannot overflow; the digit check also keeps out a minus sign, which stoull would accept.
std::optional<uint64_t> rev_param(const httplib::Request& req) {
    std::string v = req.get_param_value("base_rev");
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(v);
}

}  // namespace

json knobs_json(const FakeKnobs& k) {
    json faults = json::array();
    for (const FakeFault& f : k.faults) faults.push_back(fault_json(f));
    return {{"item_quota", k.item_quota}, {"max_item_bytes", k.max_item_bytes}, {"faults", faults},
            {"authorize_error", k.authorize_error}, {"state_mode", k.state_mode}, {"no_code", k.no_code},
            {"token_status", k.token_status}, {"token_body", k.token_body}, {"whoami_status", k.whoami_status},
            {"whoami_body", k.whoami_body}, {"whoami_redirect", k.whoami_redirect},
            {"destinations_status", k.destinations_status}, {"sign_out_hangs", k.sign_out_hangs},
            {"account", k.account}, {"token", k.token}};
}

// Lays the keys present in j over k and leaves the rest, so {"no_code":true} changes one knob. It
// works on its own copy: if a wrong type throws halfway, the caller's knobs are untouched.
FakeKnobs knobs_from_json(const json& j, FakeKnobs k) {
    // decltype(field) is a reference here; decay_t strips it to get the plain type that get needs.
    auto take = [&](const char* key, auto& field) {
        if (j.contains(key)) field = j[key].get<std::decay_t<decltype(field)>>();
    };
    take("authorize_error", k.authorize_error);
    take("state_mode", k.state_mode);
    take("no_code", k.no_code);
    take("token_status", k.token_status);
    take("token_body", k.token_body);
    take("whoami_status", k.whoami_status);
    take("whoami_body", k.whoami_body);
    take("whoami_redirect", k.whoami_redirect);
    take("destinations_status", k.destinations_status);
    take("sign_out_hangs", k.sign_out_hangs);
    take("token", k.token);
    take("item_quota", k.item_quota);
    take("max_item_bytes", k.max_item_bytes);
    if (j.contains("account")) k.account = j["account"];
    if (j.contains("faults")) {
        // A given list replaces the old one, so [] cancels pending faults, while leaving the key
        // out keeps them with their remaining counts.
        k.faults.clear();
        for (const json& f : j["faults"]) k.faults.push_back(fault_from_json(f));
    }
    return k;
}

// Registers all routes before binding and listening. The handlers hold a reference to the
// heap-allocated Impl, which stays valid because the destructor joins the server thread before
// impl_ is freed.
FakeAccount::FakeAccount() : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    httplib::Server& s = d.server;
    s.set_tcp_nodelay(true);
    s.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response&) {
        // Steering calls stay out of the log, so it shows what the client under test sent.
        if (req.path.rfind("/__fake/", 0) != 0) {
            std::string query;
            // Rebuilt from the parsed parameters, so the log holds decoded values, not the raw
            // query string.
            for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
            std::lock_guard<std::mutex> l(d.mu);
            d.log.push_back({req.method, req.path, query, req.get_header_value("Authorization"),
                             req.get_header_value("User-Agent"), req.get_header_value("Content-Type"), req.body});
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Get("/account/authorize/", [&d](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> l(d.mu);
        std::string code = "code-" + std::to_string(++d.counter);
        // The code is filed even when no_code keeps it out of the redirect.
        d.codes[code] = req.get_param_value("challenge");
        std::vector<std::string> parts;
        if (!d.knobs.no_code) parts.push_back("code=" + code);
        // A state_mode of "missing" matches neither test, so no state is added. With default knobs
        // the query is "?code=code-1&state=" and the encoded state.
        if (d.knobs.state_mode == "same") parts.push_back("state=" + encode(req.get_param_value("state")));
        if (d.knobs.state_mode == "wrong") parts.push_back("state=not-the-one-sent");
        if (!d.knobs.authorize_error.empty()) parts.push_back("error=" + encode(d.knobs.authorize_error));
        std::string query;
        for (const std::string& p : parts) query += (query.empty() ? "?" : "&") + p;
        res.status = 302;
        res.set_header("Location", req.get_param_value("redirect") + query);
    });

    s.Post("/api/token/", [&d](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> l(d.mu);
        d.note_body(req);
        // Answers before the code is looked up, so a forced failure does not spend it and a later
        // exchange can still succeed.
        if (d.knobs.token_status) {
            res.status = d.knobs.token_status;
            res.set_content(d.knobs.token_body, "application/json");
            return;
        }
        // With exceptions off, malformed JSON gives a discarded value that is not an object, which
        // ends in the 400 below.
        json in = json::parse(req.body, nullptr, false);
        auto fail = [&](const char* why) {
            res.status = 400;
            res.set_content(json{{"error", why}}.dump(), "application/json");
        };
        // The header must match exactly: "application/json; charset=utf-8" is refused. The
        // is_object test has to come before value(), which throws on anything else.
        if (req.get_header_value("Content-Type") != "application/json" || !in.is_object() ||
            !in.value("code", json()).is_string() || !in.value("verifier", json()).is_string())
            return fail("The request was not understood.");
        auto it = d.codes.find(in["code"].get<std::string>());
        if (it == d.codes.end()) return fail("expired");
        // The challenge is copied before its entry goes. The code is spent before the verifier is
        // checked, so a wrong verifier uses it up too and a second try gets "expired".
        std::string challenge = it->second;
        d.codes.erase(it);
        if (s256(in["verifier"].get<std::string>()) != challenge) return fail("The proof key does not match.");
        // Each exchange issues the token the knob holds at that moment; changing the knob leaves
        // earlier tokens accepted.
        d.tokens.insert(d.knobs.token);
        res.set_content(json{{"token", d.knobs.token}}.dump(), "application/json");
    });

    s.Get("/api/whoami/", [&d](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> l(d.mu);
        // Comes before the token check, so the redirect is sent whether or not the token is known.
        if (d.knobs.whoami_redirect) {
            res.status = 302;
            res.set_header("Location", "/elsewhere/");
            return;
        }
        if (!d.authorized(req)) {
            res.status = 401;
            res.set_content(R"({"error":"unknown token"})", "application/json");
            return;
        }
        res.status = d.knobs.whoami_status;
        res.set_content(d.knobs.whoami_body.empty() ? d.knobs.account.dump() : d.knobs.whoami_body,
                        d.knobs.whoami_body.empty() ? "application/json" : "text/html");
    });

    // Needs no token, so a client that follows the redirect gets a successful answer naming
    // someone else.
    s.Get("/elsewhere/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"username":"someone-else","name":"Someone Else"})", "application/json");
    });

    s.Get("/api/destinations/", [&d](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> l(d.mu);
        if (!d.authorized(req)) {
            res.status = 401;
            return;
        }
        res.status = d.knobs.destinations_status;
        res.set_content(R"({"destinations":[{"id":"d1","name":"Living room"}]})", "application/json");
    });

    s.Post("/api/sign-out/", [&d](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> l(d.mu);
        d.note_body(req);
        if (d.knobs.sign_out_hangs) {
            // Waiting releases mu, so other requests go on meanwhile. The token is not erased on
            // this path.
            d.released.wait(l, [&] { return d.stopping; });
            return;
        }
        std::string auth = req.get_header_value("Authorization");
        // Erasing an unknown token does nothing, so signing out twice gives 204 both times.
        if (auth.rfind("Bearer ", 0) == 0) d.tokens.erase(auth.substr(7));
        res.status = 204;
    });

    // The vault store.
    auto vault_route = [&d](const char* name, auto body) {
        // name and body are captured by value because the returned handler outlives this call.
        return [&d, name, body](const httplib::Request& req, httplib::Response& res) {
            // A unique_lock, since faulted may release it for a delay. The route's body runs with
            // it held and must not lock mu again.
            std::unique_lock<std::mutex> l(d.mu);
            d.note_body(req);
            // Faults come before the token check, so a fault's answer reaches a signed-out client
            // as well.
            if (d.faulted(name, res, l)) return;
            if (!d.authorized(req)) return answer(res, 401, {{"error", "signed-out"}});
            body(req, res);
        };
    };
    s.Get("/api/signatures/", vault_route("list", [&d](const httplib::Request&, httplib::Response& res) {
        json out = json::object();
        // Without a vault the "vault" key is left out, while "items" is always there.
        if (!d.record.is_null()) out["vault"] = {{"id", d.record.value("vault_id", "")}, {"rev", d.vault_rev}};
        out["items"] = json::array();
        for (const auto& [id, item] : d.items) out["items"].push_back({{"id", id}, {"rev", item.rev}});
        answer(res, 200, out);
    }));
    s.Get("/api/signatures/vault/", vault_route("get_record", [&d](const httplib::Request&, httplib::Response& res) {
        if (d.record.is_null()) return answer(res, 404, {{"error", "vault"}});
        answer(res, 200, {{"record", d.record}, {"rev", d.vault_rev}});
    }));
    // A write succeeds only from the current rev: creating with base_rev 0 gives rev 1, writing
    // from 1 gives 2, and sending 1 again is a 409 that reports 2.
    s.Post("/api/signatures/vault/", vault_route("put_record", [&d](const httplib::Request& req, httplib::Response& res) {
        json record = json::parse(req.body, nullptr, false);
        std::optional<uint64_t> base = rev_param(req);
        if (!record.is_object() || !base) return answer(res, 400, {{"error", "bad-request"}});
        if (req.body.size() > 4096) return answer(res, 413, {{"error", "too-large"}});
        // A nonzero base means the client knew a vault that is no longer there, so it gets 404 and
        // not a rev conflict.
        if (d.record.is_null() && *base != 0) return answer(res, 404, {{"error", "vault"}});
        if (*base != d.vault_rev) return answer(res, 409, {{"error", "rev"}, {"rev", d.vault_rev}});
        d.record = record;
        answer(res, 200, {{"rev", ++d.vault_rev}});
    }));
    s.Post("/api/signatures/vault/delete/", vault_route("delete_vault", [&d](const httplib::Request&, httplib::Response& res) {
        if (d.record.is_null()) return answer(res, 404, {{"error", "vault"}});
        d.record = nullptr;
        // Back to 0 so that a new vault can be created with base_rev 0; a leftover rev would turn
        // that into a 409.
        d.vault_rev = 0;
        d.items.clear();
        answer(res, 200, json::object());
    }));
    // The id is one path segment without a slash, so a path ending in "/delete/" does not match
    // this pattern.
    s.Get(R"(/api/signatures/items/([^/]+)/)", vault_route("get_item", [&d](const httplib::Request& req, httplib::Response& res) {
        if (d.record.is_null()) return answer(res, 404, {{"error", "vault"}});
        auto it = d.items.find(req.matches[1]);
        if (it == d.items.end()) return answer(res, 404, {{"error", "missing"}});
        answer(res, 200, {{"kind", it->second.kind}, {"envelope", it->second.envelope}, {"rev", it->second.rev}});
    }));
    s.Post(R"(/api/signatures/items/([^/]+)/)", vault_route("put_item", [&d](const httplib::Request& req, httplib::Response& res) {
        json envelope = json::parse(req.body, nullptr, false);
        std::optional<uint64_t> base = rev_param(req);
        std::string kind = req.get_param_value("kind");
        if (!envelope.is_object() || !base || (kind != "identity" && kind != "appearance"))
            return answer(res, 400, {{"error", "bad-request"}});
        if (d.record.is_null()) return answer(res, 404, {{"error", "vault"}});
        if (req.body.size() > d.knobs.max_item_bytes) return answer(res, 413, {{"error", "too-large"}});
        auto it = d.items.find(req.matches[1]);
        // An absent item counts as rev 0: base_rev 0 creates it, any other base is a 409 reporting
        // 0.
        uint64_t current = it == d.items.end() ? 0 : it->second.rev;
        if (*base != current) return answer(res, 409, {{"error", "rev"}, {"rev", current}});
        // Only new items count against the quota. With a quota of 100 and 100 items held,
        // replacing one works and adding another is refused.
        if (it == d.items.end() && d.items.size() >= d.knobs.item_quota) return answer(res, 413, {{"error", "quota"}});
        d.items[req.matches[1]] = FakeItem{kind, envelope, current + 1};
        answer(res, 200, {{"rev", current + 1}});
    }));
    // Takes no base_rev, so it deletes whatever the rev; the same id later starts again from 0.
    s.Post(R"(/api/signatures/items/([^/]+)/delete/)", vault_route("delete_item", [&d](const httplib::Request& req, httplib::Response& res) {
        if (d.record.is_null()) return answer(res, 404, {{"error", "vault"}});
        if (!d.items.erase(req.matches[1])) return answer(res, 404, {{"error", "missing"}});
        answer(res, 200, json::object());
    }));

    // Needs no token and passes no faults, so a test can read the store whatever the client's
    // state.
    s.Get("/__fake/vault", [&d](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> l(d.mu);
        json items = json::object();
        for (const auto& [id, item] : d.items)
            items[id] = {{"kind", item.kind}, {"envelope", item.envelope}, {"rev", item.rev}};
        res.set_content(json{{"record", d.record}, {"rev", d.vault_rev}, {"items", items}}.dump(), "application/json");
    });

    s.Post("/__fake/knobs", [&d](const httplib::Request& req, httplib::Response& res) {
        json in = json::parse(req.body, nullptr, false);
        if (!in.is_object()) {
            res.status = 400;
            return;
        }
        std::lock_guard<std::mutex> l(d.mu);
        // The current knobs are the base, so a call changes only what it names; the answer shows
        // the full set in force.
        d.knobs = knobs_from_json(in, d.knobs);
        res.set_content(knobs_json(d.knobs).dump(), "application/json");
    });

    s.Get("/__fake/log", [&d](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> l(d.mu);
        json out = json::array();
        for (const FakeRequest& r : d.log)
            out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"authorization", r.authorization},
                           {"userAgent", r.user_agent}, {"contentType", r.content_type}, {"body", r.body}});
        res.set_content(out.dump(), "application/json");
    });

    // Binding happens before the thread starts, so the port is known by the time anyone can ask
    // for it.
    d.port = s.bind_to_any_port("127.0.0.1");
    if (d.port <= 0) throw std::runtime_error("the fake account service could not listen");
    // listen_after_bind blocks until the server stops, hence the thread. The loop below holds the
    // constructor until the server runs, so site() can be used at once.
    d.thread = std::thread([&s] { s.listen_after_bind(); });
    while (!s.is_running() && d.thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeAccount::~FakeAccount() { stop(); }

// Can be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable.
void FakeAccount::stop() {
    {
        // Set under the lock so that a sign-out between testing the flag and going to sleep cannot
        // miss the wake-up.
        std::lock_guard<std::mutex> l(impl_->mu);
        impl_->stopping = true;
    }
    // Must come before the join: the server waits for its running handlers to finish, and a
    // hanging sign-out would hold it for good.
    impl_->released.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Does not itself ask the server to stop.
void FakeAccount::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeAccount::port() const { return impl_->port; }

std::string FakeAccount::site() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces every knob, including the faults still pending, unlike a post to "/__fake/knobs", which
// merges.
void FakeAccount::set(const FakeKnobs& knobs) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->knobs = knobs;
}

// Returns a copy in which used-up faults are gone, so a test can tell whether a fault was hit.
FakeKnobs FakeAccount::knobs() {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->knobs;
}

json FakeAccount::vault_record() {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->record;
}

uint64_t FakeAccount::vault_rev() {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->vault_rev;
}

std::map<std::string, FakeItem> FakeAccount::items() {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->items;
}

// Skips the rev and size checks and leaves the items alone. Storing a higher rev makes a client's
// next write from its old rev a 409.
void FakeAccount::put_vault(const json& record, uint64_t rev) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->record = record;
    impl_->vault_rev = rev;
}

// Stores the rev as given, without quota or vault checks. The item routes still answer 404 until a
// vault record exists.
void FakeAccount::put_item(const std::string& id, const FakeItem& item) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->items[id] = item;
}

void FakeAccount::accept_token(const std::string& token) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->tokens.insert(token);
}

std::vector<FakeRequest> FakeAccount::log() {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->log;
}

}  // namespace zirn_test
