// Against a real Secret Service (gnome-keyring on a private bus, see
// with-keyring.sh): the token survives the run in the keyring, never in the file.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zirn/keyring.h"
#include "zirn/settings.h"
#include "zirn/token_store.h"

namespace fs = std::filesystem;

namespace {

// An absent file reads as empty text: the stream fails to open and nothing is copied.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The process id in the directory name keeps two runs at the same moment out of each other's
// settings file.
struct Keyring : ::testing::Test {
    fs::path dir;
    std::string path;
    void SetUp() override {
        // A fatal failure in SetUp stops the test body from running, so outside with-keyring.sh no
        // test of this fixture writes to the person's own keyring.
        ASSERT_NE(std::getenv("ZIRN_TEST_SECRET_SERVICE"), nullptr) << "run through with-keyring.sh";
        // A value inherited from the caller's environment could turn the keyring off and leave the
        // token in memory.
        unsetenv("ZIRN_TOMEL_KEYRING");
        dir = fs::temp_directory_path() / ("keyring-" + std::to_string(getpid()));
        fs::create_directories(dir);
        path = (dir / "settings.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

TEST_F(Keyring, TheTokenOutlivesTheRunInTheKeyringAndNeverInTheFile) {
    {
        // The inner block destroys this store before next_run exists, so the token read further
        // down cannot come from this object's memory.
        zirn::AccountTokenStore store("org.example.KeyringTest");
        ASSERT_EQ(zirn::write_setting(path, "accountToken", "bearer-xyz", store), std::nullopt);
        ASSERT_EQ(zirn::write_setting(path, "accountName", "Ann", store), std::nullopt);
    }
    EXPECT_EQ(read_file(path).find("bearer-xyz"), std::string::npos);
    zirn::AccountTokenStore next_run("org.example.KeyringTest");
    // The file has no token, so the value here was merged in from the store, which found it under
    // the same application id.
    EXPECT_EQ(zirn::read_settings_file(path, next_run)["accountToken"], "bearer-xyz");
    // Another application's entry is its own.
    zirn::AccountTokenStore other("org.example.Other");
    EXPECT_EQ(other.get(), std::nullopt);

    // Clearing goes through next_run, but the check uses a third store, so it looks at the keyring
    // and not at what next_run remembers. The name goes too, which leaves "{}".
    ASSERT_EQ(zirn::clear_account(path, next_run), std::nullopt);
    zirn::AccountTokenStore after_clear("org.example.KeyringTest");
    EXPECT_EQ(after_clear.get(), std::nullopt);
    EXPECT_EQ(read_file(path), "{}");
}

TEST_F(Keyring, TurnedOffTheKeyringIsNotTouched) {
    // Set before the store is built. Both stores here use one application id, so anything the
    // first had let through to the keyring would be found by the second.
    setenv("ZIRN_TOMEL_KEYRING", "off", 1);
    zirn::AccountTokenStore off("org.example.KeyringOff");
    ASSERT_EQ(zirn::write_setting(path, "accountToken", "memory-only", off), std::nullopt);
    EXPECT_EQ(zirn::read_setting(path, "accountToken", off), "memory-only");
    unsetenv("ZIRN_TOMEL_KEYRING");
    zirn::AccountTokenStore on("org.example.KeyringOff");
    EXPECT_EQ(on.get(), std::nullopt);
    EXPECT_EQ(read_file(path).find("memory-only"), std::string::npos);
}

// The store's refusal without a session bus, in a child run of this program:
// libsecret keeps its first connection for the whole process.
TEST(KeyringWithoutABus, TheStoreSaysTheKeyringIsUnavailable) {
    // The parent and its child run this same test body, and the variable picks the branch. The
    // child returns before the std::system call, so it starts no further child.
    if (std::getenv("ZIRN_TEST_NO_BUS_CHILD")) {
        zirn::SecretServiceKeyring k("org.example.NoBus");
        std::optional<zirn::KeyringRefusal> r = k.set("org.example.NoBus.certificates", "a", "label", "secret");
        // A refusal is a value and success is nullopt, so the result must be present here. The
        // later get reports no entry instead of failing.
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->unavailable) << r->message;
        EXPECT_EQ(k.get("org.example.NoBus.certificates", "a"), std::nullopt);
        return;
    }
    // On Linux this link names the running program, so the child is the same build.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The bus address points to a socket that does not exist, and the display and runtime
    // directory are taken away so that no other session bus can be found. The quotes keep a path
    // with spaces in one piece.
    std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR=/nonexistent "
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus ZIRN_TEST_NO_BUS_CHILD=1 '" + self +
                      "' --gtest_filter=KeyringWithoutABus.* >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Keyring, CertificateEntriesAreTheirOwnAndClearedOnRequest) {
    // An entry is found by its collection name and its id together: the right id under ".account"
    // or another id under ".certificates" finds nothing.
    zirn::SecretServiceKeyring k("org.example.KeyringTest");
    ASSERT_EQ(k.set("org.example.KeyringTest.certificates", "id-1", "label", "pässword 1"), std::nullopt);
    EXPECT_EQ(k.get("org.example.KeyringTest.certificates", "id-1"), "pässword 1");
    EXPECT_EQ(k.get("org.example.KeyringTest.certificates", "id-2"), std::nullopt);
    EXPECT_EQ(k.get("org.example.KeyringTest.account", "id-1"), std::nullopt);
    k.clear("org.example.KeyringTest.certificates", "id-1");
    EXPECT_EQ(k.get("org.example.KeyringTest.certificates", "id-1"), std::nullopt);
}

// A Secret Service that takes every call and answers none (an unlock prompt
// nobody answers looks the same from here): the store gives up at its bound
// with a sentence, keeps the token for this run, and does not ask again.
// In a child run on a bus of its own, since libsecret keeps its first service.
TEST(KeyringThatNeverAnswers, TheStoreGivesUpAtItsBoundAndSaysSo) {
    if (std::getenv("ZIRN_TEST_SILENT_CHILD")) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_TRUE(address) << (error ? error->message : "");
        // A connection of its own, apart from the shared session connection, plays the service, so
        // its filter does not swallow the client's traffic.
        GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        ASSERT_TRUE(silent) << (error ? error->message : "");
        // Static so that the lambda, which must convert to a plain function pointer, can reach it
        // without a capture. Atomic because GDBus runs filters on its worker thread.
        static std::atomic<int> calls{0};
        g_dbus_connection_add_filter(
            silent,
            +[](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
                // The filter sees both directions. Replies must pass, or the RequestName call
                // below would never get its answer.
                if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
                ++calls;
                // A filter owns the message it is given, so one it drops has to be released here.
                g_object_unref(m);
                return nullptr;  // taken, never answered
            },
            nullptr, nullptr);
        // The name is requested after the filter is in place, so no call to the service can arrive
        // before there is something to swallow it.
        GVariant* owned = g_dbus_connection_call_sync(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_TRUE(owned) << (error ? error->message : "");
        g_variant_unref(owned);

        zirn::AccountTokenStore store("org.example.Silent", std::chrono::milliseconds(300));
        store.put("run-only-token");
        // Shows that the store really reached the silent service, so the sentence below comes from
        // the timeout. The bound of 300 ms is reported as 1 second.
        EXPECT_GT(calls.load(), 0);
        EXPECT_EQ(store.get(), "run-only-token");
        EXPECT_EQ(store.until_closed(),
                  "The keyring did not answer in time (the keyring did not answer within 1 second), so this "
                  "sign-in lasts until Tomel closes.");
        store.erase();
        // Counted after the erase, so the comparison covers just the get that follows.
        int asked = calls.load();
        EXPECT_EQ(store.get(), std::nullopt);
        EXPECT_EQ(calls.load(), asked) << "a keyring that ran out of time is not asked again in this run";
        return;
    }
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The private bus has no other owner of the secrets name, and the keyring switch is removed so
    // that the store does ask.
    std::string cmd = "env -u ZIRN_TOMEL_KEYRING ZIRN_TEST_SILENT_CHILD=1 dbus-run-session -- '" + self +
                      "' --gtest_filter=KeyringThatNeverAnswers.* >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
