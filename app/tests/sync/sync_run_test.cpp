// Sync runs against the vault store in memory: the checks before any change,
// the style passes, the certificate pass, the downloads and the bookkeeping,
// and what a failure at each step leaves behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "memory_remote.h"
#include "certs/cert_passwords.h"
#include "certs/cert_store_fixture.h"
#include "sync/run.h"

using namespace tomel;
using namespace tomel::testing;
using json = nlohmann::json;
using zirn::RemoteError;
using zirn::vault::Key32;

namespace {

// Ids are compared by their exact text: the "other vault" case below sends these same digits in
// upper case, and the run must take that for a different vault.
const std::string kV = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kI1 = "11111111-1111-4111-8111-111111111111", kI2 = "22222222-2222-4222-8222-222222222222",
                  kI3 = "33333333-3333-4333-8333-333333333333";

// The account, the state and the certificate store live through a whole test, so several runs can
// follow each other on them. The styles do not: each run gets them by value and returns them in
// its outcome, so a test that wants to go on from the last run passes `o.appearances` back in.
struct SyncRun : CertStore {
    Key32 key = [] {
        Key32::Bytes k{};
        k.fill(5);
        return Key32(k);
    }();
    MemoryRemote remote;
    State state;

    // The base comes first because the key below goes into its store. After this the state, the
    // account and the store all name the same vault, which lets a run get past its first checks; a
    // test breaks one of the three to stop it there.
    void SetUp() override {
        CertStore::SetUp();
        state.vault_id = kV;
        remote.vault = zirn::ItemRef{kV, 1};
        set_vault_key(*store, kV, key.bytes());
    }
    // "Desk" stands for this device's name and turns up in the name of a conflict copy, as in
    // "Mine (from Desk)".
    SyncOutcome run(std::vector<json> styles) { return run_sync(remote, key, state, *store, std::move(styles), "Desk"); }
    // A style as the account holds it at revision rev.
    void account_style(const std::string& item, uint64_t rev, const json& style) {
        // The entry keeps the same `rev` the envelope was sealed with, because `account_plain`
        // passes kind, id and rev in again to open it.
        auto env = zirn::vault::seal_item(key, "appearance", item, rev, appearance_plaintext(style).dump());
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on without the item.
        ASSERT_TRUE(env);
        remote.items[item] = {"appearance", *env, rev};
    }
    // The hash is taken from the style as passed in, so the result counts as unchanged. To stage a
    // local edit, change a field afterwards: the recorded hash then no longer fits the content.
    json synced_style(const json& style, const std::string& item, uint64_t rev) {
        return write_appearance_sync(style, AppearanceSync{false, item, rev, kV, appearance_hash(style)});
    }
    json account_plain(const std::string& item) {
        // `at` throws for an item the account does not hold, which fails the test instead of
        // quietly adding an empty entry.
        auto& it = remote.items.at(item);
        Result<json> v = open_item_json(key, it.kind, item, it.rev, it.envelope);
        EXPECT_TRUE(v) << v.error();
        // After a failed opening the caller gets a null value, so its own comparison fails too and
        // the error text is already reported.
        return v ? *v : json();
    }
    int put_count() { return remote.calls["put_item"]; }
};

// It carries no sync block, so a run takes it for a style that was never synced. It is also the
// exact form the account stores under "style", without any link.
json style(const std::string& id, const std::string& name) { return json{{"id", id}, {"name", name}, {"kind", "typed"}}; }

}  // namespace

TEST_F(SyncRun, ChecksBeforeAnyChangeAnswerTheStylesAsSent) {
    std::vector<json> sent{style("a", "A")};
    // A known item that no style answers for would be given up, and the unlinked style would be
    // put. With both waiting, zero deletes and zero puts show that the check came before either.
    state.known = {kI1};
    remote.items[kI1] = {"appearance", "x", 1};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // For the offline case the message is the remote's own text handed on; in the vault cases
        // the run supplies it.
        std::string state, message;
    } cases[] = {
        {"off", [&] { state.vault_id.reset(); }, "off", ""},
        {"offline", [&] { remote.fault_on = "list"; remote.fault = {RemoteError::Kind::Offline, 0, "Could not reach X."}; },
         "offline", "Could not reach X."},
        {"no vault", [&] { remote.vault.reset(); }, "vault-gone", "Your account no longer has the signatures you synced."},
        {"other vault", [&] { remote.vault = zirn::ItemRef{"0F8FAD5B-D9CB-469F-A165-70867728950E", 1}; }, "vault-changed",
         "Signature sync was set up again on another device. Enter the new sync passphrase to continue."},
    };
    for (const Case& c : cases) {
        State before = state;
        // The copy takes the call counts and the fault settings along, so each case starts with
        // the counts at zero and without the fault of the case before.
        MemoryRemote saved = remote;
        c.arrange();
        // Taken after `arrange`, since a case may change the state itself: "off" clears the vault
        // id. Comparing with `before` would blame the run for that.
        State kept = state;
        SyncOutcome o = run(sent);
        EXPECT_EQ(o.state, c.state) << c.name;
        EXPECT_EQ(o.message, c.message) << c.name;
        EXPECT_EQ(o.appearances, sent) << c.name;
        EXPECT_TRUE(o.status.empty()) << c.name;
        EXPECT_EQ(o.sent + o.received + o.removed + o.copies, 0u) << c.name;
        EXPECT_EQ(state, kept) << c.name;
        EXPECT_EQ(remote.calls["delete_item"] + put_count(), 0) << c.name;
        state = before;
        remote = saved;
    }
}

// One style is followed through its life, each step starting from what the run before returned.
// The steps cannot be reordered, because the revisions and ids build on each other.
TEST_F(SyncRun, StylesArePutFollowedDroppedAndCopiedOnConflict) {
    // New: put on base 0 under a fresh id.
    SyncOutcome o = run({style("a", "A")});
    ASSERT_EQ(o.state, "ok") << o.message;
    EXPECT_EQ(o.sent, 1u);
    AppearanceSync a = parse_appearance_sync(o.appearances.at(0));
    ASSERT_TRUE(a.uuid);
    EXPECT_EQ(a.rev, 1u);
    EXPECT_EQ(a.vault, kV);
    // What is sealed is the bare style: the sync record is kept in this device's copy only and
    // does not travel with the content.
    EXPECT_EQ(account_plain(*a.uuid)["style"], style("a", "A"));
    EXPECT_EQ(state.known, std::set<std::string>{*a.uuid});
    EXPECT_FALSE(state.last_run.empty());

    // In step: no request at all.
    int puts = put_count(), gets = remote.calls["get_item"];
    o = run(o.appearances);
    EXPECT_EQ(o.appearances.at(0), write_appearance_sync(style("a", "A"), a));
    EXPECT_EQ(put_count() + remote.calls["get_item"], puts + gets);

    // Changed on both sides: the account's version, then a copy of ours.
    json mine = o.appearances.at(0);
    // The edit leaves the recorded hash of "A" behind, which marks a change here. The record says
    // revision 1 and the account is about to list 2, which marks a change there, and the two
    // together make a conflict.
    mine["name"] = "Mine";
    account_style(*a.uuid, 2, style("a", "Theirs"));
    o = run({mine});
    ASSERT_EQ(o.appearances.size(), 2u);
    EXPECT_EQ(o.appearances[0]["name"], "Theirs");
    EXPECT_EQ(parse_appearance_sync(o.appearances[0]).rev, 2u);
    EXPECT_EQ(o.appearances[1]["name"], "Mine (from Desk)");
    std::string copy_id = o.appearances[1]["id"];
    // Two characters for "a-" and eight more after it. The copy needs an id of its own because the
    // account's version keeps "a".
    EXPECT_EQ(copy_id.size(), 10u);
    EXPECT_TRUE(copy_id.starts_with("a-"));
    EXPECT_EQ(parse_appearance_sync(o.appearances[1]).rev, 1u);  // put in the second pass
    // The version taken from the account is the one received, and the one sent is the copy's first
    // put under a new item. Our edit is not put over the account's revision 2.
    EXPECT_EQ(std::tie(o.received, o.copies, o.sent), std::make_tuple(1u, 1u, 1u));
    EXPECT_EQ(remote.items.size(), 2u);

    // The account dropped an unchanged style: dropped here too.
    std::vector<json> both = o.appearances;
    // Only the first style's item goes. Its content still fits its recorded hash, so there is no
    // local edit to save, while the copy keeps its item and must stay.
    remote.items.erase(*a.uuid);
    o = run(both);
    ASSERT_EQ(o.appearances.size(), 1u);
    EXPECT_EQ(o.appearances[0]["id"], copy_id);
    EXPECT_EQ(o.removed, 1u);
}

// Unticking Sync keeps the item for the other devices: it is neither
// deleted from the account nor downloaded back as a second copy here.
TEST_F(SyncRun, LocalOnlyItemsStayInTheAccountAndHere) {
    const std::string cert = "00112233445566778899aabb";
    stored(cert, "password1", CertMeta{"2025-01-01T00:00:00Z", SyncMeta{true, kI2, 1, kV}, {}, {}});
    // This text is no sealed envelope, so the test can only pass if the item is never fetched and
    // opened.
    remote.items[kI2] = {"identity", "sealed elsewhere", 1};
    json s = synced_style(style("a", "A"), kI1, 1);
    account_style(kI1, 1, style("a", "A"));
    // Only the flag changes; item, revision, vault and hash stay in the record. That is what lets
    // the style be in step at once when it is ticked again.
    s["sync"]["off"] = true;
    state.known = {kI1, kI2};
    // The first run starts with both ids known and drops them. The later ones start with nothing
    // known, where an item in the account could pass for a new one and be downloaded, so a single
    // run would not be enough.
    for (int i = 0; i < 3; ++i) {
        SyncOutcome o = run({s});
        EXPECT_EQ(o.state, "ok") << o.message;
        EXPECT_EQ(o.status["a"], "Local only");
        ASSERT_EQ(o.appearances.size(), 1u);
        EXPECT_EQ(o.appearances[0], s);
        EXPECT_EQ(std::tie(o.sent, o.received, o.removed, o.copies), std::make_tuple(0u, 0u, 0u, 0u));
        EXPECT_EQ(list_certificates(*store).size(), 1u);
        EXPECT_EQ(read_certificate_meta(*store, cert).sync, (SyncMeta{true, kI2, 1, kV}));
        // Items kept local are not counted as known, so no later run can read their absence here
        // as a deletion to pass on to the account.
        EXPECT_TRUE(state.known.empty());
    }
    EXPECT_TRUE(remote.items.count(kI1) && remote.items.count(kI2));
    EXPECT_EQ(remote.calls["delete_item"], 0);
    EXPECT_EQ(remote.calls["get_item"], 0);
    EXPECT_EQ(put_count(), 0);

    // Ticked again, both are in step with the account at once.
    json on = s;
    on["sync"]["off"] = false;
    // The call returns an error text or nothing, so ASSERT_FALSE means it worked.
    ASSERT_FALSE(set_certificate_sync(*store, cert, SyncMeta{false, kI2, 1, kV}));
    SyncOutcome o = run({on});
    EXPECT_EQ(std::tie(o.sent, o.received, o.removed, o.copies), std::make_tuple(0u, 0u, 0u, 0u));
    // The kept links still name revision 1 and the content still fits, so nothing moves in either
    // direction; the two ids simply become known again.
    EXPECT_EQ(state.known, (std::set<std::string>{kI1, kI2}));

    // Gone from the account while kept here: only the link is dropped.
    ASSERT_FALSE(set_certificate_sync(*store, cert, SyncMeta{true, kI2, 1, kV}));
    remote.items.clear();
    o = run({s});
    ASSERT_EQ(o.appearances.size(), 1u);
    // The flag stays on while item, revision, vault and hash are cleared. The style itself
    // remains, so nothing counts as removed.
    EXPECT_EQ(parse_appearance_sync(o.appearances[0]), (AppearanceSync{true, {}, 0, {}, {}}));
    EXPECT_EQ(o.appearances[0]["name"], "A");
    EXPECT_EQ(read_certificate_meta(*store, cert).sync, (SyncMeta{true, {}, 0, {}}));
    EXPECT_EQ(list_certificates(*store).size(), 1u);
    EXPECT_EQ(o.removed, 0u);
}

TEST_F(SyncRun, AStoppingErrorPassesTheRestThroughUnchanged) {
    remote.fault_on = "put_item";
    remote.fault = {RemoteError::Kind::Rate, 30, {}};
    stored("00112233445566778899aabb", "password1");
    std::vector<json> sent{style("a", "A"), style("b", "B")};
    SyncOutcome o = run(sent);
    EXPECT_EQ(o.state, "rate");
    EXPECT_EQ(o.status["a"], "Waiting to send");
    // "b" was never tried, so it has no note. "a" was tried once, which is also why exactly one
    // put is counted.
    EXPECT_FALSE(o.status.count("b"));
    EXPECT_EQ(o.appearances, sent);
    EXPECT_EQ(put_count(), 1);
    EXPECT_EQ(read_certificate_meta(*store, "00112233445566778899aabb").sync, SyncMeta{});

    // A passing one concerns its style only.
    remote.fault = {RemoteError::Kind::Quota, 0, {}};
    remote.calls.clear();
    remote.fault_on = "put_item";
    remote.fault_after = 0;
    o = run(sent);
    // Both puts failed, yet the run counts as complete. Unlike the rate limit above, a full
    // account does not stop the loop, so "b" is tried as well and gets its own note.
    EXPECT_EQ(o.state, "ok");
    EXPECT_EQ(o.status["a"], "No room in your account");
    EXPECT_EQ(o.status["b"], "No room in your account");
}

// A known item without a style normally means the user deleted the style. An empty list is not
// read that way, since it may just as well mean the styles were lost, so the item is downloaded
// again. The last part of the test shows the usual rule with one style sent.
TEST_F(SyncRun, AnEmptyStyleListDeletesNothingAndBringsTheStylesBack) {
    account_style(kI1, 3, style("a", "A"));
    state.known = {kI1};
    SyncOutcome o = run({});
    EXPECT_EQ(o.state, "ok");
    EXPECT_EQ(remote.calls["delete_item"], 0);
    ASSERT_TRUE(remote.items.count(kI1));
    ASSERT_EQ(o.appearances.size(), 1u);
    EXPECT_EQ(o.appearances[0]["name"], "A");
    EXPECT_EQ(parse_appearance_sync(o.appearances[0]).uuid, kI1);
    EXPECT_EQ(o.received, 1u);

    // A certificate deleted here is given up even when no style came.
    const std::string cert = "00112233445566778899aabb";
    stored(cert, "password1");
    // Unlocks the certificate for this session; a locked one would only get a note and no put.
    session_put(*store, cert, "password1");
    o = run({});
    // Read before the certificate is deleted, because the record goes with it and the checks below
    // still need the item's id.
    SyncMeta m = read_certificate_meta(*store, cert).sync;
    ASSERT_TRUE(m.uuid);
    ASSERT_TRUE(remote.items.count(*m.uuid));
    ASSERT_EQ(state.known, (std::set<std::string>{kI1, *m.uuid}));
    ASSERT_FALSE(delete_certificate(*store, cert));
    o = run({});
    EXPECT_EQ(o.state, "ok") << o.message;
    EXPECT_FALSE(remote.items.count(*m.uuid));
    EXPECT_TRUE(remote.items.count(kI1));
    EXPECT_TRUE(list_certificates(*store).empty()) << "not downloaded back";
    ASSERT_EQ(o.appearances.size(), 1u);
    EXPECT_EQ(state.known, std::set<std::string>{kI1});

    // With styles sent, a known item nothing answers for any more is given up.
    state.known = {kI1, kI2};
    account_style(kI2, 1, style("b", "B"));
    o = run(o.appearances);
    EXPECT_FALSE(remote.items.count(kI2));
    EXPECT_EQ(o.appearances.size(), 1u);
    EXPECT_EQ(state.known, std::set<std::string>{kI1});
}

TEST_F(SyncRun, CertificatesArePutAndQuarantinedWhenTheAccountDropsThem) {
    const std::string id = "00112233445566778899aabb";
    stored(id, "password1");
    session_put(*store, id, "password1");
    SyncOutcome o = run({style("a", "A")});
    ASSERT_EQ(o.state, "ok") << o.message;
    EXPECT_EQ(o.sent, 2u);
    // Set by the run that puts the certificate. The next run only moves the recorded revision from
    // 1 to 4 and leaves the flag false.
    EXPECT_TRUE(o.certificates_changed);
    SyncMeta m = read_certificate_meta(*store, id).sync;
    ASSERT_TRUE(m.uuid);
    EXPECT_EQ(m.rev, 1u);
    EXPECT_EQ(remote.items.at(*m.uuid).kind, "identity");
    EXPECT_EQ(state.known.size(), 2u);

    // Listed at another revision: only the record follows, nothing fetched.
    remote.items[*m.uuid].rev = 4;
    int gets = remote.calls["get_item"];
    o = run(o.appearances);
    EXPECT_EQ(read_certificate_meta(*store, id).sync.rev, 4u);
    EXPECT_EQ(remote.calls["get_item"], gets);
    EXPECT_FALSE(o.certificates_changed);

    // Dropped by the account: set aside with its key, not deleted.
    std::string key_file = read_file(path(id, "p12"));
    remote.items.erase(*m.uuid);
    o = run(o.appearances);
    EXPECT_EQ(o.removed, 1u);
    EXPECT_TRUE(list_certificates(*store).empty());
    Result<std::string> q = quarantine_folder();
    ASSERT_TRUE(q);
    // Counted because the loop would pass without a single check if the folder were empty; exactly
    // one entry may be there.
    int found = 0;
    for (const auto& e : std::filesystem::directory_iterator(*q)) {
        EXPECT_TRUE(e.path().filename().string().starts_with(id + "-"));
        EXPECT_EQ(read_file(e.path() / (id + ".p12")), key_file);
        EXPECT_TRUE(std::filesystem::exists(e.path() / (id + ".cer")));
        ++found;
    }
    EXPECT_EQ(found, 1);
}

TEST_F(SyncRun, LockedAndEarlierVaultCertificatesGetNotes) {
    stored("00112233445566778899aabb", "password1");  // nothing unlocked it
    const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // The link and the last field both name the other vault, so the note asks for the old
    // passphrase, not for unlocking. Neither certificate stops the run, which still ends as "ok".
    stored("00112233445566778899aabc", "x-password",
           CertMeta{"2025-01-01T00:00:00Z", SyncMeta{false, kI3, 2, other}, kI3, other});
    SyncOutcome o = run({});
    EXPECT_EQ(o.state, "ok");
    EXPECT_EQ(o.status["00112233445566778899aabb"], "Unlock this certificate to sync it");
    EXPECT_EQ(o.status["00112233445566778899aabc"], "From your earlier sync setup: enter the old passphrase to keep it");
    EXPECT_EQ(put_count(), 0);
}

// A fault at every remote call of a busy run: whatever the call, nothing this
// device has is lost and nothing the account keeps for it goes.
TEST_F(SyncRun, AFaultAtEachStepLosesNothing) {
    const std::string cert = "00112233445566778899aabb";
    std::vector<json> page;
    for (const char* op : {"list", "delete_item", "get_item", "put_item"}) {
        // Four calls, four positions and two kinds of error make 32 rounds. Where a run makes too
        // few of these calls to reach the fault, it ends as "ok".
        for (int after = 0; after < 4; ++after) {
            for (auto kind : {RemoteError::Kind::Offline, RemoteError::Kind::SignedOut}) {
                // A fresh world: a synced style changed on both sides, one in
                // step, one new, a certificate to put, and a given-up item.
                remote = MemoryRemote();
                remote.vault = zirn::ItemRef{kV, 1};
                remote.items.clear();
                // The remote is replaced for each round but the store is not. The certificate of
                // the round before goes first, so that the new one starts without a link.
                if (!list_certificates(*store).empty()) {
                    ASSERT_FALSE(delete_certificate(*store, cert));
                }
                stored(cert, "password1");
                session_put(*store, cert, "password1");
                account_style(kI1, 2, style("a", "Theirs"));
                account_style(kI2, 1, style("b", "B"));
                account_style(kI3, 1, style("gone", "Gone"));
                json a = synced_style(style("a", "A"), kI1, 1);
                a["name"] = "Mine";
                page = {a, synced_style(style("b", "B"), kI2, 1), style("c", "C")};
                state.known = {kI1, kI2, kI3};
                remote.fault_on = op;
                remote.fault_after = after;
                remote.fault = {kind, 0, "Could not reach X."};
                SyncOutcome o = run(page);
                std::string where = std::string(op) + " after " + std::to_string(after);
                // Checked by id only, since "a" may rightly come back as the account's version
                // with ours beside it as a copy.
                for (const json& s : page) EXPECT_TRUE(has_style_with_id(o.appearances, style_id(s))) << where;
                EXPECT_EQ(list_certificates(*store).size(), 1u) << where;
                // kI3 is left out on purpose: no style answers for it, so a run may delete it.
                EXPECT_TRUE(remote.items.count(kI1) && remote.items.count(kI2)) << where;
                // A complete run has settled the conflict, so "a" is no longer the style that was
                // sent and the check below would not hold.
                if (o.state == "ok") continue;
                // A style whose put or fetch failed keeps the record it had.
                for (const json& s : o.appearances) {
                    // A note on "a" means its transfer failed. Had its revision or hash moved on
                    // all the same, the next run could take "Mine" for in step and miss the
                    // conflict.
                    if (o.status.count(style_id(s)) && style_id(s) == "a") {
                        EXPECT_EQ(s, page[0]) << where;
                    }
                }
            }
        }
    }
}
