// Who a save names: the agent, the cleaned author name, the shared switch in
// prefs.json, and what a saved PDF carries as pdfinfo reads it.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "settings/settings_cmds.h"
#include "save/identity.h"
#include "save/saving_fixture.h"

using namespace saving_test;
using tomel::testing::EnvSaved;
using tomel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(AuthorName, CleaningGivesSingleSpacesAndAtMost255Characters) {
    // 254 letters and the space make up the 255 characters that are kept. The space is then
    // trimmed, so 254 come out.
    const std::string long_name = std::string(254, 'x') + " tail";  // the cut leaves a space at the end
    // Control characters vanish and runs of white space become one space, with none left at either
    // end; nothing left means no name. The limit counts characters, not bytes: an accented letter
    // and 254 more are 255 characters in 256 bytes. The literal before "Byron" is split because B
    // would be read as another digit of the hex escape.
    struct Row {
        std::string in;
        std::optional<std::string> out;
    } rows[] = {
        {"Ada\tLovelace\r\n", "Ada Lovelace"},
        {"  Ada \x01\x7f Lovelace ", "Ada Lovelace"},
        {"Ada\xc2\x85\xe2\x80\x83" "Byron", "Ada Byron"},  // NEL and an em space
        {" \t\n", std::nullopt},
        {"", std::nullopt},
        {std::string(300, 'x'), std::string(255, 'x')},
        {long_name, std::string(254, 'x')},
        {"\xc3\xa9" + std::string(300, 'e'), "\xc3\xa9" + std::string(254, 'e')},
    };
    for (const Row& r : rows) EXPECT_EQ(tomel::sanitize_author_name(r.in), r.out) << r.in;
}

TEST(AuthorName, TheAccountThenTheSystemsNameThenTheLogin) {
    using tomel::SystemNames;
    // The two fallbacks differ. An account name that cleans to nothing gives way to the system's
    // names, but a display name that cleans to nothing ends the search, and the login "anna" is
    // not tried. The login counts only where there is no display name.
    struct Row {
        const char* what;
        bool on;
        std::optional<std::string> account;
        SystemNames system;
        std::optional<std::string> author;
    } rows[] = {
        {"off names nobody", false, "Ada", {"Anna Berg", "anna"}, std::nullopt},
        {"the account first", true, " Ada\tLovelace ", {"Anna Berg", "anna"}, "Ada Lovelace"},
        {"an account of spaces falls back", true, " \t ", {"Anna Berg", "anna"}, "Anna Berg"},
        {"no display name: the login", true, std::nullopt, {std::nullopt, "anna"}, "anna"},
        {"a display name that cleans to nothing", true, std::nullopt, {"\x01", "anna"}, std::nullopt},
        {"nothing at all", true, std::nullopt, {}, std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(tomel::document_author_name(r.on, r.account, r.system), r.author) << r.what;

    // USER comes before LOGNAME, and USERNAME is last. A USER of spaces is still an answer and
    // stops the search with no name, while one that is not valid UTF-8 is treated as if it were
    // unset.
    struct EnvRow {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<std::string> login;
    } envs[] = {
        {"USER first", {{"USER", " anna "}, {"LOGNAME", "al"}}, "anna"},
        {"a blank USER ends it", {{"USER", "   "}, {"LOGNAME", "al"}}, std::nullopt},
        {"a USER that is not UTF-8 is passed over", {{"USER", "B\xe9rg"}, {"LOGNAME", "al"}}, "al"},
        {"USERNAME last", {{"USERNAME", "u"}}, "u"},
        {"none set", {}, std::nullopt},
    };
    for (const EnvRow& e : envs) {
        // Behaves like getenv: null for a variable that is not set, otherwise a pointer into the
        // row's own map, which outlives the call.
        auto env = [&](const char* var) -> const char* {
            auto it = e.env.find(var);
            return it == e.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(tomel::login_name_from_env(env), e.login) << e.what;
    }
}

std::string file_text(const std::string& p) { return tomel::testing::read_file(p); }

TEST(NameInDocuments, TheSwitchInTheSharedPreferences) {
    TempDir dir("tomel-prefs");
    const std::string path = dir.path() + "/Kestrune/prefs.json";
    EXPECT_TRUE(tomel::read_name_in_documents(path));  // no file: on

    // Neither the folder nor the file exists yet, so the write has to create both.
    EXPECT_EQ(tomel::write_name_in_documents(path, false), std::nullopt);
    EXPECT_EQ(file_text(path), "{\n  \"nameInDocuments\": false\n}");
    EXPECT_FALSE(tomel::read_name_in_documents(path));

    tomel::testing::write_file(path, R"({"zeta":1,"theme":"dark","nameInDocuments":false})");
    EXPECT_EQ(tomel::write_name_in_documents(path, true), std::nullopt);
    // Other applications' members survive the rewrite, and the members come out sorted by name.
    EXPECT_EQ(file_text(path), "{\n  \"nameInDocuments\": true,\n  \"theme\": \"dark\",\n  \"zeta\": 1\n}");

    // Damage counts as no choice made, which means on. That covers text that does not parse, a
    // list in place of an object, a value that is not a boolean, and an empty file.
    for (const char* damaged : {"[1, 2]", "{not json", R"({"nameInDocuments":"no"})", ""}) {
        tomel::testing::write_file(path, damaged);
        EXPECT_TRUE(tomel::read_name_in_documents(path)) << damaged;
    }
    tomel::testing::write_file(path, "[1, 2]");
    // A list has no members to keep, so it is replaced by a new object holding just the switch.
    EXPECT_EQ(tomel::write_name_in_documents(path, false), std::nullopt);
    EXPECT_EQ(file_text(path), "{\n  \"nameInDocuments\": false\n}");
    // Exactly one entry in the folder: the writes leave no temporary file beside prefs.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/Kestrune"), fs::directory_iterator()), 1);

    // A folder where the file's folder should be: the system's reason, nothing written.
    tomel::testing::write_file(dir.path() + "/blocked", "");
    // Here "blocked" is an ordinary file, so no folder of that name can be made to hold prefs.json
    // and the write must report a reason.
    EXPECT_TRUE(tomel::write_name_in_documents(dir.path() + "/blocked/prefs.json", true).has_value());
}

// LOCALAPPDATA decides when it is set; XDG_DATA_HOME is used once it is gone. Neither folder
// exists, so working out the path does not depend on the disk.
TEST(NameInDocuments, ThePrefsFileLiesInTheSharedFolder) {
    EnvSaved local("LOCALAPPDATA"), data("XDG_DATA_HOME");
    setenv("LOCALAPPDATA", "/somewhere/local", 1);
    EXPECT_EQ(*tomel::prefs_path(), "/somewhere/local/Kestrune/prefs.json");
    unsetenv("LOCALAPPDATA");
    setenv("XDG_DATA_HOME", "/somewhere/data", 1);
    EXPECT_EQ(*tomel::prefs_path(), "/somewhere/data/Kestrune/prefs.json");
}

// Whether a saved PDF names the account, as pdfinfo reads its XMP and Info.
TEST(NameInDocuments, ASavedPdfCarriesTheAccountNameOnlyWhileTheSwitchIsOn) {
    Desk d;
    EnvSaved local("LOCALAPPDATA"), config("XDG_CONFIG_HOME");
    // The switch is written to the shared preferences and the account to the settings, so both are
    // sent into the desk's own folder before either is touched.
    setenv("LOCALAPPDATA", (d.data.root() + "/local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d.data.root() + "/config").c_str(), 1);
    // The name is stored with its stray spaces and tab, and the cleaning happens when it is used:
    // the preview and the saved file both show "Ada Lovelace".
    const nlohmann::json account = {{"username", "ada@example.org"}, {"name", " Ada\tLovelace "}, {"at", 1}};
    ASSERT_EQ(tomel::set_setting_value(d.h.app, "accountState", account), std::nullopt);
    EXPECT_EQ(tomel::name_in_documents_preview(d.h.app), "Ada Lovelace");
    EXPECT_EQ(tomel::identity_for_save(d.h.app, "Tomel").software, "Kestrune Tomel 0.8.0");

    // Each state saves a file of its own, so a name written while the switch was on cannot be
    // found again in the run where it is off.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        ASSERT_EQ(tomel::name_in_documents_set(on), std::nullopt);
        EXPECT_EQ(tomel::name_in_documents_get(), on);
        const std::string path = d.data.docs() + (on ? "/on.pdf" : "/off.pdf");
        tomel::testing::write_file(path, classic_document());
        const std::string id = d.open(path, false);
        shell::Answer a = d.save(id, classic_document());
        ASSERT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        auto info = fixture::run("pdfinfo " + fixture::quoted(path));
        auto meta = fixture::run("pdfinfo -meta " + fixture::quoted(path));
        ASSERT_EQ(info.status, 0) << info.output;
        // The name goes to the XMP's last-saved-by; the document's own /Author is never written.
        EXPECT_EQ(meta.output.find("<zirn:lastSavedBy>Ada Lovelace</zirn:lastSavedBy>") != std::string::npos, on)
            << meta.output;
        // Off means that the element is left out altogether, not written empty or with some other
        // name.
        if (!on) EXPECT_EQ(meta.output.find("lastSavedBy"), std::string::npos) << meta.output;
        EXPECT_EQ(info.output.find("Author:"), std::string::npos) << info.output;
    }
    // The preview names the person even while the switch is off.
    EXPECT_EQ(tomel::name_in_documents_preview(d.h.app), "Ada Lovelace");
}

}  // namespace
