/*
 * Checks how settings go to and from a JSON file while the account token is kept apart in a
 * TokenStore. The file tests share a fixture with a fresh directory and a fake token store, so
 * both halves of a write can be examined: the bytes on disk and the token held in memory. The
 * fixture's put plants raw bytes behind the writer's back, while its set goes through
 * write_setting and expects success. Its leftovers lists what lies beside the settings file, which
 * is how temporary files and kept damaged copies are noticed. The remaining tests cover the key
 * allow list, the display name and the memory-only token store without a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "zirn/settings.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Stands in for the Secret Service so the file's side can be read back.
struct FakeTokens : zirn::TokenStore {
    std::optional<std::string> token;
    int puts = 0, erases = 0;
    std::optional<std::string> get() override { return token; }
    void put(const std::string& t) override { token = t, ++puts; }
    void erase() override { token.reset(), ++erases; }
};

// A new instance is made for each test, so neither the token nor the files carry over from one to
// the next.
struct SettingsFile : ::testing::Test {
    fs::path dir;
    std::string path;
    FakeTokens tokens;
    void SetUp() override {
        // The process id and the test name together keep tests that run in parallel processes
        // apart.
        dir = fs::temp_directory_path() /
              ("settings-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed never reached TearDown, and process ids are reused, so an old
        // directory of this name may still be there.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "settings.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string text() const { return file(path); }
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next line reads them. Earlier content is truncated.
    void put(const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }
    // A nullptr argument becomes JSON null, which removes the key.
    void set(const std::string& key, const json& value) {
        auto failed = zirn::write_setting(path, key, value, tokens);
        ASSERT_EQ(failed, std::nullopt) << key;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "settings.json") names.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before a test compares them with
        // a list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST(SettingsAllowList, SharedKeysAndUiKeysOnly) {
    // The longest name allowed: 64 characters after "ui.". The row with one more "a" must be
    // refused.
    std::string ui64 = "ui." + std::string(64, 'a');
    struct Row {
        std::string key;
        bool read, write;
    } rows[] = {
        {"uiTheme", true, true},      {"titlebar", true, true},      {"viewPrefs", true, true},
        {"accountName", true, true},  {"accountState", true, true},  {"accountCache", true, true},
        {"accountSite", true, false}, {"accountToken", false, false}, {"uitheme", false, false},
        {"ui.tomel.settings", true, true}, {"ui.-._", true, true},   {ui64, true, true},
        {ui64 + "a", false, false},   {"ui.", false, false},         {"ui. x", false, false},
        {"ui.\xC3\xA9t\xC3\xA9", false, false}, {"UI.tomel", false, false}, {"ui/tomel", false, false},
        {"", false, false},
    };
    // These rules bind the window, not the program. accountSite is readable there but not writable
    // and accountToken is neither, yet write_setting and read_setting accept both keys in the
    // tests below. Names after "ui." may hold dots and hyphens, but not a space or an accented
    // letter.
    for (const Row& r : rows) {
        EXPECT_EQ(zirn::window_may_read_setting(r.key), r.read) << r.key;
        EXPECT_EQ(zirn::window_may_write_setting(r.key), r.write) << r.key;
    }
}

TEST_F(SettingsFile, NestedObjectsComeBackSortedAndTheFileIsPrettyAndSorted) {
    EXPECT_EQ(zirn::read_setting(path, "uiTheme", tokens), nullptr);  // no file yet
    set("uiTheme", "dark");
    set("titlebar", "integrated");
    set("accountState", json::parse(R"({"username":"ann@example.org","name":"Ann","at":1})"));
    set("ui.tomel.pins", json::parse(R"(["r2","r1"])"));
    set("ui.tomel.settings", json::parse(R"({"b":1,"a":{"d":[],"c":{}},"n":1.5,"s":"Кн\"\\"})"));
    // Keys are sorted at each level while arrays keep their order. Empty containers stay on one
    // line, non-ASCII text is not escaped, and no newline follows the last brace.
    EXPECT_EQ(text(),
              "{\n"
              "  \"accountState\": {\n"
              "    \"at\": 1,\n"
              "    \"name\": \"Ann\",\n"
              "    \"username\": \"ann@example.org\"\n"
              "  },\n"
              "  \"titlebar\": \"integrated\",\n"
              "  \"ui.tomel.pins\": [\n"
              "    \"r2\",\n"
              "    \"r1\"\n"
              "  ],\n"
              "  \"ui.tomel.settings\": {\n"
              "    \"a\": {\n"
              "      \"c\": {},\n"
              "      \"d\": []\n"
              "    },\n"
              "    \"b\": 1,\n"
              "    \"n\": 1.5,\n"
              "    \"s\": \"Кн\\\"\\\\\"\n"
              "  },\n"
              "  \"uiTheme\": \"dark\"\n"
              "}");
    json back = zirn::read_setting(path, "ui.tomel.settings", tokens);
    EXPECT_EQ(back.dump(), R"({"a":{"c":{},"d":[]},"b":1,"n":1.5,"s":"Кн\"\\"})");
    EXPECT_TRUE(leftovers().empty());  // no temporary file stays behind

    // Null removes; removing an absent key rewrites the same content; the last key gone is "{}".
    std::string before = text();
    set("viewPrefs", nullptr);
    EXPECT_EQ(text(), before);
    // Each pass removes one key, and the file stays as an empty object after the last one instead
    // of being deleted.
    for (const char* k : {"uiTheme", "titlebar", "accountState", "ui.tomel.pins", "ui.tomel.settings"}) set(k, nullptr);
    EXPECT_EQ(text(), "{}");
}

TEST_F(SettingsFile, ADamagedFileIsKeptBesideTheNewOne) {
    // An array, a bare number, an unclosed object, text after the object, and a byte that is not
    // UTF-8. The first two are valid JSON but not an object, which counts as damage too.
    const char* damaged[] = {"[1,2]", "42", "{\"uiTheme\": \"dark\"", "{\"a\":1} x", "{\"name\":\"caf\xE9\"}"};
    int n = 0;
    for (const char* bytes : damaged) {
        put(bytes);
        // A damaged file reads as if nothing were set, even where a "uiTheme" could still be made
        // out in it.
        EXPECT_EQ(zirn::read_setting(path, "uiTheme", tokens), nullptr) << bytes;
        EXPECT_EQ(zirn::read_settings_file(path, tokens), json::object()) << bytes;
        set("uiTheme", "light");
        EXPECT_EQ(text(), "{\n  \"uiTheme\": \"light\"\n}");
        ++n;
        // The first copy has no number and later ones count from 2, so the five rounds give
        // ".damaged" and then "-2" to "-5". An earlier copy is never overwritten here.
        std::string kept = (dir / "settings.json.damaged").string() + (n == 1 ? "" : "-" + std::to_string(n));
        EXPECT_EQ(file(kept), bytes);
    }
    EXPECT_EQ(leftovers().size(), std::size(damaged));
    // A sound file is not copied aside.
    set("titlebar", "system");
    EXPECT_EQ(leftovers().size(), std::size(damaged));
}

// A file nested 100,000 deep is valid JSON that a recursive writer cannot
// hold: the first reader keeps it aside, once, whichever key holds the depth.
TEST_F(SettingsFile, AFileNestedTooDeepIsKeptAsideOnceAndReadsAsDefaults) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    int n = 0;
    // The second round plants another deep file while the first copy is still there, so its copy
    // must take the suffix "-2".
    for (const std::string key : {"ui.tomel.settings", "viewPrefs"}) {
        const std::string bytes = "{\"" + key + "\": " + deep + ", \"uiTheme\": \"dark\"}";
        put(bytes);
        // Reading is enough to move the file aside; the other damaged files are checked after a
        // write.
        EXPECT_EQ(zirn::read_setting(path, key, tokens), nullptr) << key;
        ++n;
        std::string kept = "settings.json.damaged" + (n == 1 ? std::string() : "-" + std::to_string(n));
        EXPECT_EQ(file((dir / kept).string()), bytes) << key;
        // The live file is replaced by an empty object, so "uiTheme" survives in the kept copy
        // alone.
        EXPECT_EQ(text(), "{}") << key;
        // Taking the notice also clears it, which is why the second call below finds nothing.
        EXPECT_EQ(zirn::take_settings_notice(), kept) << key;
        EXPECT_EQ(zirn::read_settings_file(path, tokens), json::object()) << key;
        EXPECT_EQ(zirn::take_settings_notice(), std::nullopt) << "said once";
        set("uiTheme", "light");
        EXPECT_EQ(text(), "{\n  \"uiTheme\": \"light\"\n}");
    }
    // A value that would make the file unreadable is refused, and the file stays.
    auto failed = zirn::write_setting(path, "viewPrefs", json::parse(deep), tokens);
    // The refusal comes before the file is touched: the theme is still there, and the list below
    // shows that no third copy was made.
    EXPECT_EQ(failed, std::optional<std::string>(zirn::kSettingTooDeep));
    EXPECT_EQ(text(), "{\n  \"uiTheme\": \"light\"\n}");
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"settings.json.damaged", "settings.json.damaged-2"}));
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsNotReplaced) {
    // Reading a directory fails with EISDIR. That is an error from the system and not damaged
    // content, so the write must stop without moving or replacing anything.
    fs::create_directory(path);  // present, but no file that can be read
    auto failed = zirn::write_setting(path, "uiTheme", "dark", tokens);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SettingsFile, TheTokenNeverReachesTheFile) {
    set("accountSite", "https://accounts.example");
    set("accountToken", "secret-token-1");
    // The writer sends this key to the store and leaves even its name out of the file. Both
    // readers put it back into what they return.
    EXPECT_EQ(tokens.token, "secret-token-1");
    EXPECT_EQ(text().find("secret-token-1"), std::string::npos);
    EXPECT_EQ(text().find("accountToken"), std::string::npos);
    EXPECT_EQ(zirn::read_settings_file(path, tokens)["accountToken"], "secret-token-1");
    EXPECT_EQ(zirn::read_setting(path, "accountToken", tokens), "secret-token-1");

    // A token an older build left in the file moves out at the next write of anything.
    put(R"({"accountToken":"left-behind","uiTheme":"dark"})");
    // The store still holds "secret-token-1" here, so a token found in the file takes precedence
    // over the stored one.
    EXPECT_EQ(zirn::read_setting(path, "accountToken", tokens), "left-behind");
    set("titlebar", "system");
    // Writing the title bar moved the token: the store now has the file's value, and the file has
    // lost the key.
    EXPECT_EQ(tokens.token, "left-behind");
    EXPECT_EQ(text(), "{\n  \"titlebar\": \"system\",\n  \"uiTheme\": \"dark\"\n}");

    set("accountToken", nullptr);
    EXPECT_EQ(tokens.token, std::nullopt);
    EXPECT_EQ(zirn::read_setting(path, "accountToken", tokens), nullptr);
    // A token must be a string or null; a number is refused with an error text.
    EXPECT_TRUE(zirn::write_setting(path, "accountToken", 5, tokens).has_value());
}

TEST_F(SettingsFile, ClearingTheAccountKeepsTheSiteAndEverythingElse) {
    put(R"({"uiTheme":"dark"})");
    // Clearing when no account was ever set succeeds and leaves the other settings as they were.
    ASSERT_EQ(zirn::clear_account(path, tokens), std::nullopt);
    EXPECT_EQ(text(), "{\n  \"uiTheme\": \"dark\"\n}");

    set("accountToken", "t");
    for (const char* k : {"accountSite", "accountState", "accountCache", "accountName"}) set(k, "x");
    ASSERT_EQ(zirn::clear_account(path, tokens), std::nullopt);
    // The name, state and cache are gone from the file and the token from the store. The site
    // stays, so the next sign-in goes to the same place.
    EXPECT_EQ(text(), "{\n  \"accountSite\": \"x\",\n  \"uiTheme\": \"dark\"\n}");
    EXPECT_EQ(tokens.token, std::nullopt);
    EXPECT_EQ(zirn::read_settings_file(path, tokens).contains("accountToken"), false);
}

TEST_F(SettingsFile, WritersAtTheSameMomentKeepEachOthersKeys) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            // Every write replaces the whole file, so two writers that both started from the same
            // old content would drop each other's key. The keys "ui.w0.0" to "ui.w3.24" are all
            // different, which makes any loss visible.
            for (int i = 0; i < 25; ++i)
                zirn::write_setting(path, "ui.w" + std::to_string(w) + "." + std::to_string(i), i, tokens);
        });
    for (auto& t : writers) t.join();
    json all = zirn::read_settings_file(path, tokens);
    // Four writers with 25 keys each. The threads ignore write_setting's result, so a failed write
    // shows up here as a missing key.
    EXPECT_EQ(all.size(), 100u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsFile, TheFileIsPrivateToTheUser) {
    set("uiTheme", "dark");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits. A plain create under the common umask 022 would give
    // 0644, readable by others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccountDisplayName, FirstUsableNameWins) {
    struct Row {
        const char* settings;
        std::optional<std::string> name;
    } rows[] = {
        {R"({"accountName":"  Ann Lee "})", "Ann Lee"},
        {R"({"accountName":" \u00a0","accountState":{"name":"Bo"}})", "Bo"},
        {R"({"accountState":{"name":"","username":" cy@example.org"}})", "cy"},
        {R"({"accountState":{"name":7,"username":"dee"}})", "dee"},
        {R"({"accountName":"","accountState":{"name":"","username":"@example.org"}})", std::nullopt},
        {R"({"accountName":3,"accountState":"Ann"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::account_display_name(json::parse(r.settings)), r.name) << r.settings;
}

TEST(AccountTokenStore, WithTheKeyringOffTheTokenLivesInMemoryOnly) {
    setenv("ZIRN_TOMEL_KEYRING", "off", 1);
    zirn::AccountTokenStore store("org.example.SettingsTest");
    EXPECT_EQ(store.get(), std::nullopt);
    // Without a token there is nothing that could be lost at closing, so there is no warning. It
    // appears with the put and goes again with the erase.
    EXPECT_EQ(store.until_closed(), std::nullopt);
    store.put("in-memory");
    EXPECT_EQ(store.get(), "in-memory");
    EXPECT_EQ(store.until_closed(), zirn::kNoKeyring);  // the person is told it ends with the run
    // Another run (a new store) has nothing.
    zirn::AccountTokenStore next_run("org.example.SettingsTest");
    EXPECT_EQ(next_run.get(), std::nullopt);
    store.erase();
    EXPECT_EQ(store.get(), std::nullopt);
    EXPECT_EQ(store.until_closed(), std::nullopt);
    // The environment belongs to the whole process, so a leftover "off" would reach the tests that
    // run after this one.
    unsetenv("ZIRN_TOMEL_KEYRING");
}
