// Against a real Secret Service (gnome-keyring on a private bus, see
// with-keyring.sh): the token survives the run in the keyring, never in the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zirn/keyring.h"
#include "zirn/settings.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Keyring : ::testing::Test {
    fs::path dir;
    std::string path;
    void SetUp() override {
        ASSERT_NE(std::getenv("ZIRN_TEST_SECRET_SERVICE"), nullptr) << "run through with-keyring.sh";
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
        zirn::AccountTokenStore store("org.example.KeyringTest");
        ASSERT_EQ(zirn::write_setting(path, "accountToken", "bearer-xyz", store), std::nullopt);
        ASSERT_EQ(zirn::write_setting(path, "accountName", "Ann", store), std::nullopt);
    }
    EXPECT_EQ(read_file(path).find("bearer-xyz"), std::string::npos);
    zirn::AccountTokenStore next_run("org.example.KeyringTest");
    EXPECT_EQ(zirn::read_settings_file(path, next_run)["accountToken"], "bearer-xyz");
    // Another application's entry is its own.
    zirn::AccountTokenStore other("org.example.Other");
    EXPECT_EQ(other.get(), std::nullopt);

    ASSERT_EQ(zirn::clear_account(path, next_run), std::nullopt);
    zirn::AccountTokenStore after_clear("org.example.KeyringTest");
    EXPECT_EQ(after_clear.get(), std::nullopt);
    EXPECT_EQ(read_file(path), "{}");
}

TEST_F(Keyring, TurnedOffTheKeyringIsNotTouched) {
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
    if (std::getenv("ZIRN_TEST_NO_BUS_CHILD")) {
        zirn::SecretServiceKeyring k("org.example.NoBus");
        std::optional<zirn::KeyringRefusal> r = k.set("org.example.NoBus.certificates", "a", "label", "secret");
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->unavailable) << r->message;
        EXPECT_EQ(k.get("org.example.NoBus.certificates", "a"), std::nullopt);
        return;
    }
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR=/nonexistent "
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus ZIRN_TEST_NO_BUS_CHILD=1 '" + self +
                      "' --gtest_filter=KeyringWithoutABus.* >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Keyring, CertificateEntriesAreTheirOwnAndClearedOnRequest) {
    zirn::SecretServiceKeyring k("org.example.KeyringTest");
    ASSERT_EQ(k.set("org.example.KeyringTest.certificates", "id-1", "label", "pässword 1"), std::nullopt);
    EXPECT_EQ(k.get("org.example.KeyringTest.certificates", "id-1"), "pässword 1");
    EXPECT_EQ(k.get("org.example.KeyringTest.certificates", "id-2"), std::nullopt);
    EXPECT_EQ(k.get("org.example.KeyringTest.account", "id-1"), std::nullopt);
    k.clear("org.example.KeyringTest.certificates", "id-1");
    EXPECT_EQ(k.get("org.example.KeyringTest.certificates", "id-1"), std::nullopt);
}
