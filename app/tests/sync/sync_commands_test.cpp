// The sync commands against the fake account service: two profiles sharing
// one vault, conflicting edits, a stopped service, and turning sync off.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_account.h"
#include "settings/settings_cmds.h"
#include "certs/cert_store_fixture.h"
#include "sync/items.h"
#include "sync/vault_key.h"
#include "zirn/vault.h"

using namespace tomel;
using namespace tomel::testing;
using json = nlohmann::json;

namespace {

struct SyncCommands : CertStore {
    EnvSaved config{"XDG_CONFIG_HOME"}, proxy{"no_proxy"};
    zirn_test::FakeAccount fake;
    std::string vault_id, record;
    std::optional<Key32> key;

    void SetUp() override {
        CertStore::SetUp();
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("no_proxy", "127.0.0.1", 1);
        // The token then stays in this process: the keyring's one token entry
        // is shared with every other test running at the same time.
        setenv("ZIRN_TOMEL_KEYRING", "off", 1);
        fake.accept_token("fake-token-1");
        auto made = zirn::vault::create_vault("correct horse battery", false, zirn::vault::KdfParams{19456, 2, 1});
        ASSERT_TRUE(made);
        vault_id = made->record.vault_id;
        record = zirn::vault::vault_record_text(made->record);
        key = made->key;
        fake.put_vault(json::parse(record), 1);
    }
    // A profile: its own data folder, signed in, following the vault.
    void profile(const std::string& name) {
        setenv("XDG_DATA_HOME", (dir / name).c_str(), 1);
        restart();
        Expected<std::string> path = settings_path(h->app);
        ASSERT_TRUE(path) << path.error();
        ASSERT_EQ(zirn::store_account_token(*path, account_tokens(), "fake-token-1"), std::nullopt);
        ASSERT_EQ(set_setting_value(h->app, "accountSite", fake.site()), std::nullopt);
        ASSERT_EQ(adopt_vault(h->app, vault_id, record, *key), std::nullopt);
    }
    std::string failure(const std::string& name, const json& args) {
        return json::parse(call_error(name, args)).get<std::string>();
    }
    json run(const json& styles) { return call_json("sync_run", {{"appearances", styles}}); }
};

json style(const std::string& id, const std::string& name) { return json{{"id", id}, {"name", name}}; }

}  // namespace

TEST_F(SyncCommands, StylesAndCertificatesCrossBetweenProfiles) {
    profile("one");
    stored("00112233445566778899aabb", "password1");
    session_put(*store, "00112233445566778899aabb", "password1");
    json one = run(json::array({style("a", "Plain")}));
    ASSERT_EQ(one["state"], "ok") << one.dump();
    EXPECT_EQ(one["sent"], 2);
    EXPECT_EQ(fake.items().size(), 2u);
    for (const auto& [id, item] : fake.items()) EXPECT_EQ(item.envelope.dump().find("Plain"), std::string::npos);
    json status = call_json("sync_status", {{"check", false}});
    EXPECT_EQ(status["on"], true);
    EXPECT_EQ(status["unlocked"], true);
    EXPECT_NE(status["lastRun"], "");

    profile("two");
    EXPECT_TRUE(list_certificates(*store).empty());
    json two = run(json::array());
    ASSERT_EQ(two["state"], "ok") << two.dump();
    EXPECT_EQ(two["received"], 2);
    EXPECT_EQ(two["certificatesChanged"], true);
    ASSERT_EQ(two["appearances"].size(), 1u);
    EXPECT_EQ(two["appearances"][0]["name"], "Plain");
    ASSERT_EQ(list_certificates(*store).size(), 1u);
    // Its key opens with the password any device of the vault derives.
    std::string got = list_certificates(*store)[0].id;
    SyncMeta m = read_certificate_meta(*store, got).sync;
    ASSERT_TRUE(m.uuid);
    EXPECT_TRUE(open_certificate(*store, got, derived_password(key->bytes(), *m.uuid)));

    // Both edit the same style; the later run keeps the account's and a copy.
    json edited = two["appearances"];
    edited[0]["name"] = "From two";
    ASSERT_EQ(run(edited)["sent"], 1);
    profile("one");
    json mine = one["appearances"];
    mine[0]["name"] = "From one";
    json back = run(mine);
    ASSERT_EQ(back["state"], "ok") << back.dump();
    ASSERT_EQ(back["appearances"].size(), 2u);
    EXPECT_EQ(back["appearances"][0]["name"], "From two");
    EXPECT_EQ(back["appearances"][1]["name"], "From one (from " + device_name() + ")");
    EXPECT_EQ(back["copies"], 1);

    // Kept on this device only: its item stays for the other devices.
    ASSERT_EQ(call_json("cert_sync_set", {{"id", "00112233445566778899aabb"}, {"on", false}}), json());
    size_t before = fake.items().size();
    json local = run(back["appearances"]);
    EXPECT_EQ(local["state"], "ok");
    EXPECT_EQ(fake.items().size(), before);
    EXPECT_EQ(list_certificates(*store).size(), 1u);

    fake.stop();
    json offline = run(local["appearances"]);
    EXPECT_EQ(offline["state"], "offline");
    EXPECT_EQ(offline["appearances"], local["appearances"]);

    ASSERT_EQ(call_json("sync_turn_off", {{"deleteAccountCopy", false}}), json());
    json off = call_json("sync_status", {{"check", false}});
    EXPECT_EQ(off["on"], false);
    EXPECT_EQ(run(local["appearances"])["state"], "off");
    EXPECT_EQ(list_certificates(*store).size(), 1u);
}

TEST_F(SyncCommands, LockedOrSignedOutRunsSendNothing) {
    profile("one");
    forget_vault_key(h->app);
    json styles = json::array({style("a", "A")});
    json locked = run(styles);
    EXPECT_EQ(locked["state"], "locked");
    EXPECT_EQ(locked["message"], "Enter your sync passphrase to sync on this device.");
    EXPECT_EQ(locked["appearances"], styles);
    ASSERT_EQ(adopt_vault(h->app, vault_id, record, *key), std::nullopt);
    ASSERT_EQ(clear_account(h->app), std::nullopt);
    json out = run(styles);
    EXPECT_EQ(out["state"], "signed-out");
    EXPECT_EQ(out["message"], "Sign in to Kestrune to sync your signatures.");
    EXPECT_TRUE(fake.items().empty());
}

// One device unticks Sync for a certificate and a style it got from the
// other: each device keeps both, and only the one that still syncs them
// keeps them in the account.
TEST_F(SyncCommands, UntickingSyncOnOneDeviceKeepsTheItemsOnTheOther) {
    const std::string own = "00112233445566778899aabb";
    profile("a");
    stored(own, "password1");
    session_put(*store, own, "password1");
    json a = run(json::array({style("s", "Plain")}));
    ASSERT_EQ(a["sent"], 2) << a.dump();
    const std::map<std::string, zirn_test::FakeItem> items = fake.items();

    profile("b");
    json b = run(json::array());
    ASSERT_EQ(b["received"], 2) << b.dump();
    ASSERT_EQ(list_certificates(*store).size(), 1u);
    const std::string got = list_certificates(*store)[0].id;
    ASSERT_EQ(call_json("cert_sync_set", {{"id", got}, {"on", false}}), json());
    b["appearances"][0]["sync"]["off"] = true;
    b = run(b["appearances"]);
    ASSERT_EQ(b["state"], "ok") << b.dump();
    EXPECT_EQ(b["status"]["s"], "Local only");

    auto account_unchanged = [&](const std::string& where) {
        std::map<std::string, zirn_test::FakeItem> now = fake.items();
        ASSERT_EQ(now.size(), items.size()) << where;
        for (const auto& [id, item] : items) EXPECT_EQ(now.at(id).rev, item.rev) << where;
    };
    account_unchanged("after b unticked");
    for (int round = 0; round < 4; ++round) {
        std::string where = "round " + std::to_string(round);
        profile("a");
        a = run(a["appearances"]);
        EXPECT_EQ(a["state"], "ok") << where << a.dump();
        EXPECT_EQ(std::make_tuple(a["sent"], a["received"], a["removed"], a["copies"]), std::make_tuple(0, 0, 0, 0))
            << where << a.dump();
        ASSERT_EQ(a["appearances"].size(), 1u) << where;
        EXPECT_EQ(a["appearances"][0]["sync"]["off"], false) << where;
        ASSERT_EQ(list_certificates(*store).size(), 1u) << where;
        EXPECT_TRUE(list_certificates(*store)[0].sync_on) << where;
        EXPECT_TRUE(list_certificates(*store)[0].synced) << where;
        EXPECT_TRUE(open_certificate(*store, own, std::string("password1"))) << where << ": its own password";

        profile("b");
        b = run(b["appearances"]);
        EXPECT_EQ(b["state"], "ok") << where << b.dump();
        EXPECT_EQ(std::make_tuple(b["sent"], b["received"], b["removed"], b["copies"]), std::make_tuple(0, 0, 0, 0))
            << where << b.dump();
        ASSERT_EQ(b["appearances"].size(), 1u) << where;
        EXPECT_EQ(b["appearances"][0]["name"], "Plain") << where;
        EXPECT_EQ(b["appearances"][0]["sync"]["off"], true) << where;
        ASSERT_EQ(list_certificates(*store).size(), 1u) << where;
        EXPECT_FALSE(list_certificates(*store)[0].sync_on) << where;
        account_unchanged(where);
    }
}

// Deleting a certificate kept on this device only, before any run, deletes
// it from this device only, as the delete dialog says.
TEST_F(SyncCommands, DeletingAnUntickedCertificateKeepsTheAccountItem) {
    const std::string own = "00112233445566778899aabb";
    profile("a");
    stored(own, "password1");
    session_put(*store, own, "password1");
    ASSERT_EQ(run(json::array())["sent"], 1);
    profile("b");
    ASSERT_EQ(run(json::array())["received"], 1);
    const std::string got = list_certificates(*store).at(0).id;
    ASSERT_EQ(call_json("cert_sync_set", {{"id", got}, {"on", false}}), json());
    ASSERT_EQ(call_json("cert_delete", {{"id", got}}), json());
    EXPECT_EQ(run(json::array())["state"], "ok");
    EXPECT_EQ(fake.items().size(), 1u);
    profile("a");
    EXPECT_EQ(run(json::array())["removed"], 0);
    EXPECT_EQ(list_certificates(*store).size(), 1u);
}

// A certificate unticked and ticked again before it is deleted here is
// removed from the account and the other devices, as the delete dialog says.
TEST_F(SyncCommands, DeletingACertificateTickedAgainRemovesItEverywhere) {
    const std::string own = "00112233445566778899aabb";
    profile("a");
    stored(own, "password1");
    session_put(*store, own, "password1");
    ASSERT_EQ(run(json::array())["sent"], 1);
    profile("b");
    ASSERT_EQ(run(json::array())["received"], 1);
    const std::string got = list_certificates(*store).at(0).id;
    ASSERT_EQ(call_json("cert_sync_set", {{"id", got}, {"on", false}}), json());
    ASSERT_EQ(call_json("cert_sync_set", {{"id", got}, {"on", true}}), json());
    ASSERT_EQ(call_json("cert_delete", {{"id", got}}), json());
    EXPECT_EQ(run(json::array())["state"], "ok");
    EXPECT_EQ(fake.items().size(), 0u);
    profile("a");
    EXPECT_EQ(run(json::array())["removed"], 1);
    EXPECT_EQ(list_certificates(*store).size(), 0u);
}

// A style unticked and then deleted before any run reaches the account (here
// sync is locked) is deleted from this device only, as the delete dialog
// says; one ticked again before it is deleted is removed everywhere, as the
// dialog then says.
TEST_F(SyncCommands, DeletingAnUntickedStyleKeepsTheAccountItem) {
    profile("a");
    json a = run(json::array({style("s", "Unticked"), style("t", "Ticked again"), style("k", "Kept")}));
    ASSERT_EQ(a["sent"], 3) << a.dump();
    profile("b");
    json b = run(json::array());
    ASSERT_EQ(b["received"], 3) << b.dump();
    std::map<std::string, std::string> item;  // name -> account item
    for (const json& st : b["appearances"]) item[st["name"]] = st["sync"]["uuid"];
    ASSERT_EQ(item.size(), 3u);

    ASSERT_EQ(call_json("sync_style_set", {{"item", item["Unticked"]}, {"on", false}}), json());
    ASSERT_EQ(call_json("sync_style_set", {{"item", item["Ticked again"]}, {"on", false}}), json());
    ASSERT_EQ(call_json("sync_style_set", {{"item", item["Ticked again"]}, {"on", true}}), json());
    for (json& st : b["appearances"])
        if (st["name"] == "Unticked") st["sync"]["off"] = true;
    ASSERT_EQ(call_json("sync_lock", json::object()), json());
    ASSERT_EQ(run(b["appearances"])["state"], "locked");

    json kept = json::array();
    for (const json& st : b["appearances"])
        if (st["name"] == "Kept") kept.push_back(st);
    profile("b");
    ASSERT_EQ(run(kept)["state"], "ok");
    std::map<std::string, zirn_test::FakeItem> now = fake.items();
    EXPECT_TRUE(now.count(item["Unticked"])) << "an unticked style was deleted from the account";
    EXPECT_FALSE(now.count(item["Ticked again"])) << "a style synced again was kept in the account";
    EXPECT_TRUE(now.count(item["Kept"]));

    profile("a");
    a = run(a["appearances"]);
    ASSERT_EQ(a["state"], "ok") << a.dump();
    std::vector<std::string> names;
    for (const json& st : a["appearances"]) names.push_back(st["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Unticked", "Kept"}));

    EXPECT_EQ(failure("sync_style_set", {{"item", "../not an item"}, {"on", false}}), "That is not an item of the account.");
}

// A Sync box unticked while a run waits for the account stays unticked in
// what the run writes back: the run does not answer for the item again.
TEST_F(SyncCommands, UntickingDuringARunIsNotUndone) {
    profile("one");
    json first = run(json::array({style("a", "A")}));
    ASSERT_EQ(first["sent"], 1) << first.dump();
    const std::string item = first["appearances"][0]["sync"]["uuid"];
    ASSERT_TRUE(load_sync_state().known.count(item));
    zirn_test::FakeKnobs k = fake.knobs();
    k.faults.push_back({"list", 1, 0, "", "application/json", "", 1500});
    fake.set(k);
    size_t asked = fake.log().size();
    Sent running = h->send("sync_run", json{{"appearances", first["appearances"]}}.dump());
    auto listed = [&] {
        std::vector<zirn_test::FakeRequest> log = fake.log();
        for (size_t i = asked; i < log.size(); ++i)
            if (log[i].method == "GET") return true;
        return false;
    };
    for (int i = 0; i < 500 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(listed());
    ASSERT_EQ(call_json("sync_style_set", {{"item", item}, {"on", false}}), json());
    shell::Answer ran = running.wait().answer;
    ASSERT_EQ(ran.kind, shell::Answer::Kind::Json) << ran.body;
    EXPECT_EQ(json::parse(ran.body)["state"], "ok") << ran.body;
    EXPECT_FALSE(load_sync_state().known.count(item));
}

// Sync turned off while a run waits for the account stays off when the run
// ends: the run writes back only what it renews, and only for its vault.
TEST_F(SyncCommands, TurningSyncOffDuringARunIsNotUndone) {
    profile("one");
    zirn_test::FakeKnobs k = fake.knobs();
    k.faults.push_back({"list", 1, 0, "", "application/json", "", 1500});
    fake.set(k);
    size_t asked = fake.log().size();
    Sent running = h->send("sync_run", json{{"appearances", json::array({style("a", "A")})}}.dump());
    auto listed = [&] {
        std::vector<zirn_test::FakeRequest> log = fake.log();
        for (size_t i = asked; i < log.size(); ++i)
            if (log[i].method == "GET") return true;
        return false;
    };
    for (int i = 0; i < 500 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(listed());
    ASSERT_EQ(call_json("sync_turn_off", {{"deleteAccountCopy", false}}), json());
    shell::Answer ran = running.wait().answer;
    EXPECT_EQ(ran.kind, shell::Answer::Kind::Json) << ran.body;
    EXPECT_EQ(load_sync_state().vault_id, std::nullopt);
    json status = call_json("sync_status", {{"check", false}});
    EXPECT_EQ(status["on"], false);
    EXPECT_EQ(status["unlocked"], false);
}

// A sync.json that cannot be read shows as sync off and is named; turning
// sync off (or on) keeps it aside instead of writing over the earlier
// vaults' records in it.
TEST_F(SyncCommands, ADamagedSyncFileIsKeptAsideAndNamed) {
    profile("one");
    Result<std::string> path = sync_state_path();
    ASSERT_TRUE(path);
    const std::string damaged = R"({"vaultId":null,"known":[],"lastRun":"","old":{"v-1":"{\"a\":1}"})";
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << damaged;
    json status = call_json("sync_status", {{"check", false}});
    EXPECT_EQ(status["on"], false);
    EXPECT_EQ(status["damaged"], "sync.json");
    ASSERT_EQ(call_json("sync_turn_off", {{"deleteAccountCopy", false}}), json());
    EXPECT_EQ(read_file(*path + ".damaged"), damaged);
    EXPECT_EQ(call_json("sync_status", {{"check", false}})["damaged"], "sync.json.damaged");
}

// Set up in one profile, unlocked in another with the passphrase and with
// the recovery key; a wrong passphrase changes nothing.
TEST_F(SyncCommands, SetUpUnlockChangeAndRecover) {
    fake.put_vault(json(nullptr), 0);
    profile("one");
    ASSERT_EQ(call_json("sync_turn_off", {{"deleteAccountCopy", false}}), json());
    json made = call_json("sync_setup", {{"passphrase", "first passphrase"}, {"recovery", true}, {"rememberKey", false}});
    ASSERT_TRUE(made["recoveryKey"].is_string()) << made.dump();
    EXPECT_EQ(made["note"], json());
    EXPECT_EQ(failure("sync_setup", {{"passphrase", "first passphrase"}, {"recovery", false}, {"rememberKey", false}}),
              "exists:Your account already has synced signatures. Enter the sync passphrase you set on your other "
              "device.");
    std::string vault = *load_sync_state().vault_id;
    ASSERT_EQ(run(json::array({style("a", "A")}))["sent"], 1);

    setenv("XDG_DATA_HOME", (dir / "two").c_str(), 1);
    restart();
    {
        Expected<std::string> path = settings_path(h->app);
        ASSERT_TRUE(path);
        ASSERT_EQ(zirn::store_account_token(*path, account_tokens(), "fake-token-1"), std::nullopt);
        ASSERT_EQ(set_setting_value(h->app, "accountSite", fake.site()), std::nullopt);
    }
    json before = fake.vault_record();
    EXPECT_EQ(failure("sync_unlock", {{"secret", "not the one"}, {"recovery", false}, {"rememberKey", false}}),
              "wrong:That does not open your synced signatures. Check it and try again.");
    EXPECT_FALSE(load_sync_state().vault_id);
    EXPECT_EQ(fake.vault_record(), before);
    ASSERT_EQ(call_json("sync_unlock", {{"secret", made["recoveryKey"]}, {"recovery", true}, {"rememberKey", false}}), json());
    EXPECT_EQ(load_sync_state().vault_id, vault);
    EXPECT_EQ(run(json::array())["appearances"][0]["name"], "A");

    ASSERT_EQ(call_json("sync_change_passphrase", {{"passphrase", "second passphrase"}}), json());
    json fresh = call_json("sync_new_recovery", json::object());
    ASSERT_TRUE(fresh.is_string());
    EXPECT_NE(fresh, made["recoveryKey"]);
    ASSERT_EQ(call_json("sync_lock", json::object()), json());
    EXPECT_EQ(run(json::array())["state"], "locked");
    EXPECT_EQ(failure("sync_unlock", {{"secret", "first passphrase"}, {"recovery", false}, {"rememberKey", false}}),
              "wrong:That does not open your synced signatures. Check it and try again.");
    EXPECT_EQ(failure("sync_unlock", {{"secret", made["recoveryKey"]}, {"recovery", true}, {"rememberKey", false}}),
              "wrong:That does not open your synced signatures. Check it and try again.");
    ASSERT_EQ(call_json("sync_unlock", {{"secret", "second passphrase"}, {"recovery", false}, {"rememberKey", false}}), json());
    EXPECT_EQ(run(json::array())["state"], "ok");
}

// The account check names the account, and a site that no longer knows the
// token signs this device out without touching the vault it follows.
TEST_F(SyncCommands, StatusWithTheAccountCheck) {
    profile("one");
    json plain = call_json("sync_status", {{"check", false}});
    EXPECT_EQ(plain["signedIn"], true);
    EXPECT_EQ(plain["account"], "");
    json checked = call_json("sync_status", {{"check", true}});
    EXPECT_EQ(checked["signedIn"], true);
    EXPECT_EQ(checked["account"], "ada@example.org");
    EXPECT_EQ(checked["on"], true);
    EXPECT_EQ(checked["unlocked"], true);

    zirn_test::FakeKnobs k = fake.knobs();
    k.account = {{"username", 42}};
    fake.set(k);
    EXPECT_EQ(call_json("sync_status", {{"check", true}})["account"], "") << "a username that is not a text";

    k.whoami_status = 401;
    fake.set(k);
    json gone = call_json("sync_status", {{"check", true}});
    EXPECT_EQ(gone["signedIn"], false);
    EXPECT_EQ(gone["account"], "");
    EXPECT_EQ(gone["on"], true);
    EXPECT_EQ(call_json("sync_status", {{"check", false}})["signedIn"], false) << "the token was forgotten";

    // Offline, the check cannot say who it is, and nothing is forgotten.
    profile("two");
    fake.stop();
    json offline = call_json("sync_status", {{"check", true}});
    EXPECT_EQ(offline["signedIn"], true);
    EXPECT_EQ(offline["account"], "");
}

// A listing whose every element names its revision as a text looks, element
// by element, like an empty account: the run must not take it for one.
TEST_F(SyncCommands, AListingWithUnreadableElementsChangesNothing) {
    profile("one");
    const std::string own = "00112233445566778899aabb";
    stored(own, "password1");
    session_put(*store, own, "password1");
    json first = run(json::array({style("a", "Plain")}));
    ASSERT_EQ(first["sent"], 2) << first.dump();
    std::map<std::string, zirn_test::FakeItem> items = fake.items();
    State before = load_sync_state();

    json listing = {{"vault", {{"id", vault_id}, {"rev", fake.vault_rev()}}}, {"items", json::array()}};
    for (const auto& [id, item] : items) listing["items"].push_back({{"id", id}, {"rev", std::to_string(item.rev)}});
    zirn_test::FakeKnobs k = fake.knobs();
    k.faults.push_back({"list", 1, 200, listing.dump()});
    fake.set(k);
    json bad = run(first["appearances"]);
    EXPECT_EQ(bad["state"], "offline") << bad.dump();
    EXPECT_NE(bad["message"].get<std::string>().find("gave an answer Tomel does not understand."), std::string::npos);
    EXPECT_EQ(bad["appearances"], first["appearances"]);
    EXPECT_EQ(bad["removed"], 0);
    EXPECT_EQ(fake.items().size(), items.size());
    EXPECT_EQ(load_sync_state(), before);
    ASSERT_EQ(list_certificates(*store).size(), 1u);
    session_forget(*store, own);
    EXPECT_TRUE(open_certificate(*store, own, std::string("password1"))) << "the certificate keeps its own password";

    json good = run(first["appearances"]);
    EXPECT_EQ(good["state"], "ok") << good.dump();
    EXPECT_EQ(good["received"], 0);
    EXPECT_EQ(good["appearances"], first["appearances"]);
}
