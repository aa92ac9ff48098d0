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

std::string base64url(const unsigned char* p, size_t n) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
        out += abc[v >> 18 & 63], out += abc[v >> 12 & 63], out += abc[v >> 6 & 63], out += abc[v & 63];
    }
    if (n - i == 1) {
        unsigned v = p[i] << 16;
        out += abc[v >> 18 & 63], out += abc[v >> 12 & 63];
    } else if (n - i == 2) {
        unsigned v = p[i] << 16 | p[i + 1] << 8;
        out += abc[v >> 18 & 63], out += abc[v >> 12 & 63], out += abc[v >> 6 & 63];
    }
    return out;
}

std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    return base64url(d, sizeof d);
}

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
    int counter = 0;

    // The body is read after routing starts: add it to the request's entry.
    void note_body(const httplib::Request& req) {
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->path == req.path) {
                it->body = req.body;
                return;
            }
    }

    bool authorized(const httplib::Request& req) {
        std::string auth = req.get_header_value("Authorization");
        return auth.rfind("Bearer ", 0) == 0 && tokens.count(auth.substr(7));
    }
};

json knobs_json(const FakeKnobs& k) {
    return {{"authorize_error", k.authorize_error}, {"state_mode", k.state_mode}, {"no_code", k.no_code},
            {"token_status", k.token_status}, {"token_body", k.token_body}, {"whoami_status", k.whoami_status},
            {"whoami_body", k.whoami_body}, {"whoami_redirect", k.whoami_redirect},
            {"destinations_status", k.destinations_status}, {"sign_out_hangs", k.sign_out_hangs},
            {"account", k.account}, {"token", k.token}};
}

FakeKnobs knobs_from_json(const json& j, FakeKnobs k) {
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
    if (j.contains("account")) k.account = j["account"];
    return k;
}

FakeAccount::FakeAccount() : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    httplib::Server& s = d.server;
    s.set_tcp_nodelay(true);
    s.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response&) {
        if (req.path.rfind("/__fake/", 0) != 0) {
            std::string query;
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
        d.codes[code] = req.get_param_value("challenge");
        std::vector<std::string> parts;
        if (!d.knobs.no_code) parts.push_back("code=" + code);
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
        if (d.knobs.token_status) {
            res.status = d.knobs.token_status;
            res.set_content(d.knobs.token_body, "application/json");
            return;
        }
        json in = json::parse(req.body, nullptr, false);
        auto fail = [&](const char* why) {
            res.status = 400;
            res.set_content(json{{"error", why}}.dump(), "application/json");
        };
        if (req.get_header_value("Content-Type") != "application/json" || !in.is_object() ||
            !in.value("code", json()).is_string() || !in.value("verifier", json()).is_string())
            return fail("The request was not understood.");
        auto it = d.codes.find(in["code"].get<std::string>());
        if (it == d.codes.end()) return fail("expired");
        std::string challenge = it->second;
        d.codes.erase(it);
        if (s256(in["verifier"].get<std::string>()) != challenge) return fail("The proof key does not match.");
        d.tokens.insert(d.knobs.token);
        res.set_content(json{{"token", d.knobs.token}}.dump(), "application/json");
    });

    s.Get("/api/whoami/", [&d](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> l(d.mu);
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
            d.released.wait(l, [&] { return d.stopping; });
            return;
        }
        std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) == 0) d.tokens.erase(auth.substr(7));
        res.status = 204;
    });

    s.Post("/__fake/knobs", [&d](const httplib::Request& req, httplib::Response& res) {
        json in = json::parse(req.body, nullptr, false);
        if (!in.is_object()) {
            res.status = 400;
            return;
        }
        std::lock_guard<std::mutex> l(d.mu);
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

    d.port = s.bind_to_any_port("127.0.0.1");
    if (d.port <= 0) throw std::runtime_error("the fake account service could not listen");
    d.thread = std::thread([&s] { s.listen_after_bind(); });
    while (!s.is_running() && d.thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeAccount::~FakeAccount() { stop(); }

void FakeAccount::stop() {
    {
        std::lock_guard<std::mutex> l(impl_->mu);
        impl_->stopping = true;
    }
    impl_->released.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeAccount::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeAccount::port() const { return impl_->port; }

std::string FakeAccount::site() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeAccount::set(const FakeKnobs& knobs) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->knobs = knobs;
}

FakeKnobs FakeAccount::knobs() {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->knobs;
}

std::vector<FakeRequest> FakeAccount::log() {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->log;
}

}  // namespace zirn_test
