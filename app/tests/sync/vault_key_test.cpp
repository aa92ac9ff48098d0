// The vault key held, remembered and handed to the certificate store;
// adopting a vault, with the certificates of the vault followed before moved
// under the new key; and the small helpers of the sync commands.
#include <gtest/gtest.h>

#include "certs/cert_store_fixture.h"
#include "sync/items.h"
#include "sync/vault_key.h"
#include "seed_state.h"
#include "zirn/vault_codec.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e", kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kService = "org.example.Tomel.certificates";
const std::string kLabel = "5a6d3e2c-58f4-4b2d-9a8e-0c1d2e3f4a5b";

// A key of 32 equal bytes: different numbers give different keys, and the same number gives the
// same key again.
Key32 key_of(unsigned char b) {
    Key32::Bytes k{};
    k.fill(b);
    return Key32(k);
}

// Looks at the three places a vault key can be: held by the app, remembered in the keyring and
// handed to the certificate store. Each has its own accessor, so a test can tell which of them was
// changed.
struct SyncKey : CertStore {
    App& app() { return h->app; }
    Vault& vault() { return *app().state.find<Vault>(); }
    // Asks the keyring directly, because `current_vault_key` could answer from the key held in
    // memory.
    std::optional<std::string> remembered(const std::string& id) { return keyring->get(kService, "sync-vault-" + id); }
    // Returns a copy made under the lock, since the guard is released when the function ends.
    std::optional<std::array<unsigned char, 32>> store_key() {
        auto g = store->vault_mu.lock();
        return store->vault_key;
    }
    std::optional<std::string> store_vault() {
        auto g = store->vault_mu.lock();
        return store->vault_id;
    }
    // A certificate from the account, its key kept under vault `v`'s key.
    void from_vault(const std::string& cert, const std::string& v, const Key32& k) {
        stored(cert, derived_password(k.bytes(), kLabel), CertMeta{"2025-01-01T00:00:00Z", {}, kLabel, v});
    }
    // A certificate whose details cannot be read gives false as well, so where it matters the
    // tests also open it.
    bool stranded(const std::string& cert) {
        Result<CertInfo> info = certificate_info(*store, cert);
        return info && info->stranded;
    }
    // The exception leaves while the guard is held, which is what poisons the lock. It is caught
    // here so that the test can go on with the lock in that state.
    static void poison(PoisonMutex& mu) {
        try {
            auto g = mu.lock();
            throw std::runtime_error("fails inside");
        } catch (const std::runtime_error&) {
        }
    }
};

}  // namespace

TEST_F(SyncKey, TheRememberedKeyIsFoundAfterARestartAndHandedToTheStore) {
    State s;
    s.vault_id = kA;
    EXPECT_EQ(current_vault_key(app(), s), std::nullopt);
    EXPECT_EQ(remember_vault_key(app(), kA, key_of(7)), std::nullopt);
    EXPECT_EQ(remembered(kA), zirn::vault::key_text(key_of(7)));
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, with no padding.
    EXPECT_EQ(remembered(kA)->size(), 43u);

    restart();
    EXPECT_EQ(store_key(), std::nullopt);
    // Finding the key also hands it to the store: the store had none just before this call and has
    // it just after.
    std::optional<Key32> k = current_vault_key(app(), s);
    ASSERT_TRUE(k);
    EXPECT_TRUE(*k == key_of(7));
    EXPECT_EQ(store_key(), key_of(7).bytes());
    EXPECT_EQ(store_vault(), kA);
    // Held now: found without the keyring.
    keyring->clear(kService, "sync-vault-" + kA);
    EXPECT_TRUE(current_vault_key(app(), s));
}

TEST_F(SyncKey, ARememberedKeyThatIsNotStrictly32BytesIsNone) {
    State s;
    s.vault_id = kA;
    // Valid base64url, but one byte short. The next text decodes to the right 32 bytes and is
    // refused for its padding alone, so the form counts as well as the length.
    std::string k31 = zirn::vault::base64url_encode(std::string(31, 'k'));
    std::string padded = zirn::vault::key_text(key_of(1)) + "=";
    for (const std::string& text : {k31, padded, std::string("not base64!")}) {
        ASSERT_EQ(keyring->set(kService, "sync-vault-" + kA, "", text), std::nullopt);
        EXPECT_EQ(current_vault_key(app(), s), std::nullopt) << text;
        EXPECT_EQ(store_key(), std::nullopt);
    }
}

TEST_F(SyncKey, RememberingTurnedOffIsANote) {
    setenv("ZIRN_TOMEL_KEYRING", "off", 1);
    // The note comes back to the caller and nothing is stored, so the key would have to be entered
    // again after a restart.
    EXPECT_EQ(remember_vault_key(app(), kA, key_of(1)), std::string(kKeyringOff));
    EXPECT_EQ(keyring->size(), 0u);
}

TEST_F(SyncKey, LockingForgetsTheKeyButKeepsSyncOn) {
    State s;
    s.vault_id = kA;
    s.record = "{}";
    ASSERT_EQ(seed_sync_state(s), std::nullopt);
    ASSERT_EQ(adopt_vault(app(), kA, "{}", key_of(3)), std::nullopt);
    ASSERT_EQ(remember_vault_key(app(), kA, key_of(3)), std::nullopt);
    // Taken after adopting, which writes the file itself, so that any difference below comes from
    // locking.
    std::string before = sync_state_json(load_sync_state());
    lock_sync(app());
    EXPECT_EQ(remembered(kA), std::nullopt);
    EXPECT_EQ(store_key(), std::nullopt);
    // The store still knows which vault is in use, only not its key. That keeps "locked" apart
    // from "sync is off".
    EXPECT_EQ(store_vault(), kA);
    EXPECT_EQ(current_vault_key(app(), s), std::nullopt);
    EXPECT_EQ(sync_state_json(load_sync_state()), before);
}

TEST_F(SyncKey, AdoptingAnotherVaultMovesItsCertificatesAndPrunesOld) {
    // `moved` belongs to the vault being left, whose key is still held, so it can be put under the
    // new key. `kept` belongs to a third vault with no key anywhere and has to stay as it is.
    const std::string moved = "0123456789abcdef01234567", kept = "76543210fedcba9876543210";
    ASSERT_EQ(adopt_vault(app(), kA, R"({"a":1})", key_of(1)), std::nullopt);
    ASSERT_EQ(remember_vault_key(app(), kA, key_of(1)), std::nullopt);
    from_vault(moved, kA, key_of(1));
    from_vault(kept, "c2b8f1f0-1111-4222-8333-444455556666", key_of(9));  // a vault whose key is gone
    ASSERT_EQ(change_sync_state([](State& s) {
                  s.known = {"x"};
                  s.old["d3b07384-d113-4ec6-a5bb-0123456789ab"] = "{}";  // no certificate names it
                  return true;
              }),
              std::nullopt);

    ASSERT_EQ(adopt_vault(app(), kB, R"({"b":1})", key_of(2)), std::nullopt);
    State saved = load_sync_state();
    EXPECT_EQ(saved.vault_id, kB);
    // The known ids name items of vault A. Carried over to B, they would look like items deleted
    // here.
    EXPECT_TRUE(saved.known.empty());
    EXPECT_EQ(saved.record, R"({"b":1})");
    EXPECT_EQ(remembered(kA), std::nullopt);  // the old vault's remembered key is deleted
    EXPECT_EQ(store_vault(), kB);
    EXPECT_EQ(store_key(), key_of(2).bytes());
    // A's certificate now opens under B's key; the other stays stranded.
    EXPECT_FALSE(stranded(moved));
    EXPECT_TRUE(open_certificate(*store, moved, std::nullopt)) << open_certificate(*store, moved, std::nullopt).error();
    EXPECT_TRUE(stranded(kept));
    // A's record is pruned (nothing of A is stranded), and so is the unnamed entry.
    EXPECT_TRUE(saved.old.empty()) << sync_state_json(saved);
    {
        auto g = vault().earlier_mu.lock();
        ASSERT_TRUE(vault().earlier);
        EXPECT_EQ(vault().earlier->first, kA);
    }
}

TEST_F(SyncKey, AnEarlierVaultWithoutItsKeyKeepsItsRecordForItsCertificates) {
    const std::string cert = "0123456789abcdef01234567";
    State s;
    s.vault_id = kA;
    s.record = R"({"a":1})";
    // Seeded and not adopted, so sync.json names A while its key was never handed to the app.
    ASSERT_EQ(seed_sync_state(s), std::nullopt);
    from_vault(cert, kA, key_of(1));  // no key of A held or remembered
    ASSERT_EQ(adopt_vault(app(), kB, R"({"b":1})", key_of(2)), std::nullopt);
    EXPECT_TRUE(stranded(cert));
    EXPECT_EQ(stranded_certificates(*store, list_certificates(*store)),
              (std::vector<std::pair<std::string, std::string>>{{cert, kA}}));
    // The record of A moves from `record` to `old`, because a stranded certificate still names A
    // and needs it once the old passphrase is entered. In the test before, the certificate could
    // be moved, so no entry was kept.
    EXPECT_EQ(load_sync_state().old, (std::map<std::string, std::string>{{kA, R"({"a":1})"}}));
    EXPECT_EQ(load_sync_state().record, R"({"b":1})");
}

TEST_F(SyncKey, AdoptingTheSameVaultKeepsKnownAndTheRememberedKey) {
    State s;
    s.vault_id = kA;
    s.known = {"i1"};
    s.record = "{}";
    // No certificate names B, so this entry is pruned even though the vault does not change.
    s.old[kB] = "{}";
    ASSERT_EQ(seed_sync_state(s), std::nullopt);
    ASSERT_EQ(remember_vault_key(app(), kA, key_of(1)), std::nullopt);
    // With the same id only the record is replaced. The known ids still fit the account, and
    // deleting the remembered key would delete the one in use.
    ASSERT_EQ(adopt_vault(app(), kA, R"({"new":1})", key_of(1)), std::nullopt);
    State saved = load_sync_state();
    EXPECT_EQ(saved.known, std::set<std::string>{"i1"});
    EXPECT_EQ(saved.record, R"({"new":1})");
    EXPECT_TRUE(saved.old.empty());
    EXPECT_TRUE(remembered(kA));
}

TEST_F(SyncKey, APoisonedKeyLockIsReportedAndNothingIsSaved) {
    // Only the lock of the held key is poisoned; the keyring and sync.json still work, as the
    // steps below show.
    poison(vault().key_mu);
    State s;
    EXPECT_EQ(install_vault_key(app(), kA, key_of(1)), std::string(kPoisonedLock));
    EXPECT_EQ(adopt_vault(app(), kA, "{}", key_of(1)), std::string(kPoisonedLock));
    // The key is installed before the file is written, so a failure there leaves no vault id
    // without its key.
    EXPECT_EQ(load_sync_state(), State{});
    s.vault_id = kA;
    ASSERT_EQ(remember_vault_key(app(), kA, key_of(1)), std::nullopt);
    // The keyring has the key by now, yet none is returned, because the held key cannot be
    // reached.
    EXPECT_EQ(current_vault_key(app(), s), std::nullopt);
    forget_vault_key(app());  // leaves the lock as it is, and does not fail
}

TEST_F(SyncKey, CertificateSyncCanBeTurnedOffAndOn) {
    const std::string cert = "0123456789abcdef01234567";
    stored(cert, "right horse 1", CertMeta{"2025-01-01T00:00:00Z", {false, kLabel, 4, kA}, {}, {}});
    // The argument says whether to sync, while the record stores the opposite: false here sets the
    // first field to true. Item, revision and vault stay, so turning it on again needs no new put.
    ASSERT_EQ(cert_sync_set_body(app(), cert, false), std::nullopt);
    EXPECT_EQ(*read_certificate_sync(*store, cert), (SyncMeta{true, kLabel, 4, kA}));
    ASSERT_EQ(cert_sync_set_body(app(), cert, true), std::nullopt);
    EXPECT_EQ(*read_certificate_sync(*store, cert), (SyncMeta{false, kLabel, 4, kA}));
    EXPECT_EQ(cert_sync_set_body(app(), "ffffffffffffffffffffffff", true), std::string(kNoSuchCertificate));
}

TEST(SyncHelpers, DeviceNameAndVaultErrors) {
    EnvSaved saved("COMPUTERNAME");
    // The name is trimmed first, so one made of blanks counts as missing and the general name is
    // used.
    setenv("COMPUTERNAME", "   ", 1);
    EXPECT_EQ(device_name(), "this device");
    setenv("COMPUTERNAME", " desk\t", 1);
    EXPECT_EQ(device_name(), "desk");
    using zirn::vault::VaultError;
    EXPECT_EQ(vault_error_text(VaultError::TooShort), "short:The sync passphrase needs at least 8 characters.");
    EXPECT_EQ(vault_error_text(VaultError::NotAVault), "The sync vault could not be used (not a vault this app can read).");
}

TEST_F(SyncKey, TheStoreFollowsTheVaultOfSyncJsonFromItsSetUp) {
    const std::string cert = "0123456789abcdef01234567";
    from_vault(cert, kA, key_of(1));
    State s;
    s.vault_id = kB;
    ASSERT_EQ(seed_sync_state(s), std::nullopt);
    restart();
    EXPECT_EQ(store_vault(), kB);
    // No key is held or remembered in this test, so the answer rests on the ids alone: a
    // certificate is stranded when it names another vault than sync.json does, and not merely
    // because the key is missing.
    EXPECT_TRUE(stranded(cert));
    s.vault_id = kA;
    ASSERT_EQ(seed_sync_state(s), std::nullopt);
    restart();
    EXPECT_FALSE(stranded(cert));
    EXPECT_TRUE(stranded_certificates(*store, list_certificates(*store)).empty());
}

TEST_F(SyncKey, AfterARestartTheEarlierKeyComesFromTheKeyring) {
    const std::string cert = "0123456789abcdef01234567";
    ASSERT_EQ(adopt_vault(app(), kA, R"({"a":1})", key_of(1)), std::nullopt);
    ASSERT_EQ(remember_vault_key(app(), kA, key_of(1)), std::nullopt);
    from_vault(cert, kA, key_of(1));
    // Clears the key held in memory, so the one needed to move the certificate can only come from
    // the keyring.
    restart();  // nothing held now
    ASSERT_EQ(adopt_vault(app(), kB, R"({"b":1})", key_of(2)), std::nullopt);
    EXPECT_FALSE(stranded(cert));
    EXPECT_TRUE(open_certificate(*store, cert, std::nullopt));
    // The remembered key has to be read before it is deleted; the other way round, the certificate
    // would have stayed stranded.
    EXPECT_EQ(remembered(kA), std::nullopt);
}
