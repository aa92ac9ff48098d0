// Against a real Secret Service (gnome-keyring on a private bus, see
// with-keyring.sh): the token survives the run in the keyring, never in the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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
