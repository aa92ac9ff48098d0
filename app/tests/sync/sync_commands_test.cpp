// The sync commands against the fake account service: two profiles sharing
// one vault, conflicting edits, a stopped service, and turning sync off.
#include <gtest/gtest.h>

#include "fake_account.h"
#include "lib/settings_cmds.h"
#include "signing/cert_store_fixture.h"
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
        State s = load_sync_state();
        ASSERT_EQ(adopt_vault(h->app, s, vault_id, record, *key), std::nullopt);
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

    // Kept on this device only: its item leaves the account.
    ASSERT_EQ(call_json("cert_sync_set", {{"id", "00112233445566778899aabb"}, {"on", false}}), json());
    size_t before = fake.items().size();
    json local = run(back["appearances"]);
    EXPECT_EQ(local["state"], "ok");
    EXPECT_EQ(fake.items().size(), before - 1);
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
    State s = load_sync_state();
    ASSERT_EQ(adopt_vault(h->app, s, vault_id, record, *key), std::nullopt);
    ASSERT_EQ(clear_account(h->app), std::nullopt);
    json out = run(styles);
    EXPECT_EQ(out["state"], "signed-out");
    EXPECT_EQ(out["message"], "Sign in to Kestrune to sync your signatures.");
    EXPECT_TRUE(fake.items().empty());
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
