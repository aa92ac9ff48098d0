#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "recent_fixture.h"

using namespace recent_test;
using zirn::RecentEntry;

namespace {

int64_t now_s() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

using Recording = SharedFolder;
using Compaction = SharedFolder;
using Forgetting = SharedFolder;
using Listing = SharedFolder;

}  // namespace

TEST_F(Recording, AppendsOneLineWithTheTimeOfTheOpening) {
    std::string a = doc("a.pdf");
    int64_t before = now_s();
    ASSERT_EQ(zirn::record_recent("tomel", a, "  a.pdf \t"), std::nullopt);
    int64_t after = now_s();

    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 1u);
    auto entry = zirn::parse_recent_entry(lines[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(lines[0], zirn::recent_entry_json({"tomel", a, "a.pdf", entry->opened}));
    auto opened = zirn::parse_rfc3339(entry->opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(entry->opened, zirn::format_utc_seconds(opened->seconds));  // whole seconds, "Z"
    EXPECT_GE(opened->seconds, before);
    EXPECT_LE(opened->seconds, after);
    EXPECT_EQ(read_file(log()).back(), '\n');
}

TEST_F(Recording, CreatesPrivateFoldersAndLog) {
    ASSERT_EQ(zirn::record_recent("tomel", doc("a.pdf"), "a"), std::nullopt);
    EXPECT_EQ(mode_of(local), 0700u);
    EXPECT_EQ(mode_of(local / "Kestrune"), 0700u);
    EXPECT_EQ(mode_of(recent), 0700u);
    EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(Recording, StoresTheResolvedPath) {
    std::string a = doc("a.pdf");
    fs::create_directories(docs / "sub");
    fs::create_symlink(a, docs / "link.pdf");
    ASSERT_EQ(zirn::record_recent("tomel", (docs / "link.pdf").string(), "via link"), std::nullopt);
    ASSERT_EQ(zirn::record_recent("tomel", (docs / "sub" / ".." / "a.pdf").string(), "via dots"), std::nullopt);
    for (const std::string& line : lines_of(log())) EXPECT_EQ(zirn::parse_recent_entry(line)->path, a) << line;
}

TEST_F(Recording, TitlesStayOneValidLine) {
    std::string a = doc("a.pdf");
    struct Row {
        std::string given, stored;
    } rows[] = {
        {"   ", ""},
        {"\xE3\x80\x80Report\xC2\xA0", "Report"},
        {"two\nlines", "two\nlines"},
        {"caf\xE9.pdf", "caf\xEF\xBF\xBD.pdf"},  // a Latin-1 byte cannot spoil the log
    };
    for (const Row& r : rows) ASSERT_EQ(zirn::record_recent("tomel", a, r.given), std::nullopt);
    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), std::size(rows));
    for (size_t i = 0; i < lines.size(); ++i) {
        auto entry = zirn::parse_recent_entry(lines[i]);
        ASSERT_TRUE(entry) << lines[i];
        EXPECT_EQ(entry->title, rows[i].stored);
    }
}

TEST_F(Recording, RefusesWhatIsNoRecentDocument) {
    std::string a = doc("a.pdf");
    fs::create_directories(docs / "folder");
    struct Row {
        std::string app, path;
    } rows[] = {
        {"Tomel", a}, {"tomelx", a}, {"", a}, {"tomel ", a},
        {"tomel", (docs / "gone.pdf").string()}, {"tomel", (docs / "folder").string()}, {"tomel", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(zirn::record_recent(r.app, r.path, "t"), std::string(zirn::kRecentRefused)) << r.app << " " << r.path;
        EXPECT_FALSE(fs::exists(recent)) << "nothing is written";
    }
}

TEST_F(Recording, EveryApplicationOfTheSuiteHasItsOwnLog) {
    const auto& ids = zirn::recent_app_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), "tomel");
    std::string a = doc("a.pdf");
    for (std::string_view id : ids) {
        ASSERT_EQ(zirn::record_recent(id, a, "a"), std::nullopt) << id;
        auto lines = lines_of(log(std::string(id)));
        ASSERT_EQ(lines.size(), 1u) << id;
        EXPECT_EQ(zirn::parse_recent_entry(lines[0])->app, id);
    }
}

TEST_F(Recording, FailsWithTheSystemsReasonWhenTheFolderCannotBeMade) {
    write_file(local / "Kestrune", "a file where the folder belongs");
    auto failed = zirn::record_recent("tomel", doc("a.pdf"), "a");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, std::strerror(ENOTDIR));
}

TEST_F(Recording, WithoutLocalAppDataUsesTheUserDataFolder) {
    fs::path xdg = root / "xdg";
    std::string a = doc("a.pdf");
    // GLib keeps the user data folder it first found: ask only in children.
    for (bool empty : {false, true}) {
        fs::remove_all(xdg);
        EXPECT_TRUE(in_child([&] {
            if (empty)
                setenv("LOCALAPPDATA", "", 1);
            else
                unsetenv("LOCALAPPDATA");
            setenv("XDG_DATA_HOME", xdg.c_str(), 1);
            auto folder = zirn::kestrune_folder();
            return folder == (xdg / "Kestrune").string() && zirn::record_recent("tomel", a, "a") == std::nullopt &&
                   zirn::list_recent().size() == 1 && zirn::forget_recent(a) == std::nullopt;
        })) << (empty ? "empty" : "unset");
        EXPECT_EQ(lines_of(xdg / "Kestrune" / "recent" / "tomel.jsonl").size(), 1u);
        EXPECT_EQ(lines_of(xdg / "Kestrune" / "recent" / "hub.jsonl").size(), 1u);
    }
    EXPECT_FALSE(fs::exists(recent));
}

TEST_F(Compaction, TheTwoHundredAndFirstLineKeepsTheFiftyNewestPaths) {
    std::string old_lines;
    for (int i = 0; i < 200; ++i) old_lines += entry_line("tomel", "/old/" + std::to_string(i), "t", "2024-01-01T00:00:00Z");
    write_file(log(), old_lines);
    std::string a = doc("a.pdf");
    ASSERT_EQ(zirn::record_recent("tomel", a, "a"), std::nullopt);

    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 50u);
    for (int i = 0; i < 49; ++i)
        EXPECT_EQ(lines[i] + "\n", entry_line("tomel", "/old/" + std::to_string(151 + i), "t", "2024-01-01T00:00:00Z"));
    EXPECT_EQ(zirn::parse_recent_entry(lines[49])->path, a);
    EXPECT_EQ(mode_of(log()), 0600u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Compaction, TwoHundredLinesAreLeftAlone) {
    std::string old_lines;
    for (int i = 0; i < 199; ++i) old_lines += entry_line("tomel", "/same", "t", "2024-01-01T00:00:00Z");
    write_file(log(), old_lines);
    ASSERT_EQ(zirn::record_recent("tomel", doc("a.pdf"), "a"), std::nullopt);
    std::string now = read_file(log());
    EXPECT_EQ(now.substr(0, old_lines.size()), old_lines);
    EXPECT_EQ(zirn::split_log_lines(now).size(), 200u);
}

TEST_F(Compaction, RepeatedPathsKeepOnlyTheirNewestLine) {
    // The last 60 lines name 10 paths; 40 more come from further up.
    std::string a = doc("a.pdf");
    std::vector<std::string> q{a};
    for (int i = 1; i < 10; ++i) q.push_back("/q/" + std::to_string(i));
    std::string old_lines;
    for (int i = 0; i < 141; ++i) old_lines += entry_line("tomel", "/o/" + std::to_string(i), "o", "2024-01-01T00:00:00Z");
    for (int j = 0; j < 59; ++j)
        old_lines += entry_line("tomel", q[j % 10], "j" + std::to_string(j), "2024-01-02T00:00:00Z");
    write_file(log(), old_lines);
    ASSERT_EQ(zirn::record_recent("tomel", a, "a"), std::nullopt);

    std::vector<std::string> want;
    for (int i = 101; i < 141; ++i) want.push_back(entry_line("tomel", "/o/" + std::to_string(i), "o", "2024-01-01T00:00:00Z"));
    want.push_back(entry_line("tomel", q[9], "j49", "2024-01-02T00:00:00Z"));
    for (int j = 51; j < 59; ++j) want.push_back(entry_line("tomel", q[j % 10], "j" + std::to_string(j), "2024-01-02T00:00:00Z"));
    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 50u);
    for (size_t i = 0; i < 49; ++i) EXPECT_EQ(lines[i] + "\n", want[i]) << i;
    auto last = zirn::parse_recent_entry(lines[49]);
    EXPECT_EQ(last->path, a);
    EXPECT_EQ(last->title, "a");
}

TEST_F(Compaction, DamagedLinesAreDroppedWithoutCostingOthers) {
    std::vector<std::string> bad{
        "",
        "not json",
        R"({"app":"tomel","path":"/x","title":"no time"})",
        "{\"app\":\"tomel\",\"path\":\"/\xFF\",\"title\":\"t\",\"opened\":\"2024-01-01T00:00:00Z\"}",
        R"({"app":"tomel","path":"/cut","ti)",
    };
    std::string old_lines;
    for (int i = 0; i < 196; ++i) {
        old_lines += bad[i % bad.size()] + "\n";
        if (i % 4 == 0) old_lines += R"({"app":"tomel","path":"/keep/)" + std::to_string(i) +
                                     R"(","extra":[1,2]  ,"title":"k", "opened":"2024-01-01T00:00:00Z"})" "\r\n";
    }
    write_file(log(), old_lines);
    std::string a = doc("a.pdf");
    ASSERT_EQ(zirn::record_recent("tomel", a, "a"), std::nullopt);

    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 50u);
    for (size_t i = 0; i < 49; ++i)  // rewritten from their values: no extra member, no white space
        EXPECT_EQ(lines[i] + "\n", entry_line("tomel", "/keep/" + std::to_string(4 * i), "k", "2024-01-01T00:00:00Z"));
    EXPECT_EQ(zirn::parse_recent_entry(lines[49])->path, a);
}

TEST_F(Compaction, NeitherTheApplicationNorTheFileIsChecked) {
    std::string old_lines;
    for (int i = 0; i < 200; ++i) old_lines += entry_line(i % 2 ? "brenn" : "tomel", "/gone/" + std::to_string(i), "t", "x");
    write_file(log(), old_lines);
    ASSERT_EQ(zirn::record_recent("tomel", doc("a.pdf"), "a"), std::nullopt);
    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines[0] + "\n", entry_line("brenn", "/gone/151", "t", "x"));
}

TEST_F(Forgetting, AppendsOneLineForThePathAsResolved) {
    std::string a = doc("a.pdf");
    fs::create_symlink(a, docs / "link.pdf");
    int64_t before = now_s();
    ASSERT_EQ(zirn::forget_recent((docs / "link.pdf").string()), std::nullopt);
    ASSERT_EQ(zirn::forget_recent("/no/such/file.pdf"), std::nullopt);
    int64_t after = now_s();

    auto lines = lines_of(hub());
    ASSERT_EQ(lines.size(), 2u);
    auto first = zirn::parse_forget_entry(lines[0]), second = zirn::parse_forget_entry(lines[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(lines[0], zirn::forget_entry_json({a, first->forget}));
    EXPECT_EQ(lines[1], zirn::forget_entry_json({"/no/such/file.pdf", second->forget}));
    auto at = zirn::parse_rfc3339(first->forget);
    ASSERT_TRUE(at);
    EXPECT_GE(at->seconds, before);
    EXPECT_LE(at->seconds, after);
    EXPECT_EQ(mode_of(hub()), 0600u);
}

TEST_F(Forgetting, TheForgetLogIsNeverCompacted) {
    for (int i = 0; i < 205; ++i) ASSERT_EQ(zirn::forget_recent("/f/" + std::to_string(i)), std::nullopt);
    EXPECT_EQ(lines_of(hub()).size(), 205u);
}

TEST_F(Listing, NewestEntryOfEachPathThatNoForgetHides) {
    struct Case {
        const char* why;
        std::vector<std::pair<std::string, std::string>> logs;  // app, content
        std::string hub;
        std::vector<RecentEntry> listed;
    };
    auto L = [](const std::string& app, const std::string& path, const std::string& title, const std::string& at) {
        return entry_line(app, path, title, at);
    };
    RecentEntry a1{"tomel", "/a", "first", "2024-05-01T10:00:00Z"}, a2{"tomel", "/a", "second", "2024-05-01T10:00:09Z"};
    Case cases[] = {
        {"a path opened twice shows once, with the later time",
         {{"tomel", L("tomel", "/a", "second", "2024-05-01T10:00:09Z") + L("tomel", "/a", "first", "2024-05-01T10:00:00Z")}},
         "",
         {a2}},
        {"newest first",
         {{"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:00Z") + L("tomel", "/b", "b", "2024-05-01T11:00:00Z") +
                        L("tomel", "/c", "c", "2024-04-01T11:00:00Z")}},
         "",
         {{"tomel", "/b", "b", "2024-05-01T11:00:00Z"}, a1, {"tomel", "/c", "c", "2024-04-01T11:00:00Z"}}},
        {"equal times: the line read later wins and comes first",
         {{"tomel", L("tomel", "/a", "x", "2024-05-01T10:00:00Z") + L("tomel", "/b", "b", "2024-05-01T10:00:00Z") +
                        L("tomel", "/a", "first", "2024-05-01T10:00:00Z")}},
         "",
         {a1, {"tomel", "/b", "b", "2024-05-01T10:00:00Z"}}},
        {"instants, not texts, are compared",
         {{"tomel", L("tomel", "/a", "x", "2024-05-01T11:30:00+02:00") + L("tomel", "/b", "b", "2024-05-01T09:45:00.5Z")}},
         "",
         {{"tomel", "/b", "b", "2024-05-01T09:45:00.5Z"}, {"tomel", "/a", "x", "2024-05-01T11:30:00+02:00"}}},
        {"a forget in the same second hides the entry",
         {{"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:05Z")}},
         forget_line("/a", "2024-05-01T10:00:05Z"),
         {}},
        {"opened a second after the forget shows again",
         {{"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:06Z")}},
         forget_line("/a", "2024-05-01T10:00:05Z"),
         {{"tomel", "/a", "first", "2024-05-01T10:00:06Z"}}},
        {"the latest forget of a path counts",
         {{"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:06Z")}},
         forget_line("/a", "2024-05-01T10:00:09Z") + forget_line("/a", "2024-05-01T10:00:01Z"),
         {}},
        {"a forget hides the path in every application",
         {{"brenn", L("brenn", "/a", "b", "2024-05-01T10:00:00Z")}, {"tomel", L("tomel", "/c", "c", "2024-05-01T10:00:00Z")}},
         forget_line("/a", "2024-05-01T10:00:01Z") + forget_line("/c", "2024-05-01T09:00:00Z"),
         {{"tomel", "/c", "c", "2024-05-01T10:00:00Z"}}},
        {"forgets compare paths exactly",
         {{"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:00Z")}},
         forget_line("/A", "2024-05-01T11:00:00Z") + forget_line("//a", "2024-05-01T11:00:00Z") +
             forget_line("/a/", "2024-05-01T11:00:00Z"),
         {a1}},
        {"the same path in two applications: the newer entry",
         {{"avrel", L("avrel", "/a", "av", "2024-05-01T10:00:09Z")}, {"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:00Z")}},
         "",
         {{"avrel", "/a", "av", "2024-05-01T10:00:09Z"}}},
        {"on a tie, this application's entry, its log being read last",
         {{"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:00Z")}, {"farel", L("farel", "/a", "fa", "2024-05-01T10:00:00Z")}},
         "",
         {a1}},
        {"entries from other applications' logs are listed too, newest first, ties by reading order",
         {{"avrel", L("avrel", "/x", "x", "2024-05-01T10:00:00Z")}, {"tomel", L("tomel", "/a", "first", "2024-05-01T10:00:00Z")}},
         "",
         {a1, {"avrel", "/x", "x", "2024-05-01T10:00:00Z"}}},
        {"a line standing in the wrong log is skipped",
         {{"brenn", L("tomel", "/a", "first", "2024-05-01T10:00:00Z")}, {"tomel", L("brenn", "/b", "b", "2024-05-01T10:00:00Z")}},
         "",
         {}},
        {"damaged lines and times do not cost the others",
         {{"tomel", "garbage\n" + L("tomel", "/a", "first", "2024-05-01T10:00:00Z") +
                        R"({"app":"tomel","path":"/n","title":"no time"})" "\n" + L("tomel", "/t", "t", "yesterday") +
                        "{\"app\":\"tomel\",\"path\":\"/\xC3\",\"title\":\"t\",\"opened\":\"2024-05-01T10:00:00Z\"}\n" +
                        L("tomel", "/b", "b", "2024-05-01T09:00:00Z") + "\n\n"}},
         "{broken\n" + forget_line("/b", "never") + "\xFF\xFE\n" + R"(["/gone","2024-05-01T10:00:00Z"])" "\n",
         {a1, {"tomel", "/b", "b", "2024-05-01T09:00:00Z"}}},
        {"carriage returns, arrays and a last line without a line feed",
         {{"tomel", R"(["tomel","/a","first","2024-05-01T10:00:00Z"])" "\r\n" +
                        zirn::recent_entry_json({"tomel", "/b", "b", "2024-05-01T11:00:00Z"})}},
         forget_line("/c", "2024-05-01T12:00:00Z") + "\r",
         {{"tomel", "/b", "b", "2024-05-01T11:00:00Z"}, a1}},
    };
    for (const Case& c : cases) {
        fs::remove_all(recent);
        fs::create_directories(recent);
        for (auto& [app, content] : c.logs) write_file(log(app), content);
        if (!c.hub.empty()) write_file(hub(), c.hub);
        EXPECT_EQ(zirn::list_recent(), c.listed) << c.why;
    }
}

TEST_F(Listing, RecordedAndForgottenThroughTheSameCanonicalText) {
    std::string a = doc("a.pdf"), b = doc("b.pdf");
    fs::create_symlink(a, docs / "link.pdf");
    ASSERT_EQ(zirn::record_recent("tomel", a, "a.pdf"), std::nullopt);
    ASSERT_EQ(zirn::record_recent("tomel", b, "b.pdf"), std::nullopt);
    ASSERT_EQ(paths_of(zirn::list_recent()).size(), 2u);
    ASSERT_EQ(zirn::forget_recent((docs / "link.pdf").string()), std::nullopt);
    EXPECT_EQ(paths_of(zirn::list_recent()), std::vector<std::string>{b});
}

TEST_F(Listing, NothingToReadListsNothing) {
    EXPECT_EQ(zirn::list_recent(), std::vector<RecentEntry>{});
    fs::create_directories(log());  // a log that cannot be read as a file
    EXPECT_EQ(zirn::list_recent(), std::vector<RecentEntry>{});
}
