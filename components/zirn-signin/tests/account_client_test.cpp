/*
 * Tests the account client against a fake account server, from the browser's redirect through the
 * token exchange to who-am-I, destinations and sign-out. The fixture gives each test its own
 * settings file, a token store in memory and the fake server's address as accountSite. A test sets
 * the server's knobs, calls the client, then checks the answer, what is left in the file and the
 * store, and often the server's request log. The last test uses no server and checks site
 * addresses alone.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fake_account.h"
#include "zirn/account_client.h"
#include "zirn/loopback.h"
#include "zirn/settings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Takes the keyring's place. The token member is open so that a test can plant a token without an
// exchange and see whether the client erased it.
struct MemoryTokens : zirn::TokenStore {
    std::optional<std::string> token;
    std::optional<std::string> get() override { return token; }
    void put(const std::string& t) override { token = t; }
    void erase() override { token.reset(); }
};

// Gives the raw bytes, not parsed settings, so a test can show that the token's text is nowhere in
// the file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Account : ::testing::Test {
    zirn_test::FakeAccount fake;
    fs::path dir;
    std::string path;
    MemoryTokens tokens;
    // The address is the fallback for a missing accountSite; the second text is the name that
    // error messages show. SetUp stores the fake server's address, so the fallback is not used.
    zirn::AccountService service{"https://account.kestrune.example", "account.kestrune.example"};

    void SetUp() override {
        // Keeps a proxy from the environment away from the loopback requests.
        setenv("no_proxy", "127.0.0.1", 1);
        // The process id and test name keep runs side by side apart, and remove_all clears what an
        // earlier run with the same id may have left.
        dir = fs::temp_directory_path() /
              ("account-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "settings.json").string();
        // Has to come after path is set, because it writes accountSite into that file.
        site(fake.site());
    }
    void TearDown() override { fs::remove_all(dir); }
    // A failed ASSERT_EQ leaves only this helper; the test that called it goes on.
    void site(const json& value) { ASSERT_EQ(zirn::write_setting(path, "accountSite", value, tokens), std::nullopt); }
    // Writes two of the keys that clear_account removes, so that a sign-out has something to
    // forget.
    void remember_account() {
        ASSERT_EQ(zirn::write_setting(path, "accountState", json{{"username", "ada"}, {"name", "Ada"}, {"at", 1}}, tokens),
                  std::nullopt);
        ASSERT_EQ(zirn::write_setting(path, "accountName", "Ada", tokens), std::nullopt);
    }
    // read_settings_file adds a stored token as accountToken, so a result holding accountSite
    // alone also shows that the token is gone.
    json settings() { return zirn::read_settings_file(path, tokens); }
    std::vector<zirn_test::FakeRequest> requests_to(const std::string& p) {
        std::vector<zirn_test::FakeRequest> out;
        for (auto& r : fake.log())
            if (r.path == p) out.push_back(r);
        return out;
    }

    // The browser's part: the authorize address, its redirect followed to the listener.
    // With a short wait, a redirect the listener does not take ends in its time-out.
    zirn::Callback browser_round_trip(const std::string& challenge, const std::string& state,
                                      zirn::RedirectLimits limits = {}) {
        zirn::LoopbackListener listener;
        // Bound before anything else, since the port is part of the redirect address.
        EXPECT_EQ(zirn::bind_loopback_listener(listener), std::nullopt);
        // Runs on its own thread because the requests below block this one. The values are
        // captured by copy, so the task does not depend on this function's locals.
        auto wait = std::async(std::launch::async,
                               [fd = listener.fd, state, limits] { return zirn::await_sign_in_redirect(fd, state, limits); });
        std::string redirect = "http://127.0.0.1:" + std::to_string(listener.port) + "/callback";
        httplib::Client site("127.0.0.1", fake.port());
        // The redirect is encoded for its colon and slashes. The challenge and state go in as they
        // are, so callers must pass text that needs no encoding.
        auto res = site.Get(("/account/authorize/?redirect=" + httplib::detail::encode_query_param(redirect) +
                             "&device=Tomel%20on%20Linux&app=tomel&challenge=" + challenge + "&state=" + state)
                                .c_str());
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 302);
        std::string location = res->get_header_value("Location");
        // rfind from position 0 is a prefix test: the site must send the browser back to the very
        // address it was given.
        EXPECT_EQ(location.rfind(redirect, 0), 0u) << location;
        httplib::Client back("127.0.0.1", listener.port);
        auto page = back.Get(location.substr(location.find("/callback")).c_str());
        EXPECT_TRUE(page);
        // Blocks until the listener has taken a redirect or its time is up.
        zirn::RedirectResult r = wait.get();
        if (!r.callback) EXPECT_EQ(r.error, "Sign-in timed out. Nothing was changed.");
        // An empty Callback stands for a redirect that was not taken.
        return r.callback.value_or(zirn::Callback{});
    }
};

// RFC 7636's example pair.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

}  // namespace

TEST_F(Account, TheWholeRoundTripSignsInAsksAndSignsOut) {
    zirn::Callback cb = browser_round_trip(kChallenge, "st4te");
    ASSERT_TRUE(cb.code);
    EXPECT_EQ(cb.state, "st4te");
    EXPECT_EQ(cb.error, std::nullopt);

    EXPECT_EQ(zirn::exchange_code_for_token(path, tokens, service, *cb.code, kVerifier), std::nullopt);
    EXPECT_EQ(tokens.token, "fake-token-1");
    // The token went to the store, and its text must not show up in the file as well.
    EXPECT_EQ(read_file(path).find("fake-token-1"), std::string::npos);
    auto sent = requests_to("/api/token/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].content_type, "application/json");
    EXPECT_EQ(json::parse(sent[0].body), (json{{"code", *cb.code}, {"verifier", kVerifier}}));
    // There is no token yet at this point, so the exchange must go out without a bearer header.
    EXPECT_EQ(sent[0].authorization, "");
    EXPECT_EQ(sent[0].user_agent, "Kestrune/0.1.0");

    zirn::AccountAnswer who = zirn::fetch_whoami(path, tokens, service);
    ASSERT_TRUE(who.response) << who.error;
    EXPECT_EQ(zirn::account_response_json(*who.response),
              R"({"status":200,"body":{"name":"Ada Lovelace","username":"ada@example.org"}})");
    EXPECT_EQ(requests_to("/api/whoami/").at(0).authorization, "Bearer fake-token-1");
    zirn::AccountAnswer where = zirn::fetch_destinations(path, tokens, service);
    ASSERT_TRUE(where.response);
    EXPECT_EQ(where.response->body["destinations"].size(), 1u);

    // Stored now so that the check after sign-out covers the account's settings as well as the
    // token.
    remember_account();
    EXPECT_EQ(zirn::sign_out(path, tokens, service, 4000ms), std::nullopt);
    EXPECT_EQ(requests_to("/api/sign-out/").at(0).authorization, "Bearer fake-token-1");
    EXPECT_EQ(requests_to("/api/sign-out/").at(0).body, "");
    // No body, so no type of body either (a bare POST would claim a form).
    EXPECT_EQ(requests_to("/api/sign-out/").at(0).content_type, "");
    EXPECT_FALSE(tokens.token);
    // The site address is a setting and not part of the account, so it outlives the sign-out.
    EXPECT_EQ(settings(), (json{{"accountSite", fake.site()}}));
    // Signed out: nothing is asked any more.
    EXPECT_EQ(zirn::account_response_json(*zirn::fetch_whoami(path, tokens, service).response),
              R"({"status":0,"body":null})");
    // Still the one request made while signed in: status 0 is the client's own answer, not the
    // site's.
    EXPECT_EQ(requests_to("/api/whoami/").size(), 1u);
}

// Only the redirect that carries this sign-in's state is taken; the site's
// error then comes back as it sent it.
TEST_F(Account, TheCallbackIsTakenOnlyWithThisSignInsState) {
    using namespace std::chrono_literals;
    struct Row {
        const char* mode;
        const char* error;
        bool no_code;
        std::optional<std::string> state, error_out;
        bool code;
    } rows[] = {
        {"wrong", "", false, std::nullopt, std::nullopt, false},
        {"missing", "", false, std::nullopt, std::nullopt, false},
        {"same", "access denied!", true, "s", "access denied!", false},
    };
    for (const Row& r : rows) {
        // Fresh knobs for each row, so nothing carries over from the row before.
        zirn_test::FakeKnobs k;
        k.state_mode = r.mode;
        k.authorize_error = r.error;
        k.no_code = r.no_code;
        fake.set(k);
        // The limits matter for the "wrong" and "missing" rows, whose redirects are not taken and
        // whose wait runs into its time-out.
        zirn::Callback cb = browser_round_trip(kChallenge, "s", {1500ms, 5000ms, 20ms});
        // For those two rows all three members stay empty. In the "same" row the state matches, so
        // state and error come through, without a code.
        EXPECT_EQ(cb.state, r.state) << r.mode;
        EXPECT_EQ(cb.error, r.error_out) << r.mode;
        EXPECT_EQ(cb.code.has_value(), r.code) << r.mode;
    }
}

TEST_F(Account, TheTokenAnswerMustCarryAToken) {
    // A 200 or 201 without a non-empty text token fails with one fixed sentence. For other
    // statuses the body's error text is passed on, even when it is empty; a body without one gives
    // the other fixed sentence. The 302 row carries a token that must be ignored because of its
    // status.
    struct Row {
        int status;
        const char* body;
        const char* failure;
    } rows[] = {
        {200, "{}", "The site did not send a token."},
        {200, R"({"token":""})", "The site did not send a token."},
        {201, R"({"token":7})", "The site did not send a token."},
        {400, R"({"error":"expired"})", "expired"},
        {400, R"({"error":""})", ""},
        {400, "not json", "The site would not issue a token."},
        {302, R"({"token":"from-a-redirect"})", "The site would not issue a token."},
        {500, "<html>", "The site would not issue a token."},
    };
    for (const Row& r : rows) {
        zirn_test::FakeKnobs k;
        k.token_status = r.status;
        k.token_body = r.body;
        fake.set(k);
        EXPECT_EQ(zirn::exchange_code_for_token(path, tokens, service, "c", "v"), std::string(r.failure)) << r.body;
        // No failed exchange may leave a token behind.
        EXPECT_FALSE(tokens.token) << r.body;
    }
    EXPECT_EQ(settings(), (json{{"accountSite", fake.site()}}));
}

TEST_F(Account, AWrongProofKeyGetsNoToken) {
    // The code itself is good and belongs to kChallenge; only the verifier is wrong, so the
    // refusal can come from nothing else.
    zirn::Callback cb = browser_round_trip(kChallenge, "s");
    EXPECT_EQ(zirn::exchange_code_for_token(path, tokens, service, *cb.code, "another-verifier"),
              std::string("The proof key does not match."));
    EXPECT_FALSE(tokens.token);
}

TEST_F(Account, AnswersOfWhoAmIAreGivenAsTheyCame) {
    tokens.token = "fake-token-1";
    zirn::Callback cb = browser_round_trip(kChallenge, "s");
    ASSERT_EQ(zirn::exchange_code_for_token(path, tokens, service, *cb.code, kVerifier), std::nullopt);

    // A redirect is answered as such and never followed.
    zirn_test::FakeKnobs k;
    k.whoami_redirect = true;
    fake.set(k);
    EXPECT_EQ(zirn::account_response_json(*zirn::fetch_whoami(path, tokens, service).response),
              R"({"status":302,"body":null})");
    EXPECT_TRUE(requests_to("/elsewhere/").empty());

    // Resets the redirect knob first, or the 500 below would not be tested on its own.
    k = {};
    k.whoami_status = 500;
    k.whoami_body = "<html><body>down</body></html>";
    fake.set(k);
    EXPECT_EQ(zirn::account_response_json(*zirn::fetch_whoami(path, tokens, service).response),
              R"({"status":500,"body":null})");

    // 401 from destinations forgets nothing; from who-am-I, everything.
    fake.set({});
    remember_account();
    // A token the site does not know brings a real 401, not one forced by a knob.
    tokens.token = "no-longer-known";
    // Run before who-am-I, since that call erases the token and leaves nothing to ask with.
    EXPECT_EQ(zirn::fetch_destinations(path, tokens, service).response->status, 401);
    EXPECT_TRUE(tokens.token);
    EXPECT_TRUE(settings().contains("accountState"));
    zirn::AccountAnswer who = zirn::fetch_whoami(path, tokens, service);
    EXPECT_EQ(zirn::account_response_json(*who.response), R"({"status":401,"body":{"error":"unknown token"}})");
    EXPECT_FALSE(tokens.token);
    EXPECT_EQ(settings(), (json{{"accountSite", fake.site()}}));
}

TEST_F(Account, ASignOutTheSiteNeverAnswersGivesUpAtItsLimitAndStillForgets) {
    tokens.token = "fake-token-1";
    remember_account();
    zirn_test::FakeKnobs k;
    k.sign_out_hangs = true;
    fake.set(k);
    // The 300 ms bound the wait for an answer that does not come. The result is still success,
    // because forgetting the account here does not depend on the site.
    EXPECT_EQ(zirn::sign_out(path, tokens, service, 300ms), std::nullopt);
    // One request shows that the site was really asked, and asked once.
    EXPECT_EQ(requests_to("/api/sign-out/").size(), 1u);
    EXPECT_FALSE(tokens.token);
    EXPECT_EQ(settings(), (json{{"accountSite", fake.site()}}));
}

TEST_F(Account, TransportFailuresNameTheService) {
    tokens.token = "t";
    // A listener that takes the connection and never answers.
    zirn::LoopbackListener silent;
    // Nothing reads from this socket, so the client connects and then waits until its own limit.
    ASSERT_EQ(zirn::bind_loopback_listener(silent), std::nullopt);
    site("http://127.0.0.1:" + std::to_string(silent.port));
    // Kept short because both calls below wait it out in full.
    service.request_timeout = 200ms;
    EXPECT_EQ(zirn::fetch_whoami(path, tokens, service).error, "account.kestrune.example took too long to answer.");
    EXPECT_EQ(zirn::exchange_code_for_token(path, tokens, service, "c", "v"),
              std::string("account.kestrune.example took too long to answer."));
    // With the socket closed, a connection to the same port is refused, which must read as
    // unreachable and not as slow.
    close(silent.fd);
    EXPECT_EQ(zirn::fetch_destinations(path, tokens, service).error, "Could not reach account.kestrune.example.");
    // A transport failure says nothing about the token, so it has to stay, unlike after a 401 from
    // who-am-I.
    EXPECT_TRUE(tokens.token);
}

TEST_F(Account, AnInsecureSiteIsRefusedBeforeAnythingIsSent) {
    site("http://account.example.org");
    // Without a token the answer is status 0 and not the insecure-site error, so a signed-out
    // person sees no complaint about the address.
    EXPECT_EQ(zirn::account_response_json(*zirn::fetch_whoami(path, tokens, service).response),
              R"({"status":0,"body":null})");
    tokens.token = "t";
    EXPECT_EQ(zirn::fetch_whoami(path, tokens, service).error, zirn::kInsecureSite);
    EXPECT_EQ(zirn::exchange_code_for_token(path, tokens, service, "c", "v"), std::string(zirn::kInsecureSite));
    // Sign-out reports success and forgets the token even though this site may not be asked.
    EXPECT_EQ(zirn::sign_out(path, tokens, service, 1000ms), std::nullopt);
    EXPECT_FALSE(tokens.token);
    // Covers all the calls above: neither the token nor the code went out over plain http.
    EXPECT_TRUE(fake.log().empty());
}

TEST_F(Account, ASettingsFileCopiedToAnotherProfileCannotGiveTheTokenBack) {
    zirn::Callback cb = browser_round_trip(kChallenge, "s");
    ASSERT_EQ(zirn::exchange_code_for_token(path, tokens, service, *cb.code, kVerifier), std::nullopt);
    remember_account();
    fs::path other = dir / "other-profile";
    fs::create_directories(other);
    fs::copy_file(path, other / "settings.json");
    // An empty store plays the other profile's keyring; only the settings file was copied.
    MemoryTokens other_keyring;
    std::string copied = (other / "settings.json").string();
    EXPECT_EQ(read_file(copied).find("fake-token-1"), std::string::npos);
    EXPECT_EQ(zirn::read_account_token(copied, other_keyring), std::nullopt);
    // Status 0 with no request logged: the copy names the site but gives no token to ask with.
    EXPECT_EQ(zirn::fetch_whoami(copied, other_keyring, service).response->status, 0);
    EXPECT_TRUE(requests_to("/api/whoami/").empty());
}

TEST_F(Account, APlainTokenLeftInTheFileIsUsedAndMovedOut) {
    // Written straight to disk, because write_setting would put the token in the store and not in
    // the file.
    std::ofstream(path) << R"({"accountSite":")" << fake.site() << R"(","accountToken":"fake-token-1"})";
    // One read returns the token, moves it to the store and rewrites the file without it, as the
    // next two checks show.
    EXPECT_EQ(zirn::read_account_token(path, tokens), "fake-token-1");
    EXPECT_EQ(tokens.token, "fake-token-1");
    EXPECT_EQ(read_file(path).find("fake-token-1"), std::string::npos);
    std::ofstream(path) << R"({"accountToken":""})";
    // Emptied so that only the file could supply a token; the empty text in it must count as none.
    tokens.token.reset();
    EXPECT_FALSE(zirn::has_account_token(path, tokens));
}

TEST(AccountSite, SecureSitesAndTheSiteSetting) {
    struct Row {
        const char* site;
        bool secure;
    } rows[] = {
        {"https://a.example", true},      {"https://a.example/x/y", true},   {"  https://a.example  ", true},
        {"http://localhost", true},       {"http://localhost:8080/p", true}, {"http://127.0.0.1:1", true},
        {"http://[::1]:99", true},        {"http://[::1]", true},            {"http://127.0.0.1.evil.example", false},
        {"http://localhost:", false},     {"http://LOCALHOST:1", false},     {"https://", false},
        {"HTTPS://a.example", false},     {"https://u@a.example", false},    {"https://a\\b.example", false},
        {"https://a .example", false},    {"http://example.org", false},     {"http://localhost:8x", false},
        {"ftp://a.example", false},       {"https://a\x7f.example", false},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::is_secure_site(r.site), r.secure) << r.site;

    zirn::AccountService service{"https://default.example", "default.example"};
    // The setting is raw JSON because the file may hold any type; 42 and null must behave like an
    // absent setting.
    struct SiteRow {
        json setting;
        std::optional<std::string> want;
    } sites[] = {
        {" https://a.example/// ", "https://a.example"}, {"  ", "https://default.example"},
        {"///", "https://default.example"},               {42, "https://default.example"},
        {nullptr, "https://default.example"},             {"http://a.example", std::nullopt},
    };
    // Outer blanks and trailing slashes go first, so "///" ends up empty and gives the default. An
    // insecure address is not replaced by the default: the result is empty and the error says why.
    for (const SiteRow& s : sites) {
        std::string error;
        EXPECT_EQ(zirn::account_site_url(s.setting, service, &error), s.want) << s.setting;
        if (!s.want) EXPECT_EQ(error, zirn::kInsecureSite);
    }
}
