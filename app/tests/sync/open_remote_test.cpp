// The store client for the signed-in account, from the settings; and the
// remembered vault key in the real Secret Service across a restart.
#include <gtest/gtest.h>

#include "fake_account.h"
#include "settings/settings_cmds.h"
#include "certs/cert_store_fixture.h"
#include "sync/vault_key.h"
#include "seed_state.h"

using namespace tomel;
using namespace tomel::testing;
using namespace std::chrono_literals;

namespace {

// Two tests share this fixture, whose settings sit under the fixture's own folder and whose
// account service is a local fake. The first takes one app from signed out, through a refused
// plain-http site, to a working client, each stage building on the settings left by the one
// before. The second replaces the app several times, so only the keyring and sync.json carry
// anything across.
struct Remote : CertStore {
    EnvSaved config{"XDG_CONFIG_HOME"}, proxy{"no_proxy"};
    zirn_test::FakeAccount fake;
    void SetUp() override {
        CertStore::SetUp();
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("no_proxy", "127.0.0.1", 1);
    }
    void sign_in(const std::string& token) {
        Expected<std::string> path = settings_path(h->app);
        ASSERT_TRUE(path) << path.error();
        ASSERT_EQ(zirn::store_account_token(*path, account_tokens(), token), std::nullopt);
    }
};

}  // namespace

TEST_F(Remote, SignedOutInsecureAndSignedIn) {
    Result<std::shared_ptr<zirn::HttpRemote>> none = open_remote(h->app);
    EXPECT_EQ(none.error(), kSyncSignedOut);

    sign_in("fake-token-1");
    ASSERT_EQ(set_setting_value(h->app, "accountSite", "http://files.example/"), std::nullopt);
    EXPECT_EQ(open_remote(h->app).error(), zirn::kInsecureSite);

    // Stray blanks and slashes around the site must not reach the request address: with S for the
    // fake's site, " S// " still gives the base "S/api/signatures/".
    ASSERT_EQ(set_setting_value(h->app, "accountSite", " " + fake.site() + "// "), std::nullopt);
    Result<std::shared_ptr<zirn::HttpRemote>> remote = open_remote(h->app, {2000ms, 5000ms});
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_EQ((*remote)->base(), fake.site() + "/api/signatures/");
    // A token the service has not issued.
    EXPECT_EQ((*remote)->list().error().kind, zirn::RemoteError::Kind::SignedOut);
    // The client opened earlier is used again, so its first refusal must not stick once the
    // service knows the token.
    fake.accept_token("fake-token-1");
    auto listed = (*remote)->list();
    ASSERT_TRUE(listed) << zirn::sync_error_text(listed.error());
    EXPECT_TRUE(listed->items.empty());
    ASSERT_FALSE(fake.log().empty());
    EXPECT_EQ(fake.log().back().authorization, "Bearer fake-token-1");
    ASSERT_EQ(clear_account(h->app), std::nullopt);
}

// Through tools/with-keyring.sh: gnome-keyring on a private session bus.
TEST_F(Remote, TheRememberedKeyOutlivesARestartInTheSecretService) {
    // Only the variable's presence counts, so even an empty value lets the test run.
    if (!std::getenv("TOMEL_KEYRING_INNER")) GTEST_SKIP() << "run through tools/with-keyring.sh";
    const std::string vault = "0f8fad5b-d9cb-469f-a165-70867728950e";
    Key32::Bytes bytes{};
    // For 32 bytes this runs 1, 8, 15 up to 218 without wrapping, so all differ and a shifted or
    // cut key would show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    auto use_secret_service = [&] {
        h = std::make_unique<Harness>();
        Certs& certs = *h->app.state.find<Certs>();
        use_keyring(certs, std::make_shared<zirn::SecretServiceKeyring>("org.example.TomelSyncTest"),
                    "org.example.TomelSyncTest");
        Result<Certs*> s = certs_folder(certs);
        ASSERT_TRUE(s) << s.error();
        // The old app is gone by now, so store has to be pointed at the new one's Certs.
        store = *s;
    };
    use_secret_service();
    ASSERT_EQ(remember_vault_key(h->app, vault, Key32(bytes)), std::nullopt);

    use_secret_service();  // a new run: nothing held
    State s;
    s.vault_id = vault;
    std::optional<Key32> key = current_vault_key(h->app, s);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bytes(), bytes);

    lock_sync(h->app);  // sync.json names no vault: nothing to delete...
    use_secret_service();
    ASSERT_TRUE(remembered_vault_key(h->app, vault));
    ASSERT_EQ(seed_sync_state(s), std::nullopt);
    lock_sync(h->app);  // ...until it does
    // Another new app makes the lookup depend on the keyring, not on what lock_sync cleared from
    // memory.
    use_secret_service();
    EXPECT_EQ(remembered_vault_key(h->app, vault), std::nullopt);
}
