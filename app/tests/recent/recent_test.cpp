// The recent list through the dispatcher: real logs, forgets and recent.json
// in a private folder, real files for the rows, a scripted open dialog.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "command_harness.h"
#include "files/doc_fixtures.h"
#include "files/files.h"
#include "recent/recent.h"
#include "zirn/recent.h"
#include "zirn/recent_key.h"

using namespace tomel;
using namespace tomel::testing;
using docs_test::read_file;
using docs_test::TempDir;
using docs_test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The least that Tomel accepts as a PDF when a row is opened: a header, a catalog and a trailer,
// with no cross-reference table. It is what doc() writes when a test gives no bytes.
const std::string kPdf = "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

// Stands in for the system's dialogs. Whatever is asked, open() records the request in shown and
// hands back open_answer, so a test sets the answer before the command and reads the request after
// it. save() has no answer to give.
struct FakeDialogs : shell::Dialogs {
    // Three states matter: a filled list is a choice, an empty list is a cancelled dialog, and
    // nullopt is a dialog that never answered. The default is cancelled.
    std::optional<std::vector<shell::Place>> open_answer = std::vector<shell::Place>{};
    std::vector<shell::OpenDialog> shown;
    std::optional<std::vector<shell::Place>> open(const shell::OpenDialog& d) override {
        shown.push_back(d);
        return open_answer;
    }
    std::optional<shell::Place> save(const shell::SaveDialog&) override { return std::nullopt; }
};

// Every test gets its own folder tree and its own harness. Members are destroyed in reverse order,
// so the harness goes before the dialogs it points to, and the folder goes last.
struct Recent : ::testing::Test {
    TempDir dir;
    EnvSaved saved[5] = {EnvSaved("LOCALAPPDATA"), EnvSaved("XDG_DATA_HOME"), EnvSaved("XDG_CONFIG_HOME"),
                         EnvSaved("HOME"), EnvSaved("ZIRN_TOMEL_KEYRING")};
    FakeDialogs dialogs;
    Harness h;

    // Points the variables that decide where logs, data, settings and home lie into the test's
    // folder, so the commands never touch the real ones. This has to happen before the first
    // command runs. A test may move HOME again afterwards.
    void SetUp() override {
        setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("ZIRN_TOMEL_KEYRING", "off", 1);
        fs::create_directories(dir / "docs");
        h.app.dialogs = &dialogs;
    }

    // Follows LOCALAPPDATA as SetUp sets it. The application's own recent.json lies under
    // XDG_DATA_HOME instead, which lets a test tell the two stores apart.
    std::string logs() const { return dir / "local/Kestrune/recent"; }

    // A real file in the documents folder.
    std::string doc(const std::string& leaf, const std::string& bytes = kPdf) {
        std::string path = dir / ("docs/" + leaf);
        // The leaf may name folders of its own, as "old/report.pdf" does, so the parent is made
        // first. In "x\\y.pdf" the backslash is part of the file name and no folder comes of it.
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, bytes);
        return path;
    }

    // One line of an application's log, as any application of the suite writes it.
    void logged(const std::string& path, const std::string& opened, const std::string& app = "tomel",
                const std::string& title = "") {
        fs::create_directories(logs());
        // Opened for appending, so a second entry for the same place adds a line instead of
        // replacing the first. The id picks the file: "tomel" writes to tomel.jsonl.
        std::ofstream(logs() + "/" + app + ".jsonl", std::ios::app)
            << zirn::recent_entry_json({app, path, title, opened}) << "\n";
    }

    json rows() { return json::parse(h.call("recent_pdfs").body); }
    std::string key_of(const std::string& path) { return recent_key(path); }
    // Folds both kinds of answer into one value: a failure becomes {"error": text} and a success
    // is its parsed body. A test can then compare either with a single EXPECT_EQ, and a command
    // with nothing to report compares equal to null.
    json call(const std::string& name, const json& args = json::object()) {
        shell::Answer a = h.call(name, args.dump());
        if (a.kind == shell::Answer::Kind::Error) return json{{"error", json::parse(a.body)}};
        return json::parse(a.body);
    }
    std::vector<std::string> names(const json& list) {
        std::vector<std::string> out;
        for (const json& r : list) out.push_back(r["name"]);
        return out;
    }
    Files& files() { return *h.app.state.find<Files>(); }
    // In the application's data folder, beside nothing of the shared logs.
    std::string recent_json() {
        Result<std::string> path = recent_json_path();
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the path begins with the data folder. The check does not stop the test; when no path is
        // found the caller gets an empty string.
        EXPECT_TRUE(path && path->rfind(dir / "data/", 0) == 0) << (path ? *path : path.error());
        return path ? *path : "";
    }
};

}  // namespace

// --- keys --------------------------------------------------------------------

TEST(RecentKey, OneKeyPerPlaceByThisSystemsPathRules) {
    // The empty path hashes 8 zero bytes, as the shared key does.
    EXPECT_EQ(recent_key(""), "rbd60acb658c79e45");
    // The message is the path without its leading slash, 5 characters here, followed by 8 more
    // bytes. The length 13 must be given because the literal contains zero bytes; without it the
    // string would end after "\x01".
    EXPECT_EQ(recent_key_message("/a.pdf"), std::string("a.pdf\x01\0\0\0\0\0\0\x40", 13));

    // Each pair of spellings, and whether they must count as one place. Doubled slashes, inner "."
    // segments and a trailing slash are ignored; letter case, backslashes and ".." are kept.
    struct Row {
        const char *a, *b;
        bool same;
    } rows[] = {
        {"/x/a.pdf", "/x//a.pdf", true},
        {"/x/a.pdf", "/x/./a.pdf", true},
        {"/x/a.pdf", "/x/a.pdf/.", true},
        {"/x/a.pdf", "/x/a.pdf/", true},
        // A backslash is part of a name here: two files, two keys.
        {"/x/a\\b.pdf", "/x/a/b.pdf", false},
        {"/x/.\\a.pdf", "/x/a.pdf", false},
        {"/X/a.pdf", "/x/a.pdf", false},
        // "C:" is a folder name like any other, its letter case kept.
        {"C:/a.pdf", "c:/a.pdf", false},
        // A "." that begins the path counts, as ".." always does.
        {"./a.pdf", "a.pdf", false},
        {"/x/../a.pdf", "/a.pdf", false},
    };
    for (const Row& r : rows) {
        // The key and the direct comparison are held to the same table, because a place that is
        // equal by one and different by the other would be listed under one identity and acted on
        // under another.
        EXPECT_EQ(recent_key(r.a) == recent_key(r.b), r.same) << r.a << " " << r.b;
        EXPECT_EQ(same_recent_path(r.a, r.b), r.same) << r.a << " " << r.b;
    }
    // Where the two rules read a path alike, the keys are the shared ones.
    for (const char* p : {"/home/anna/Docs/May report.pdf", "/x//y/./z.epub", "/a.pdf", "rel/a.pdf", "/"})
        EXPECT_EQ(recent_key(p), zirn::recent_key(p)) << p;
    // The backslash is where the two rules part. This also shows that the agreement above is not
    // simply one function calling the other.
    EXPECT_NE(recent_key("/x/a\\b.pdf"), zirn::recent_key("/x/a\\b.pdf"));
}

// --- listing -----------------------------------------------------------------

TEST_F(Recent, RowsAreThisApplicationsNewestEntryPerPlaceNewestFirstAtMost30) {
    std::vector<std::string> paths;
    for (int i = 0; i < 35; ++i) {
        char when[32];
        // The file's number becomes the minute, so d34.pdf is the newest and d0.pdf the oldest.
        // The padding to two digits keeps the times well formed below 10.
        std::snprintf(when, sizeof when, "2026-11-04T10:%02d:00Z", i);
        paths.push_back(doc("d" + std::to_string(i) + ".pdf"));
        logged(paths.back(), when);
    }
    json list = rows();
    // Of 35 entries the 30 newest stay: d34 down to d5. That makes d4, at paths[4], the first one
    // cut off.
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list[0]["name"], "d34.pdf");
    EXPECT_EQ(list[29]["name"], "d5.pdf");
    // The 31st newest is not in the list, so its key opens nothing.
    EXPECT_EQ(call("open_recent_pdf", {{"key", key_of(paths[4])}}),
              json({{"error", "that file is not in the recent list"}}));
    // Clearing forgets every row, the ones past 30 too.
    EXPECT_EQ(call("clear_recent_pdfs"), json(nullptr));
    EXPECT_EQ(rows(), json::array());
    // Reads the shared logs without the limit of 30. Had clearing forgotten only the rows shown,
    // d4 to d0 would turn up here.
    for (const zirn::RecentEntry& e : zirn::list_recent()) ADD_FAILURE() << "still listed: " << e.path;
}

// The newest entry of a place is picked across all applications, and only then are other
// applications' entries dropped. So b, opened by Tomel at 10:01 and by the sibling at 10:09, gives
// no row at all rather than its older Tomel entry.
TEST_F(Recent, OnePlaceGivesOneRowTheNewerAndOtherApplicationsAreLeftOut) {
    std::string a = doc("a.pdf"), b = doc("b.pdf"), c = doc("c.pdf");
    std::string slash = doc("x\\y.pdf");
    doc("x/y.pdf");
    std::string sibling = zirn::recent_app_ids().front().data();
    // If the first id were Tomel's own, the entries logged for the sibling would be ordinary rows
    // and the test would prove nothing about leaving others out.
    ASSERT_NE(sibling, "tomel");
    logged(a, "2026-11-04T10:00:00Z");
    logged(dir.path() + "//docs/./a.pdf", "2026-11-04T10:05:00Z");  // the same place, later
    logged(b, "2026-11-04T10:01:00Z");
    logged(b, "2026-11-04T10:09:00Z", sibling);  // opened last elsewhere: no longer this list's
    logged(c, "2026-11-04T10:02:00Z", sibling);
    logged(slash, "2026-11-04T10:03:00Z");
    logged(dir / "docs/x/y.pdf", "2026-11-04T10:04:00Z");
    json list = rows();
    EXPECT_EQ(names(list), (std::vector<std::string>{"a.pdf", "y.pdf", "x\\y.pdf"}));
    // One is a file named x\y.pdf, the other y.pdf in the folder x. Sharing a key would merge them
    // into one row.
    EXPECT_NE(list[1]["key"], list[2]["key"]);
    EXPECT_EQ(list[0]["opened"], "2026-11-04T10:05:00Z");
    // The newest entry spelled the path with "//" and "/./", yet the key is that of the plain
    // spelling.
    EXPECT_EQ(list[0]["key"], key_of(a));
}

TEST_F(Recent, ARowSaysNamePlaceTimeAndWhetherTheFileIsMissingAndNeverThePath) {
    fs::create_directories(dir / "home/ann/Docs");
    fs::create_directories(dir / "home/anna/Docs");
    std::string under = dir / "home/ann/Docs/In home.pdf";
    std::string beside = dir / "home/anna/Docs/Beside.pdf";
    std::string top = dir / "home/ann/Top.pdf";
    for (const std::string& p : {under, beside, top}) write_file(p, kPdf);
    std::string gone = doc("gone.pdf"), folder = dir / "docs/folder.pdf";
    fs::remove(gone);
    // A folder stands where the row expects a file. Something exists at the path, but the row must
    // still say the file is missing.
    fs::create_directories(folder);
    // HOME now ends in "ann" while a sibling folder is called "anna". A plain prefix comparison
    // would shorten the second one too.
    setenv("HOME", (dir / "home/ann").c_str(), 1);
    logged(under, "2026-11-04T10:05:00Z");
    logged(beside, "2026-11-04T10:04:00Z");
    logged(top, "2026-11-04T10:03:00Z");
    // Recording refuses these now; a row for them survives from earlier.
    logged(gone, "2026-11-04T10:02:00Z");
    logged(folder, "2026-11-04T10:01:00Z");
    std::string body = h.call("recent_pdfs").body;
    // The raw text is searched, not the parsed members, so a full path is caught wherever it
    // appears. The place column may name the folder, but never the folder and file together.
    for (const std::string& p : {under, beside, top, gone, folder}) EXPECT_EQ(body.find(p), std::string::npos) << p;
    json list = json::parse(body);
    struct Row {
        const char* name;
        std::string place;
        bool missing;
    } want[] = {
        {"In home.pdf", "~/Docs", false},
        // The home folder is /…/ann: /…/anna is beside it, not under it.
        {"Beside.pdf", dir / "home/anna/Docs", false},
        {"Top.pdf", "~", false},
        {"gone.pdf", dir / "docs", true},
        {"folder.pdf", dir / "docs", true},
    };
    // Stops the test on a different length, because the loop below indexes want by the list's
    // positions.
    ASSERT_EQ(list.size(), std::size(want));
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["name"], want[i].name);
        EXPECT_EQ(list[i]["place"], want[i].place) << want[i].name;
        EXPECT_EQ(list[i]["missing"], want[i].missing) << want[i].name;
    }
    // Members in their order, nothing more.
    EXPECT_EQ(body.rfind("[{\"key\":\"" + key_of(under) + "\",\"name\":\"In home.pdf\",\"place\":\"~/Docs\","
                         "\"opened\":\"2026-11-04T10:05:00Z\",\"missing\":false},",
                         0),
              0u)
        << body;
}

TEST_F(Recent, ContentAddressesComeFromRecentJsonNamedByTitleAndAlwaysMissing) {
    std::string a = doc("a.pdf");
    logged(a, "2020-01-01T00:00:00Z");
    // nullopt means that the entry was written; a value would be the reason it was not.
    ASSERT_EQ(add_recent_json_entry(recent_json(), "content://provider/doc/7", " Budget 2026.pdf "), std::nullopt);
    ASSERT_EQ(add_recent_json_entry(recent_json(), "content://provider/doc/8", ""), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(recent_json().c_str(), &st), 0);
    // The mask leaves the permission bits only: the file is readable and writable by its owner and
    // by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json list = rows();
    ASSERT_EQ(list.size(), 3u);
    // The newest first; each written this second, after the log's entry.
    EXPECT_EQ(list[0]["name"], "8");
    EXPECT_EQ(list[1]["name"], " Budget 2026.pdf ");
    EXPECT_EQ(list[1]["place"], "");
    EXPECT_EQ(list[1]["missing"], true);
    EXPECT_EQ(list[2]["name"], "a.pdf");

    // Removing it takes it out of recent.json and leaves the shared logs alone.
    EXPECT_EQ(call("forget_recent_pdf", {{"key", list[1]["key"]}}), json(nullptr));
    EXPECT_EQ(names(rows()), (std::vector<std::string>{"8", "a.pdf"}));
    // Forgetting a logged file writes to hub.jsonl, so its absence shows that this removal never
    // reached the shared logs.
    EXPECT_FALSE(fs::exists(logs() + "/hub.jsonl"));
}

// Reading is all or nothing. The row with one bad element also holds a good entry, yet 0 entries
// come back, not 1. An entry may be an object or an array in the order app, path, title, opened.
TEST(RecentJson, ReadsOnlyAWholeListOfWholeEntriesAndKeeps30) {
    TempDir dir;
    std::string path = dir / "recent.json";
    std::string good = R"({"app":"tomel","path":"content://p/1","title":"One","opened":"2026-11-04T10:00:00Z"})";
    struct Row {
        std::string what, text;
        size_t entries;
    } rows[] = {
        {"a list", "[" + good + "]", 1},
        {"an entry as an array", R"([["tomel","content://p/2","Two","2026-11-04T10:00:00Z"]])", 1},
        {"not a list", good, 0},
        {"one bad element", "[" + good + R"(,{"app":"tomel","path":"content://p/3","title":"x"}])", 0},
        {"a member given twice", R"([{"app":"tomel","app":"tomel","path":"c","title":"","opened":"2026-11-04T10:00:00Z"}])", 0},
        {"not JSON", "[", 0},
    };
    for (const Row& r : rows) {
        write_file(path, r.text);
        EXPECT_EQ(read_recent_json(path).size(), r.entries) << r.what;
    }
    fs::remove(path);
    // A file that does not exist reads as an empty list, the same as a damaged one.
    EXPECT_TRUE(read_recent_json(path).empty());

    // The remainder makes 31 different addresses, p/0 to p/30, and the 32nd call adds p/0 again.
    // It goes to the front, followed by p/30 down to p/2, which fills the 30 places; p/1 has
    // fallen off the end.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(add_recent_json_entry(path, "content://p/" + std::to_string(i % 31), "t"), std::nullopt);
    std::vector<zirn::RecentEntry> kept = read_recent_json(path);
    ASSERT_EQ(kept.size(), 30u);
    EXPECT_EQ(kept[0].path, "content://p/0");  // added again: first, and only once
    EXPECT_EQ(kept[1].path, "content://p/30");
    EXPECT_EQ(kept.back().path, "content://p/2");
    // None of the values has a space in it, so finding none shows that the JSON is written in its
    // compact form.
    EXPECT_EQ(read_file(path).find(' '), std::string::npos);
}

// --- acting on a row ---------------------------------------------------------

TEST_F(Recent, OpeningARowRegistersItsStoredPathAndAMissingFileComesBackRefused) {
    // The backslash in the name matters: if the stored path were rewritten with slashes on the
    // way, the id would lead to a different file.
    std::string a = doc("x\\a.pdf");
    std::string gone = doc("gone.pdf");
    logged(a, "2026-11-04T10:01:00Z");
    logged(gone, "2026-11-04T10:00:00Z");
    fs::remove(gone);
    json list = rows();
    json choice = call("open_recent_pdf", {{"key", list[0]["key"]}});
    ASSERT_EQ(choice["opened"].size(), 1u) << choice;
    EXPECT_EQ(choice["opened"][0]["name"], "x\\a.pdf");
    // The window only receives an id. Looking it up must give back the path exactly as it was
    // logged.
    EXPECT_EQ(*lookup_open_file(files(), choice["opened"][0]["id"]), FileRef::path(a));
    // Opening it answers the same key the row had.
    json opened = call("open_document", {{"id", choice["opened"][0]["id"]}});
    EXPECT_EQ(opened["key"], list[0]["key"]);

    choice = call("open_recent_pdf", {{"key", list[1]["key"]}});
    // A missing file is no error of the command: the answer keeps its usual shape, with the file
    // listed under refused by name.
    EXPECT_EQ(choice["opened"], json::array());
    ASSERT_EQ(choice["refused"].size(), 1u);
    EXPECT_EQ(choice["refused"][0]["name"], "gone.pdf");
}

TEST_F(Recent, ForgettingHidesTheRowUntilItIsOpenedAgainAndFailuresReachTheWindow) {
    std::string a = doc("a.pdf"), b = doc("b.pdf");
    logged(a, "2026-11-04T10:01:00Z");
    logged(b, "2026-11-04T10:00:00Z");
    std::string key_a = rows()[0]["key"];
    // The window keeps its pins under row keys.
    EXPECT_EQ(call("set_setting", {{"key", "ui.tomel.pins"}, {"value", {key_a}}}), json(nullptr));

    EXPECT_EQ(call("forget_recent_pdf", {{"key", key_a}}), json(nullptr));
    EXPECT_EQ(names(rows()), std::vector<std::string>{"b.pdf"});
    // Once hidden, the row is no longer among those a key is matched against, so a second forget
    // fails just like a key that never existed.
    EXPECT_EQ(call("forget_recent_pdf", {{"key", key_a}}), json({{"error", "that file is not in the recent list"}}));
    // Opened again after the forget, it is back under the key its pin names.
    logged(a, "2030-01-01T00:00:00Z");
    EXPECT_EQ(rows()[0]["key"], key_a);
    // Neither forgetting nor reopening touches the pins, and since the key depends on the path
    // alone, the old pin fits the returned row.
    EXPECT_EQ(call("get_setting", {{"key", "ui.tomel.pins"}}), json::array({key_a}));

    // A forget log that cannot be written: its failure is the answer, and
    // clearing stops at the first row.
    fs::remove(logs() + "/hub.jsonl");
    // A folder under the log's name makes opening it for writing fail, and the system's own text
    // for that is the error expected below.
    fs::create_directories(logs() + "/hub.jsonl");
    json failed = call("forget_recent_pdf", {{"key", key_a}});
    ASSERT_TRUE(failed.contains("error")) << failed;
    EXPECT_EQ(failed["error"], "Is a directory");
    EXPECT_EQ(call("clear_recent_pdfs"), failed);
    // Both rows are still listed: the failed forget hid nothing, and clearing did not go on to the
    // second row.
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(Recent, LocatingOpensTheChosenFileAndForgetsTheOldPlaceOnlyThen) {
    std::string moved = doc("old/report.pdf");
    logged(moved, "2026-11-04T10:00:00Z");
    fs::remove(moved);
    std::string key = rows()[0]["key"];
    std::string now_at = doc("new/report.pdf");
    std::string text = doc("new/notes.txt", "plain words\n");

    // The steps share one row and run in order. The first three must leave it in place for the
    // next, and only the last, where a readable file is chosen, may remove it.
    struct Step {
        std::string what;
        std::optional<std::vector<shell::Place>> answer;
        json choice;       // with ids left out
        size_t rows_left;  // the old row still there: 1
    } steps[] = {
        {"cancelled", std::vector<shell::Place>{}, json({{"opened", json::array()}, {"refused", json::array()}}), 1},
        {"the dialog did not answer", std::nullopt, json({{"error", "receiving on a closed channel"}}), 1},
        {"a file Tomel does not read", std::vector<shell::Place>{text},
         json({{"opened", json::array()},
               {"refused", json::array({{{"name", "notes.txt"}, {"reason", "it is not a PDF or a book Tomel reads"}}})}}),
         1},
        {"the file where it is now", std::vector<shell::Place>{now_at},
         json({{"opened", json::array({{{"name", "report.pdf"}}})}, {"refused", json::array()}}), 0},
    };
    for (const Step& s : steps) {
        dialogs.open_answer = s.answer;
        json choice = call("locate_recent_pdf", {{"key", key}});
        // Ids differ from run to run, so they are taken out before comparing. The check comes
        // first because indexing a missing member would add "opened": null to an error answer and
        // spoil the comparison.
        if (choice.contains("opened"))
            for (json& c : choice["opened"]) c.erase("id");
        EXPECT_EQ(choice, s.choice) << s.what;
        // After the last step the list is empty: the old place is forgotten, and choosing the new
        // file registers it without adding a row.
        EXPECT_EQ(rows().size(), s.rows_left) << s.what;
    }
    ASSERT_FALSE(dialogs.shown.empty());
    // One row stands for one file, so the dialog must not offer to choose several.
    EXPECT_FALSE(dialogs.shown[0].many);
    EXPECT_EQ(call("locate_recent_pdf", {{"key", key}}), json({{"error", "that file is not in the recent list"}}));
}

TEST_F(Recent, RevealRefusesWhatHasNoFolderToShow) {
    std::string gone = doc("gone.pdf");
    auto id_for = [&](const FileRef& ref) { return (*register_open_file(files(), ref)).id; };
    // The file is registered while it exists and removed afterwards, as when a document disappears
    // while the window still holds its id.
    std::string gone_id = id_for(FileRef::path(gone));
    fs::remove(gone);
    // One row for each refusal, in order: an id nobody registered, an address that is not a path,
    // a relative path, and a path whose file is gone.
    struct Row {
        std::string id, answer;
    } rows[] = {
        {"0123456789abcdef0123456789abcdef", "that file was not chosen in this window"},
        {id_for(FileRef::content_address("content://provider/doc/7")), "This file has no folder to show."},
        {id_for(FileRef::path("docs/a.pdf")), "The file's location is not known."},
        {gone_id, "The file is no longer there."},
    };
    for (const Row& r : rows) EXPECT_EQ(call("reveal_in_folder", {{"id", r.id}}), json({{"error", r.answer}})) << r.answer;
}
