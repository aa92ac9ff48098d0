// The vault store client against the fake account service: the routes and
// their revisions, every status the client maps, the faults a service can
// show (rate limits, errors, drops, hangs, malformed 200s).
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_account.h"
#include "zirn/settings.h"
#include "zirn/vault_store.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zirn::RemoteError;
using Kind = zirn::RemoteError::Kind;

namespace zirn {
// GoogleTest finds this by argument-dependent lookup, so it has to be in RemoteError's own
// namespace. The number is added because some texts leave it out, such as the one for a revision
// conflict.
void PrintTo(const RemoteError& e, std::ostream* os) { *os << sync_error_text(e) << " (" << e.number << ")"; }
}  // namespace zirn

namespace {

// The ids are lower-case UUIDs because the client refuses other forms before it sends anything.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The service's name as it appears at the start or end of the error sentences below.
const std::string kService = "account.kestrune.example";

// Keeps the token in the object, so the site tests need no keyring.
struct MemoryTokens : zirn::TokenStore {
    std::optional<std::string> token;
    std::optional<std::string> get() override { return token; }
    void put(const std::string& t) override { token = t; }
    void erase() override { token.reset(); }
};

// These three build the expected errors. Offline and Message carry their own text; the other kinds
// are told by the kind, with a number for Rate (seconds) and Rev (the revision the service holds).
RemoteError offline(const std::string& t) { return {Kind::Offline, 0, t}; }
RemoteError message(const std::string& t) { return {Kind::Message, 0, t}; }
RemoteError kind(Kind k, uint64_t n = 0) { return {k, n, {}}; }

// Each test gets its own fake service and a client pointed at it. The AccountService beside it
// gives the name used in messages, not the address the requests go to.
struct Store : ::testing::Test {
    zirn_test::FakeAccount fake;
    zirn::AccountService service{"https://account.kestrune.example", kService};
    std::unique_ptr<zirn::HttpRemote> remote;

    void SetUp() override {
        // A proxy set in the environment would otherwise be given the requests meant for the local
        // service. This has to come before the client is built.
        setenv("no_proxy", "127.0.0.1", 1);
        signed_in();
        // The extra slashes check that the client trims the site; the logged path further down
        // would show them otherwise. The second time limit is the one for a slow answer.
        remote = zirn::build_sync_client(fake.site() + "///", "fake-token-1", service, {2000ms, 2000ms});
    }
    void signed_in() { fake.accept_token("fake-token-1"); }
    // Adds to the knobs already set instead of replacing them, so quotas and earlier faults stay
    // in force.
    void fault(zirn_test::FakeFault f) {
        zirn_test::FakeKnobs k = fake.knobs();
        k.faults.push_back(std::move(f));
        fake.set(k);
    }
    void with_vault() { fake.put_vault(json{{"v", 1}, {"vault_id", kId}}, 3); }
};

}  // namespace

TEST_F(Store, RecordsAndItemsKeepTheirRevisions) {
    auto empty = remote->list();
    ASSERT_TRUE(empty) << zirn::sync_error_text(empty.error());
    // An account without a vault is a normal listing, but asking for its record is an error.
    EXPECT_FALSE(empty->vault);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_EQ(remote->get_record().error(), kind(Kind::VaultGone));

    std::string record = json{{"v", 1}, {"vault_id", kId}}.dump();
    // Base revision 0 means that nothing is there yet, so the first write creates the record at
    // revision 1.
    auto rev = remote->put_record(0, record);
    ASSERT_TRUE(rev);
    EXPECT_EQ(*rev, 1u);
    // The same base again is a conflict. The error carries the revision now held, 1, which is the
    // base a retry would need.
    EXPECT_EQ(remote->put_record(0, record).error(), kind(Kind::Rev, 1));
    auto got = remote->get_record();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->record, record);
    EXPECT_EQ(got->rev, 1u);

    auto item_rev = remote->put_item(kId2, "appearance", 0, R"({"v":1,"ct":"x"})");
    ASSERT_TRUE(item_rev);
    EXPECT_EQ(*item_rev, 1u);
    EXPECT_EQ(remote->put_item(kId2, "appearance", 0, "{}").error(), kind(Kind::Rev, 1));
    auto item = remote->get_item(kId2);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, "appearance");
    // The envelope comes back as the same JSON but not the same bytes: it was sent with "v" first
    // and returns with its keys sorted. Compare parsed values, or text already in sorted form.
    EXPECT_EQ(item->envelope, R"({"ct":"x","v":1})");
    EXPECT_EQ(item->rev, 1u);

    auto listed = remote->list();
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->vault);
    // A listing gives ids and revisions without contents, and the vault is listed apart from the
    // items.
    EXPECT_EQ(*listed->vault, (zirn::ItemRef{kId, 1}));
    EXPECT_EQ(listed->items, (std::vector<zirn::ItemRef>{{kId2, 1}}));

    // Two kinds of absence follow. With the vault in place a deleted item is Missing; once the
    // vault is deleted, the same id answers VaultGone.
    EXPECT_TRUE(remote->delete_item(kId2));
    EXPECT_EQ(remote->get_item(kId2).error(), kind(Kind::Missing));
    EXPECT_EQ(remote->delete_item(kId2).error(), kind(Kind::Missing));
    EXPECT_TRUE(remote->delete_vault());
    EXPECT_EQ(remote->get_item(kId2).error(), kind(Kind::VaultGone));

    // What went over the wire: the base without the site's trailing "/", the bearer, the agent.
    std::vector<zirn_test::FakeRequest> log = fake.log();
    // Finds the first POST to the item's path, which is the write that succeeded; the conflicting
    // one came later with the same query.
    auto put = std::find_if(log.begin(), log.end(), [](auto& r) { return r.path == std::string("/api/signatures/items/") + kId2 + "/" && r.method == "POST"; });
    ASSERT_NE(put, log.end());
    // The base revision and the kind travel in the query.
    EXPECT_EQ(put->query, "base_rev=0&kind=appearance");
    EXPECT_EQ(put->authorization, "Bearer fake-token-1");
    EXPECT_EQ(put->user_agent, "ZirnTomel/0.8.0");
    EXPECT_EQ(put->content_type, "application/json");
}

TEST_F(Store, QuotaAndTooLarge) {
    with_vault();
    zirn_test::FakeKnobs k = fake.knobs();
    // One item and 20 bytes: "{}" fits, a second id goes over the count, and the 40 letters make
    // an envelope of 49 bytes.
    k.item_quota = 1;
    k.max_item_bytes = 20;
    fake.set(k);
    ASSERT_TRUE(remote->put_item(kId, "identity", 0, "{}"));
    EXPECT_EQ(remote->put_item(kId2, "identity", 0, "{}").error(), kind(Kind::Quota));
    // Replaces the item already there, from its current revision 1, so neither the count nor a
    // conflict can be the reason for the refusal.
    EXPECT_EQ(remote->put_item(kId, "identity", 1, json{{"ct", std::string(40, 'a')}}.dump()).error(),
              message("too-large:This signature is too large to keep in your account. Use a smaller image."));
}

TEST_F(Store, EveryInjectedAnswerMapsToItsError) {
    struct Case {
        int status;
        std::string body, retry_after;
        RemoteError want;
    };
    // Start of the sentence for a status without a meaning of its own. The status and the
    // service's error word follow; without a word the blank stays, as in "204 ).".
    const std::string refused = kService + " refused that (";
    // For 429 a Retry-After of whole seconds comes first, with a leading "+" or blanks around it
    // allowed. A date, two numbers or a value too large for 64 bits falls back to the body's
    // "retry", and without a usable one to 60. The 5xx rows are Offline. Success codes other than
    // 200 count as refusals, even 201 with a valid revision in the body.
    std::vector<Case> cases = {
        {401, "", "", kind(Kind::SignedOut)},
        {429, R"({"retry":30})", "120", kind(Kind::Rate, 120)},
        {429, R"({"retry":30})", "+5", kind(Kind::Rate, 5)},
        {429, R"({"retry":30})", " \t7 ", kind(Kind::Rate, 7)},  // white space around a field value
        {429, R"({"retry":30})", "Wed, 21 Oct 2026 07:28:00 GMT", kind(Kind::Rate, 30)},
        {429, R"({"retry":30})", "1 2", kind(Kind::Rate, 30)},
        {429, R"({"retry":30})", "99999999999999999999", kind(Kind::Rate, 30)},
        {429, R"({"retry":-4})", "1.5", kind(Kind::Rate, 60)},
        {429, "", "", kind(Kind::Rate, 60)},
        {409, R"({"error":"rev","rev":7})", "", kind(Kind::Rev, 7)},
        {409, R"({"error":"rev"})", "", kind(Kind::Rev, 0)},
        {409, R"({"error":"vault"})", "", kind(Kind::VaultGone)},
        {409, R"({"error":"other"})", "", message(refused + "409 other).")},
        {404, R"({"error":"vault"})", "", kind(Kind::VaultGone)},
        {404, "<html>", "", kind(Kind::Missing)},
        {413, R"({"error":"quota"})", "", kind(Kind::Quota)},
        {413, "", "", message("too-large:This signature is too large to keep in your account. Use a smaller image.")},
        {503, R"({"error":"maintenance"})", "", offline(kService + " could not do that just now (503, maintenance).")},
        {502, "<html><body>Bad gateway</body></html>", "", offline(kService + " could not do that just now (502).")},
        {204, "", "", message(refused + "204 ).")},
        {201, R"({"rev":2})", "", message(refused + "201 ).")},
        {400, R"({"error":"bad-request"})", "", message(refused + "400 bad-request).")},
    };
    with_vault();
    for (const Case& c : cases) {
        // Queues one fault for the next put_item. A body that starts with "<" is sent as
        // text/html, as a gateway's error page would be.
        fault({"put_item", 1, c.status, c.body, c.body.rfind("<", 0) == 0 ? "text/html" : "application/json",
               c.retry_after});
        // The same base 0 works in each round because the fault answers in place of the service
        // and nothing is stored.
        auto r = remote->put_item(kId, "identity", 0, "{}");
        ASSERT_FALSE(r) << c.status << " " << c.body;
        EXPECT_EQ(r.error(), c.want) << c.status << " " << c.body << " " << c.retry_after;
    }
    EXPECT_TRUE(fake.items().empty());  // no fault let anything through
    // The fault was spent: the next call is answered as usual.
    EXPECT_TRUE(remote->put_item(kId, "identity", 0, "{}"));
}

TEST_F(Store, MalformedSuccessfulAnswersAreOffline) {
    // The general sentence for a 200 that cannot be used. A record that is not an object and an
    // item without an envelope have sentences of their own.
    const RemoteError not_understood = offline(kService + " gave an answer Tomel does not understand.");
    with_vault();
    struct Case {
        std::string route, body;
        RemoteError want;
    };
    // A revision must be written as a whole number that is not negative: 1.0 and 1e3 are refused
    // although their values are whole, and so is a missing one.
    std::vector<Case> cases = {
        // A listing whose items cannot be read is no listing: never "no items".
        {"list", R"({"vault":{"id":"x","rev":1}})", not_understood},
        {"list", R"({"items":{"id":"x"}})", not_understood},
        {"list", "not json", not_understood},
        {"list", "", not_understood},
        {"get_record", R"({"record":"text","rev":1})", offline(kService + " sent a vault Tomel cannot read.")},
        {"get_record", R"({"record":{}})", not_understood},
        {"get_item", R"({"kind":"identity","rev":1})", offline(kService + " sent an item Tomel cannot read.")},
        {"get_item", R"({"kind":"identity","envelope":{}})", not_understood},
        {"get_item", R"({"envelope":{},"rev":-1})", not_understood},
        {"put_record", R"({"rev":1.0})", not_understood},
        {"put_item", R"({"rev":1e3})", not_understood},
        {"put_item", R"({})", not_understood},
    };
    for (const Case& c : cases) {
        fault({c.route, 1, 200, c.body});
        RemoteError got;
        // The fault waits for one route by name, so the call made has to be the matching one; any
        // other would leave it queued for a later case.
        if (c.route == "list") got = remote->list().error();
        if (c.route == "get_record") got = remote->get_record().error();
        if (c.route == "get_item") got = remote->get_item(kId).error();
        if (c.route == "put_record") got = remote->put_record(3, "{}").error();
        if (c.route == "put_item") got = remote->put_item(kId, "identity", 0, "{}").error();
        EXPECT_EQ(got, c.want) << c.route << " " << c.body;
    }
}

TEST_F(Store, ListingWithAnUnreadableElementIsNotUnderstood) {
    fault({"list", 1, 200, R"({"items":[{"id":"a","rev":1},{"id":"e","rev":3}]})"});
    auto r = remote->list();
    ASSERT_TRUE(r);
    // A listing may leave the vault member out, which means the same as a null one.
    EXPECT_FALSE(r->vault);
    EXPECT_EQ(r->items, (std::vector<zirn::ItemRef>{{"a", 1}, {"e", 3}}));
    // One element the client cannot read makes the whole listing unreadable.
    for (const char* bad : {R"({"id":5,"rev":2})", R"({"id":"c","rev":-1})", R"({"id":"d"})", "7",
                            R"({"id":"c","rev":"2"})", R"({"id":"c","rev":2.0})"}) {
        // The bad element follows a good one. Skipping it would give a shorter list that looks
        // just like one from which an item had been deleted.
        fault({"list", 1, 200, std::string(R"({"items":[{"id":"a","rev":1},)") + bad + "]}"});
        auto got = remote->list();
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), offline(kService + " gave an answer Tomel does not understand.")) << bad;
    }
    // So does a vault member that is there but unreadable; a null one is no vault.
    for (const char* bad : {R"("x")", R"({"rev":1})", R"({"id":5,"rev":1})", "[]"}) {
        // The item list is valid and empty here, so the vault member is the one thing that can
        // make the answer unreadable.
        fault({"list", 1, 200, std::string(R"({"vault":)") + bad + R"(,"items":[]})"});
        auto got = remote->list();
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), offline(kService + " gave an answer Tomel does not understand.")) << bad;
    }
    fault({"list", 1, 200, R"({"vault":null,"items":[]})"});
    auto none = remote->list();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->vault);
    // Deletes do not read the body.
    with_vault();
    fault({"delete_vault", 1, 200, "<html>"});
    // Success is judged by the status, so an HTML body does no harm.
    EXPECT_TRUE(remote->delete_vault());
}

TEST_F(Store, TransportFailuresAreOffline) {
    with_vault();
    // The last field makes the service drop the connection without an answer.
    fault({"get_record", 1, 0, "", "application/json", "", 0, true});
    EXPECT_EQ(remote->get_record().error(), offline("Could not reach " + kService + "."));
    // A second client with 200 ms for an answer, so the 1500 ms delay runs into its limit. The
    // fixture's client allows 2000 ms and would sit the delay out.
    auto quick = zirn::build_sync_client(fake.site(), "fake-token-1", service, {2000ms, 200ms});
    fault({"list", 1, 0, "", "application/json", "", 1500});
    EXPECT_EQ(quick->list().error(), offline(kService + " took too long to answer."));
    // Nothing is expected to listen on port 1, so the connection is refused at once and reads the
    // same as a dropped one.
    auto nowhere = zirn::build_sync_client("http://127.0.0.1:1", "t", service, {2000ms, 2000ms});
    EXPECT_EQ(nowhere->list().error(), offline("Could not reach " + kService + "."));
}

TEST_F(Store, IdsAndKindsAreCheckedBeforeAnyUrlIsBuilt) {
    with_vault();
    // The service's log is the proof: if its length has not changed by the end, the calls failed
    // inside the client.
    size_t before = fake.log().size();
    // An id becomes part of the path, so "../vault" or "x/delete" would reach another route. The
    // upper-case form of a valid id is refused as well.
    for (std::string id : {"../vault", "0F8FAD5B-D9CB-469F-A165-70867728950E", "x/delete", ""}) {
        EXPECT_FALSE(remote->get_item(id)) << id;
        EXPECT_FALSE(remote->put_item(id, "identity", 0, "{}")) << id;
        EXPECT_FALSE(remote->delete_item(id)) << id;
    }
    // The kind goes into the query and is checked in the same way, here with a valid id so that
    // the kind alone can fail.
    EXPECT_FALSE(remote->put_item(kId, "vault/?x=", 0, "{}"));
    EXPECT_EQ(fake.log().size(), before);
}

TEST_F(Store, ATokenThatIsNoLongerAcceptedIsSignedOut) {
    // SetUp made the service accept "fake-token-1" and no other token, so this client is turned
    // away.
    auto stranger = zirn::build_sync_client(fake.site(), "not-issued", service, {2000ms, 2000ms});
    EXPECT_EQ(stranger->list().error(), kind(Kind::SignedOut));
}

TEST(SyncErrorText, EachKindHasItsMessage) {
    // The text is a short code, a colon and the sentence for the person. Rate puts its seconds
    // into the sentence, while Rev does not show its number.
    EXPECT_EQ(zirn::sync_error_text(kind(Kind::Rate, 90)), "rate:The account is busy. Tomel will try again in 90 seconds.");
    EXPECT_EQ(zirn::sync_error_text(kind(Kind::SignedOut)),
              "signed-out:You are no longer signed in to Kestrune. Sign in again to sync.");
    EXPECT_EQ(zirn::sync_error_text(kind(Kind::Rev, 4)), "rev:Another device changed this at the same time.");
    EXPECT_EQ(zirn::sync_error_text(kind(Kind::VaultGone)), "vault-gone:Your account no longer has the signatures you synced.");
    EXPECT_EQ(zirn::sync_error_text(kind(Kind::Missing)), "missing:That is no longer in your account.");
    EXPECT_EQ(zirn::sync_error_text(kind(Kind::Quota)), "quota:Your account has no room for more signatures.");
    // Offline gets its code added in front, whereas a Message already holds a code and passes
    // through unchanged.
    EXPECT_EQ(zirn::sync_error_text(offline("x took too long to answer.")), "offline:x took too long to answer.");
    EXPECT_EQ(zirn::sync_error_text(message("too-large:Smaller.")), "too-large:Smaller.");
}

TEST(ResolveAccountSite, TokenFirstThenTheSecureSite) {
    fs::path dir = fs::temp_directory_path() / ("resolve-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string path = (dir / "settings.json").string();
    MemoryTokens tokens;
    zirn::AccountService service{"https://account.kestrune.example", kService};
    // Starts with text so that the check below shows the call emptied it. An empty error with no
    // result means signed out, not a failure.
    std::string error = "x";
    EXPECT_FALSE(zirn::resolve_account_site(path, tokens, service, &error));
    EXPECT_EQ(error, "");  // no token: signed out, nothing else looked at
    // The blanks are deliberate: the token must come back exactly as stored, while the site is
    // trimmed.
    tokens.token = " tok ";
    struct Case {
        json site;
        std::optional<std::string> want;
    };
    // Blanks are trimmed first and trailing slashes after, so " /// " ends up empty and gives the
    // service's own site, as does a value that is not text. Plain http is accepted for localhost
    // and refused for another host.
    std::vector<Case> cases = {
        {"  https://acc.example///  ", "https://acc.example"},
        {" /// ", "https://account.kestrune.example"},
        {"", "https://account.kestrune.example"},
        {5, "https://account.kestrune.example"},
        {"http://localhost:8000/", "http://localhost:8000"},
        {"http://acc.example", std::nullopt},
    };
    for (const Case& c : cases) {
        // Written straight to the settings file, since the site is read from there on each call.
        ASSERT_EQ(zirn::write_setting(path, "accountSite", c.site, tokens), std::nullopt);
        auto r = zirn::resolve_account_site(path, tokens, service, &error);
        if (c.want) {
            ASSERT_TRUE(r) << c.site;
            EXPECT_EQ(r->site, *c.want);
            EXPECT_EQ(r->token, " tok ");
        } else {
            EXPECT_FALSE(r);
            // Here a token exists, so the missing result has to come with its reason, unlike the
            // signed-out case above.
            EXPECT_EQ(error, zirn::kInsecureSite);
        }
    }
    fs::remove_all(dir);
}
