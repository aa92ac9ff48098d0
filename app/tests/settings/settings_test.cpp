// get_setting and set_setting through the dispatcher, with the file read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "command_harness.h"
#include "base/config.h"
#include "settings/settings_cmds.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
namespace fs = std::filesystem;

namespace {

// These tests send get_setting and set_setting through a command harness and compare the answers
// with a real settings.json under a temporary XDG_CONFIG_HOME. Page access goes through get() and
// set(), while the native functions act on the same app directly, so one test can see what each
// side is shown. The environment is set in SetUp, after the harness exists, and the configuration
// folder is left for the code under test to create. The token is kept apart from the file, so
// TearDown clears it explicitly. Members are destroyed in reverse order: the harness goes before
// the saved environment comes back, and the folder goes last.
struct Settings : ::testing::Test {
    TempDir dir{"tomel-settings"};
    EnvSaved saved[2] = {EnvSaved("XDG_CONFIG_HOME"), EnvSaved("ZIRN_TOMEL_KEYRING")};
    Harness h;
    fs::path config = dir / "config";  // made by the code under test
    fs::path file = config / build_app_id() / "settings.json";
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("ZIRN_TOMEL_KEYRING", "off", 1);
    }
    void TearDown() override { set_setting_value(h.app, "accountToken", nullptr); }
    std::string text() const { return read_file(file); }
    std::string get(const std::string& key) { return h.call("get_setting", nlohmann::json{{"key", key}}.dump()).body; }
    // value_json is spliced in as raw JSON, so a string value must bring its own quotes, as in
    // R"("dark")"; the key is escaped here.
    std::string set(const std::string& key, const std::string& value_json) {
        return h.call("set_setting", R"({"key":)" + nlohmann::json(key).dump() + R"(,"value":)" + value_json + "}").body;
    }
};

// An answer body is JSON text, so the quotes belong to the expected value.
const std::string kRefused = "\"That setting is not available to the window.\"";

}  // namespace

TEST_F(Settings, ARoundTripSortsObjectsAtEveryDepth) {
    EXPECT_EQ(get("uiTheme"), "null");  // no folder, no file
    // Object members come back sorted at both levels, but the array stays [3,1], since its order
    // is data.
    EXPECT_EQ(set("ui.tomel.settings", R"({"b":1,"a":{"d":true,"c":[3,1]}})"), "null");
    EXPECT_EQ(get("ui.tomel.settings"), R"({"a":{"c":[3,1],"d":true},"b":1})");
    // The mask keeps the nine permission bits, so the folder must be exactly 0700.
    EXPECT_EQ((fs::status(config / build_app_id()).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(set("uiTheme", R"("dark")"), "null");
    // The file uses two-space indents and has no final newline. "ui.tomel.settings" precedes
    // "uiTheme" because '.' sorts before 'T' in byte order.
    EXPECT_EQ(text(),
              "{\n  \"ui.tomel.settings\": {\n    \"a\": {\n      \"c\": [\n        3,\n        1\n      ],\n"
              "      \"d\": true\n    },\n    \"b\": 1\n  },\n  \"uiTheme\": \"dark\"\n}");
    EXPECT_EQ(set("uiTheme", "null"), "null");
    EXPECT_EQ(get("uiTheme"), "null");
    // Native readers see the page's object.
    EXPECT_EQ(window_get_setting(h.app, "ui.tomel.settings")->dump(), R"({"a":{"c":[3,1],"d":true},"b":1})");
}

TEST_F(Settings, TheAllowListGuardsBothCommands) {
    // The native setter is not held to the page's list. That makes accountSite a key the page may
    // read but not write.
    set_setting_value(h.app, "accountSite", "https://accounts.example");
    EXPECT_EQ(get("accountSite"), R"("https://accounts.example")");
    EXPECT_EQ(set("accountSite", R"("https://elsewhere.example")"), kRefused);
    EXPECT_EQ(get("accountSite"), R"("https://accounts.example")");
    // These probe the edges of the list: a native key, the "ui." prefix with nothing after it, the
    // wrong case, a non-ASCII letter and an unlisted name.
    for (const char* key : {"accountToken", "ui.", "UI.tomel", "ui.caf\xC3\xA9", "secret"}) {
        EXPECT_EQ(get(key), kRefused) << key;
        EXPECT_EQ(set(key, R"("x")"), kRefused) << key;
    }
    EXPECT_EQ(text().find("secret"), std::string::npos);
}

TEST_F(Settings, TheTokenIsNeverInTheFileAndNeverGivenToThePage) {
    ASSERT_EQ(set_setting_value(h.app, "accountToken", "bearer-secret-123"), std::nullopt);
    // Saving another setting while the token is held rewrites the file, which is when the token
    // could leak into it.
    EXPECT_EQ(set("uiTheme", R"("light")"), "null");
    EXPECT_EQ(text().find("bearer-secret-123"), std::string::npos);
    EXPECT_EQ(text().find("accountToken"), std::string::npos);
    EXPECT_EQ(read_setting(h.app, "accountToken"), "bearer-secret-123");
    // load_settings gives native callers the token beside the file's own values, though the file
    // lacks it.
    EXPECT_EQ(load_settings(h.app)["accountToken"], "bearer-secret-123");
    EXPECT_EQ(get("accountToken"), kRefused);
    ASSERT_EQ(clear_account(h.app), std::nullopt);
    EXPECT_EQ(read_setting(h.app, "accountToken"), nullptr);
    EXPECT_EQ(text(), "{\n  \"uiTheme\": \"light\"\n}");
}

// Signed in means a token is held: a remembered account without one (its
// token kept for an earlier run only) reads as nobody, as sync_status has it.
TEST_F(Settings, TheRememberedAccountIsShownOnlyWhileATokenIsHeld) {
    // The members are already in byte order, so the same string serves as input and as expected
    // output.
    const std::string ada = R"({"at":1,"name":"Ada","username":"ada"})";
    EXPECT_EQ(set("accountState", ada), "null");
    EXPECT_EQ(set("accountCache", ada), "null");
    EXPECT_EQ(get("accountState"), "null");
    EXPECT_EQ(get("accountCache"), "null");
    EXPECT_FALSE(load_settings(h.app).contains("accountState"));
    ASSERT_EQ(set_setting_value(h.app, "accountToken", "this-run-only"), std::nullopt);
    EXPECT_EQ(get("accountState"), ada);
    EXPECT_EQ(load_settings(h.app)["accountState"].dump(), ada);
    // With the keyring switched off in SetUp, the token lasts for this run, and the store gives
    // the reason.
    EXPECT_EQ(account_tokens().until_closed(), zirn::kNoKeyring);
    // The file keeps what the page wrote; only the reading follows the token.
    EXPECT_NE(text().find("\"Ada\""), std::string::npos);
}

TEST_F(Settings, ADamagedFileIsKeptAndReadsAsEmpty) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk
    // before the read.
    std::ofstream(file) << "{\"uiTheme\": \"dark\",";
    EXPECT_EQ(get("uiTheme"), "null");
    // The save starts from an empty object: "dark" is not salvaged from the damaged text, which
    // survives in the .damaged copy.
    EXPECT_EQ(set("titlebar", R"("system")"), "null");
    EXPECT_EQ(text(), "{\n  \"titlebar\": \"system\"\n}");
    EXPECT_EQ(read_file(file.string() + ".damaged"), "{\"uiTheme\": \"dark\",");
}

TEST_F(Settings, AFileNestedTooDeepIsKeptAsideAndThePageIsToldOnce) {
    std::vector<std::string> told;
    h.app.emit = [&](std::string name, std::string payload) { told.push_back(name + " " + payload); };
    fs::create_directories(file.parent_path());
    // The brackets balance, so this is well-formed JSON that fails by depth alone.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string bytes = "{\"ui.tomel.settings\": " + deep + "}";
    std::ofstream(file) << bytes;
    EXPECT_EQ(get("ui.tomel.settings"), "null");
    // The first read moved the file aside, so the second finds none and has nothing more to
    // announce.
    EXPECT_EQ(get("ui.tomel.settings"), "null");
    EXPECT_EQ(told, std::vector<std::string>{R"(settings-kept-aside {"kept":"settings.json.damaged"})"});
    EXPECT_EQ(read_file(file.string() + ".damaged"), bytes);
    EXPECT_EQ(set("uiTheme", R"("dark")"), "null");
    // Nothing can write what the file could not be read back with.
    const std::string too_deep = std::string(64, '[') + std::string(64, ']');
    EXPECT_EQ(set("viewPrefs", too_deep), err(zirn::kSettingTooDeep));
    // Dropping the first and last characters removes one pair: 64 levels are refused and 63
    // accepted. The file's own outer object makes the accepted value 64 deep on disk.
    EXPECT_EQ(set("viewPrefs", too_deep.substr(1, 126)), "null");
    EXPECT_EQ(get("viewPrefs"), too_deep.substr(1, 126));
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(Settings, AConfigurationFolderThatCannotBeMade) {
    fs::create_directories(config);
    // A regular file takes the folder's name, so creating the folder fails with ENOTDIR whatever
    // rights the test runs with.
    std::ofstream(config / build_app_id()) << "a file where the folder belongs";
    EXPECT_EQ(set("uiTheme", R"("dark")"), err("Failed to create app config dir: " + std::string(std::strerror(ENOTDIR))));
    // Reading treats the unusable folder as having no settings, while writing reports it.
    EXPECT_EQ(get("uiTheme"), "null");
    {
    EnvSaved config_home("XDG_CONFIG_HOME"), home("HOME");  // back before TearDown writes
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    Expected<std::string> path = settings_path(h.app);
    // Without HOME the account database still names a home folder.
    EXPECT_TRUE(path || path.error().rfind("Failed to resolve app config dir: ", 0) == 0);
    }
}
