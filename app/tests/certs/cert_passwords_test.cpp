// Unlocking and locking stored certificates: the password's sources in their
// order, the keyring's entries and refusals, the derived account password.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "certs/cert_store_fixture.h"
#include "certs/p12_maker.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;

namespace {

// Opens and locks a stored certificate and follows where its password comes from: the one given,
// the one cached in this run, the one remembered in the keyring, or one derived from the vault key
// for an account certificate. Most tests use the fixture's keyring, which can be told to refuse;
// restart() drops the run's cache but leaves that keyring's entries, so a test can tell the two
// sources apart. The last two tests talk to a real Secret Service instead, and the final one runs
// itself again in a child process. Errors are compared as whole texts, since the caller acts on
// the difference between a wrong password, a locked certificate and a damaged file.
const std::string kId = "0123456789abcdef01234567";
const std::string kService = "org.example.Tomel.certificates";

json unlock(CertStore& t, const std::string& password, bool remember) {
    return {{"id", kId}, {"password", password}, {"remember", remember}};
}

}  // namespace

using CertUnlock = CertStore;

TEST_F(CertUnlock, RememberedPasswordOutlivesTheRunAndLockingForgetsIt) {
    stored(kId, "right horse 1");
    // Remembering is asked for, but a password that opened nothing must not reach the keyring.
    EXPECT_EQ(call_error("cert_unlock", unlock(*this, "wrong horse", true)), err(kWrongPassword));
    EXPECT_EQ(keyring->size(), 0u);

    json info = call_json("cert_unlock", unlock(*this, "right horse 1", true));
    EXPECT_TRUE(info["unlocked"]);
    EXPECT_TRUE(info["remembered"]);
    EXPECT_FALSE(info.contains("note"));
    EXPECT_EQ(keyring->get(kService, kId), "right horse 1");

    // From here on the keyring is the only place that still holds the password.
    restart();
    // A wrong given password fails and forgets nothing; an empty one falls
    // through to the keyring.
    EXPECT_EQ(call_error("cert_unlock", unlock(*this, "wrong horse", false)), err(kWrongPassword));
    EXPECT_EQ(keyring->get(kService, kId), "right horse 1");
    EXPECT_TRUE(call_json("cert_unlock", unlock(*this, "", false))["unlocked"]);

    // Locking clears the cache and the keyring entry together. The empty password afterwards finds
    // no source at all, so the answer is "locked" and not "wrong password".
    json locked = call_json("cert_lock", {{"id", kId}});
    EXPECT_FALSE(locked["unlocked"]);
    EXPECT_FALSE(locked["remembered"]);
    EXPECT_EQ(keyring->size(), 0u);
    EXPECT_EQ(call_error("cert_unlock", unlock(*this, "", false)), err(kLocked));
}

TEST_F(CertUnlock, AStaleRememberedPasswordIsForgottenWhenItFails) {
    stored(kId, "right horse 1");
    keyring->set(kService, kId, "", "an old password");
    // nullopt means that no password was given, so the stale entry is the one tried. It fails as a
    // wrong password once and is removed; the second call then has nothing left to try and says
    // locked.
    Result<OpenedCertificate> first = open_certificate(*store, kId, std::nullopt);
    EXPECT_EQ(first.error(), kWrongPassword);
    EXPECT_EQ(keyring->get(kService, kId), std::nullopt);
    EXPECT_EQ(open_certificate(*store, kId, std::nullopt).error(), kLocked);
    Result<OpenedCertificate> right = open_certificate(*store, kId, "right horse 1");
    ASSERT_TRUE(right) << right.error();
    EXPECT_EQ(right->chain.size(), 1u);
    EXPECT_FALSE(right->key.empty());
}

// A key file that is damaged, or that the reader refuses, would fail under
// any password: the remembered and the cached password stay, and the answer
// says what is wrong with the file rather than asking for another password.
TEST_F(CertUnlock, ADamagedKeyFileKeepsTheRememberedPassword) {
    // Stored under the password that generated() uses for its files, so the remembered password is
    // right for every generated row and none can fail for that reason.
    stored(kId, kMadePassword);
    const std::string good = read_file(path(kId, "p12"));
    std::string key = ossl.key("k" + kId, kEcP256), cert = ossl.self_signed("k" + kId, "/CN=Stored");
    // The last two rows are sound in form but cost too much to open. 2,000,000 iterations exceed
    // the limit of 1,000,000 in one step; the last row stays at 1,000,000 and is refused for the
    // sum of its work.
    struct Row {
        const char* what;
        std::string file, reason;
    } rows[] = {
        {"not a key file", "not pkcs12", "the file is not PKCS#12"},
        {"cut short", good.substr(0, good.size() / 2), "the file is not PKCS#12"},
        {"no key in its bag", generated(key, cert, NID_hmacWithSHA256, 2048, 2048, 1, "no key at all"), kKeyNotAKey},
        {"a MAC of too many iterations", generated(key, cert, NID_hmacWithSHA256, 2000000),
         "the file asks for more than 1,000,000 iterations"},
        {"too much work in all", generated(key, cert, NID_hmacWithSHA256, 2048, 1000000, 5),
         "the file asks for more key derivation work"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set again for each row, because the second half of the loop clears it.
        keyring->set(kService, kId, "", kMadePassword);
        write_file(path(kId, "p12"), r.file);
        const std::string prefix = "The stored certificate's key file cannot be read (";
        Result<OpenedCertificate> opened = open_certificate(*store, kId, std::nullopt);
        ASSERT_FALSE(opened);
        // Only the start is compared, as the reason may be followed by more detail before the
        // closing bracket.
        EXPECT_EQ(opened.error().rfind(prefix + r.reason, 0), 0u) << opened.error();
        EXPECT_EQ(keyring->get(kService, kId), kMadePassword);

        // Unlocked in this run (the cache holds it): a damaged file keeps that too.
        restart();
        write_file(path(kId, "p12"), good);
        // The empty password is filled from the keyring, and success puts it in the cache.
        // Clearing the keyring next leaves the cache as the only source, so the damaged file is
        // tried with the cached password.
        ASSERT_TRUE(call_json("cert_unlock", unlock(*this, "", false))["unlocked"]);
        keyring->clear(kService, kId);
        write_file(path(kId, "p12"), r.file);
        EXPECT_EQ(call_error("cert_unlock", unlock(*this, "", false)).rfind("\"" + prefix, 0), 0u);
        write_file(path(kId, "p12"), good);
        // With the good file back and the keyring empty, this opens only if the cache outlived the
        // failure.
        EXPECT_TRUE(open_certificate(*store, kId, std::nullopt)) << "the cached password was forgotten";
        // Drops the cache, so the next row starts with the keyring as its only source.
        restart();
    }
}

TEST_F(CertUnlock, TheKeyringsRefusalsBecomeTheNoteAndUnlockingStillSucceeds) {
    // The second and third rows both report a refusal by a keyring that can't be used; the extra
    // flag in the third turns "no keyring" into "locked". The last row is a refusal of another
    // kind, and its message is quoted inside the note.
    stored(kId, "right horse 1");
    struct Row {
        const char* env;  // ZIRN_TOMEL_KEYRING, nullptr for unset
        std::optional<zirn::KeyringRefusal> refuse;
        std::string note;
    } rows[] = {
        {"off", std::nullopt, kKeyringOff},
        {nullptr, zirn::KeyringRefusal{true, "Cannot autolaunch D-Bus"}, kNoKeyring},
        {nullptr, zirn::KeyringRefusal{true, "Cannot create an item in a locked collection", true}, kKeyringLocked},
        {nullptr, zirn::KeyringRefusal{false, "Prompt dismissed"},
         "The system keyring did not take the password (Prompt dismissed)."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.note);
        // A new run for each row, so neither the cache nor an earlier refusal carries over. The
        // variable is set after it, so the value in force when the command runs is the one that
        // counts.
        restart();
        if (r.env) setenv("ZIRN_TOMEL_KEYRING", r.env, 1); else unsetenv("ZIRN_TOMEL_KEYRING");
        keyring->refuse = r.refuse;
        // Unlocking must succeed in every row, because the given password is right; the keyring's
        // refusal costs only the remembering.
        json info = call_json("cert_unlock", unlock(*this, "right horse 1", true));
        EXPECT_EQ(info["note"], r.note);
        EXPECT_TRUE(info["unlocked"]);
        EXPECT_FALSE(info["remembered"]);
        EXPECT_EQ(keyring->size(), 0u);
    }
    // Only the exact lower-case word turns remembering off.
    restart();
    setenv("ZIRN_TOMEL_KEYRING", "OFF", 1);
    keyring->refuse.reset();
    EXPECT_TRUE(call_json("cert_unlock", unlock(*this, "right horse 1", true))["remembered"]);
}

TEST_F(CertUnlock, TurnedOffTheKeyringIsNeitherReadNorCleared) {
    stored(kId, "right horse 1");
    // The entry holds the right password, so the unlock below would succeed if the keyring were
    // read. The size after locking shows that the entry wasn't removed either.
    keyring->set(kService, kId, "", "right horse 1");
    setenv("ZIRN_TOMEL_KEYRING", "off", 1);
    EXPECT_FALSE(call_json("cert_list", json::object())[0]["unlocked"]);
    EXPECT_EQ(call_error("cert_unlock", unlock(*this, "", false)), err(kLocked));
    call_json("cert_lock", {{"id", kId}});
    EXPECT_EQ(keyring->size(), 1u);
}

TEST_F(CertUnlock, AnAccountCertificateOpensWithThePasswordDerivedFromTheHeldVaultKey) {
    std::array<unsigned char, 32> vault{};
    vault.fill(7);
    std::string derived = derived_password(vault, "cert-label-1");
    // 32 bytes make 256 bits; at six bits a character that takes 43 characters without padding.
    // The alphabet checked below is the URL-safe one.
    EXPECT_EQ(derived.size(), 43u);
    EXPECT_EQ(derived, derived_password(vault, "cert-label-1"));
    EXPECT_EQ(derived.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    std::array<unsigned char, 32> other = vault;
    // One byte of the key changes from 7 to 8, which must be enough to give another password.
    other[31] = 8;
    EXPECT_NE(derived, derived_password(other, "cert-label-1"));

    // The label goes into the derivation, and the vault id says which vault's key is needed. With
    // no vault held yet, the first attempt asks for the vault to be unlocked.
    stored(kId, derived, CertMeta{"2025-01-01T00:00:00Z", {}, std::string("cert-label-1"), std::string("vault-a")});
    EXPECT_EQ(open_certificate(*store, kId, std::nullopt).error(),
              "vault-locked:This certificate came from your Kestrune account. Unlock signature sync with your sync "
              "passphrase to use it.");
    {
        // The id and the key change under one lock, so a reader never sees one without the other.
        // The block ends the lock before the store is used again.
        auto g = store->vault_mu.lock();
        store->vault_id = "vault-a";
        store->vault_key = vault;
    }
    EXPECT_TRUE(open_certificate(*store, kId, std::nullopt));
    json info = call_json("cert_lock", {{"id", kId}});
    // Locking doesn't lock this one: its password can be derived again as long as the vault key is
    // held.
    EXPECT_TRUE(info["unlocked"]);
    EXPECT_FALSE(info["remembered"]);
    {
        auto g = store->vault_mu.lock();
        store->vault_id = "vault-b";
    }
    // The key bytes are the same, but the held vault is not the one the certificate names, so the
    // id decides and the derivation is not offered.
    EXPECT_EQ(open_certificate(*store, kId, std::nullopt).error(),
              "old-vault:This certificate came from your earlier sync setup. Enter the old sync passphrase to keep "
              "using it.");
}

TEST_F(CertUnlock, IdsOfTheWrongFormAreNoCertificate) {
    // One id is too short; the other two have the full 24 characters, one with a "g" that is no
    // hex digit and one shaped like a path. A check of the length alone would let both through,
    // and the id becomes part of a file name.
    for (const char* id : {"0123", "0123456789abcdef0123456g", "../../../etc/passwd00000"}) {
        EXPECT_EQ(call_error("cert_unlock", {{"id", id}, {"password", "x"}, {"remember", false}}), err(kNoSuchCertificate));
        EXPECT_EQ(call_error("cert_lock", {{"id", id}}), err(kNoSuchCertificate));
    }
}

// The real Secret Service on the private bus of with-keyring.sh.
TEST_F(CertUnlock, InTheSystemKeyringTheRememberedPasswordOutlivesTheRun) {
    ASSERT_NE(std::getenv("TOMEL_KEYRING_INNER"), nullptr) << "run through tools/with-keyring.sh";
    auto real = std::make_shared<zirn::SecretServiceKeyring>("org.example.TomelCertTest");
    // A new harness stands for a new run of the program, while the real keyring object is shared.
    // store must be fetched again, since it belongs to the harness just replaced.
    auto use_real = [&] {
        h = std::make_unique<Harness>();
        Certs& certs = *h->app.state.find<Certs>();
        use_keyring(certs, real, "org.example.TomelCertTest");
        store = *certs_folder(certs);
    };
    use_real();
    stored(kId, "right horse 1");
    json info = call_json("cert_unlock", unlock(*this, "right horse 1", true));
    EXPECT_TRUE(info["remembered"]);
    EXPECT_FALSE(info.contains("note")) << info.dump();
    use_real();
    // The list already knows that a password is remembered, before anything is unlocked in this
    // run.
    EXPECT_TRUE(call_json("cert_list", json::object())[0]["remembered"]);
    EXPECT_TRUE(call_json("cert_unlock", unlock(*this, "", false))["unlocked"]);
    EXPECT_FALSE(call_json("cert_lock", {{"id", kId}})["remembered"]);
    use_real();
    EXPECT_EQ(call_error("cert_unlock", unlock(*this, "", false)), err(kLocked));
    // Entries are kept under the given name with ".certificates" added, and locking must have
    // removed this one from the service itself.
    EXPECT_EQ(real->get("org.example.TomelCertTest.certificates", kId), std::nullopt);
}

// The default collection locked and its unlock prompt unable to show (no
// display here, as when the person dismisses it): the note says the keyring
// is locked, not that there is none. In a child run with a keyring of its
// own, since a locked collection cannot be unlocked again without a prompt.
TEST_F(CertUnlock, InALockedSystemKeyringTheNoteSaysItIsLocked) {
    // The parent only starts this same program again under with-keyring.sh and passes if the child
    // exits with 0; the variable tells the child to go on with the real test below. The filter
    // must match this test's name exactly, including the suite alias: gtest exits with 0 when a
    // filter selects nothing, and the parent would then pass without testing anything.
    if (!std::getenv("TOMEL_TEST_LOCKED_KEYRING_CHILD")) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string cmd = "TOMEL_KEYRING_INNER= TOMEL_TEST_LOCKED_KEYRING_CHILD=1 DISPLAY= WAYLAND_DISPLAY= '" +
                                std::string(TOMEL_SOURCE_DIR) + "/tools/with-keyring.sh' '" + self +
                                "' --gtest_filter=CertUnlock.InALockedSystemKeyringTheNoteSaysItIsLocked >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(bus) << error->message;
    auto call = [&](const char* method, GVariant* args) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // The lambda returns a value, so ASSERT can't be used in it. It reports the failure and
        // returns null, and the callers assert on that.
        EXPECT_TRUE(r) << method << ": " << (error ? error->message : "");
        return r;
    };
    GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"));
    ASSERT_TRUE(alias);
    const gchar* path = nullptr;
    // "&o" lends the string instead of copying it, so path points into alias, which must stay
    // alive until the Lock call has been made. The array ends in a null pointer because "^ao"
    // reads up to it.
    g_variant_get(alias, "(&o)", &path);
    const gchar* paths[] = {path, nullptr};
    GVariant* locked = call("Lock", g_variant_new("(^ao)", paths));
    ASSERT_TRUE(locked);
    g_variant_unref(locked);
    g_variant_unref(alias);
    g_object_unref(bus);

    // Connected only after the collection is locked, so the attempt to remember meets a service
    // that is running but can't store.
    auto real = std::make_shared<zirn::SecretServiceKeyring>("org.example.TomelCertTest");
    Certs& certs = *h->app.state.find<Certs>();
    use_keyring(certs, real, "org.example.TomelCertTest");
    store = *certs_folder(certs);
    stored(kId, "right horse 1");
    json info = call_json("cert_unlock", unlock(*this, "right horse 1", true));
    EXPECT_EQ(info["note"], kKeyringLocked);
    // The right password was given, so the certificate opens even though the keyring couldn't keep
    // it.
    EXPECT_TRUE(info["unlocked"]);
}
