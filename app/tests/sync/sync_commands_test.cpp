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
