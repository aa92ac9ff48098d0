#include <gtest/gtest.h>

#include "zirn/recent.h"

using zirn::ForgetEntry;
using zirn::Instant;
using zirn::RecentEntry;

TEST(RecentLineFormat, WritesMembersInOrderWithoutWhiteSpace) {
    EXPECT_EQ(zirn::recent_entry_json({"tomel", "/home/ann/Docs/a.pdf", "a.pdf", "2024-05-01T10:00:05Z"}),
              R"({"app":"tomel","path":"/home/ann/Docs/a.pdf","title":"a.pdf","opened":"2024-05-01T10:00:05Z"})");
    EXPECT_EQ(zirn::forget_entry_json({"/home/ann/Docs/a.pdf", "2024-05-01T10:00:05Z"}),
              R"({"path":"/home/ann/Docs/a.pdf","forget":"2024-05-01T10:00:05Z"})");
}

TEST(RecentLineFormat, EscapesOnlyQuoteBackslashAndControls) {
    struct Row {
        std::string title, written;
    } rows[] = {
        {"say \"hi\"", R"(say \"hi\")"},
        {R"(C:\a)", R"(C:\\a)"},
        {"two\nlines\r\n", R"(two\nlines\r\n)"},
        {"\t\b\f", R"(\t\b\f)"},
        {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
        {"\x7f/</>", "\x7f/</>"},                                       // DEL and slashes as themselves
        {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\x84", "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\x84"},  // é, U+2028, emoji
    };
    for (const Row& r : rows) {
        std::string line = zirn::recent_entry_json({"tomel", "/p", r.title, "2024-05-01T10:00:05Z"});
        EXPECT_EQ(line, R"({"app":"tomel","path":"/p","title":")" + r.written + R"(","opened":"2024-05-01T10:00:05Z"})")
            << r.written;
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto back = zirn::parse_recent_entry(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->title, r.title);
    }
}

TEST(RecentLineFormat, ReadsEntries) {
    RecentEntry a{"tomel", "/d/a.pdf", "A", "2024-05-01T10:00:05Z"};
    struct Row {
        const char* why;
        std::string text;
        std::optional<RecentEntry> read;
    } rows[] = {
        {"as written", zirn::recent_entry_json(a), a},
        {"members in another order", R"({"opened":"2024-05-01T10:00:05Z","title":"A","path":"/d/a.pdf","app":"tomel"})", a},
        {"other members ignored, whatever they hold",
         R"({"app":"tomel","x":{"app":1,"app":[2]},"path":"/d/a.pdf","y":[1,{"z":null}],"title":"A","n":1.5e3,)"
         R"("x":true,"opened":"2024-05-01T10:00:05Z"})",
         a},
        {"white space around", " \t{ \"app\" : \"tomel\", \"path\":\"/d/a.pdf\",\"title\":\"A\",\"opened\":"
                               "\"2024-05-01T10:00:05Z\" }\r\n ",
         a},
        {"array in member order", R"(["tomel","/d/a.pdf","A","2024-05-01T10:00:05Z"])", a},
        {"escaped member name", R"({"\u0061pp":"tomel","path":"/d/a.pdf","title":"A","opened":"2024-05-01T10:00:05Z"})", a},
        {"time not checked here", R"({"app":"tomel","path":"/d/a.pdf","title":"A","opened":"soon"})",
         RecentEntry{"tomel", "/d/a.pdf", "A", "soon"}},
        {"member twice", R"({"app":"tomel","app":"tomel","path":"/d/a.pdf","title":"A","opened":"2024-05-01T10:00:05Z"})",
         std::nullopt},
        {"member twice, once escaped",
         R"({"app":"tomel","\u0061pp":"x","path":"/d/a.pdf","title":"A","opened":"2024-05-01T10:00:05Z"})", std::nullopt},
        {"member missing", R"({"app":"tomel","path":"/d/a.pdf","title":"A"})", std::nullopt},
        {"member not a string", R"({"app":"tomel","path":"/d/a.pdf","title":7,"opened":"2024-05-01T10:00:05Z"})",
         std::nullopt},
        {"member an object", R"({"app":"tomel","path":{"p":"/d"},"title":"A","opened":"2024-05-01T10:00:05Z"})",
         std::nullopt},
        {"member null", R"({"app":"tomel","path":"/d/a.pdf","title":null,"opened":"2024-05-01T10:00:05Z"})",
         std::nullopt},
        {"array too short", R"(["tomel","/d/a.pdf","A"])", std::nullopt},
        {"array too long", R"(["tomel","/d/a.pdf","A","2024-05-01T10:00:05Z","x"])", std::nullopt},
        {"array with a non-string", R"(["tomel","/d/a.pdf",["A"],"2024-05-01T10:00:05Z"])", std::nullopt},
        {"text after the object", zirn::recent_entry_json(a) + "x", std::nullopt},
        {"two objects", zirn::recent_entry_json(a) + zirn::recent_entry_json(a), std::nullopt},
        {"cut short", zirn::recent_entry_json(a).substr(0, 30), std::nullopt},
        {"a bare string", R"("tomel")", std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8", "{\"app\":\"tomel\",\"path\":\"/d/\xFF.pdf\",\"title\":\"A\",\"opened\":\"2024-05-01T10:00:05Z\"}",
         std::nullopt},
        {"lone surrogate", R"({"app":"tomel","path":"/d/\ud800","title":"A","opened":"2024-05-01T10:00:05Z"})",
         std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::parse_recent_entry(r.text), r.read) << r.why;
}

TEST(RecentLineFormat, ReadsForgets) {
    ForgetEntry f{"/d/a.pdf", "2024-05-01T10:00:05Z"};
    struct Row {
        std::string text;
        std::optional<ForgetEntry> read;
    } rows[] = {
        {zirn::forget_entry_json(f), f},
        {R"({"forget":"2024-05-01T10:00:05Z","app":"tomel","path":"/d/a.pdf"})", f},
        {R"(["/d/a.pdf","2024-05-01T10:00:05Z"])", f},
        {R"({"path":"/d/a.pdf"})", std::nullopt},
        {R"({"path":"/d/a.pdf","forget":"2024-05-01T10:00:05Z","forget":"2024-05-01T10:00:05Z"})", std::nullopt},
        {R"(["/d/a.pdf","2024-05-01T10:00:05Z",""])", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::parse_forget_entry(r.text), r.read) << r.text;
}

TEST(RecentLineFormat, SplitsLinesAtLineFeeds) {
    using V = std::vector<std::string_view>;
    struct Row {
        std::string content;
        V lines;
    } rows[] = {
        {"", V{}},
        {"a", V{"a"}},
        {"a\n", V{"a"}},
        {"a\r\nb", V{"a", "b"}},
        {"a\n\n", V{"a", ""}},
        {"\n", V{""}},
        {"a\rb\n\r", V{"a\rb", "\r"}},
        {"a\r\r\n", V{"a\r"}},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::split_log_lines(r.content), r.lines) << r.content;
}

TEST(RecentTimes, ReadsRfc3339AsAnInstant) {
    const int64_t may1 = 1714557605;  // 2024-05-01T10:00:05Z
    struct Row {
        const char* text;
        std::optional<Instant> at;
    } rows[] = {
        {"1970-01-01T00:00:00Z", Instant{0, 0}},
        {"2000-03-01T00:00:00Z", Instant{951868800, 0}},
        {"1969-12-31T23:59:59Z", Instant{-1, 0}},
        {"2024-05-01T10:00:05Z", Instant{may1, 0}},
        {"2024-05-01t10:00:05z", Instant{may1, 0}},
        {"2024-05-01 10:00:05Z", Instant{may1, 0}},
        {"2024-05-01T12:00:05+02:00", Instant{may1, 0}},
        {"2024-05-01T09:30:05-00:30", Instant{may1, 0}},
        {"2024-05-01T10:00:05.5Z", Instant{may1, 500000000}},
        {"2024-05-01T10:00:05.000000001Z", Instant{may1, 1}},
        {"2024-05-01T10:00:05.1234567899Z", Instant{may1, 123456789}},
        {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
        {"1998-12-31T23:59:60Z", Instant{915148799, 1000000000}},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:60:00Z", std::nullopt},
        {"2024-05-01T10:00:61Z", std::nullopt},
        {"2024-05-01T10:00:05", std::nullopt},
        {"2024-05-01T10:00:05.Z", std::nullopt},
        {"2024-05-01T10:00:05+0200", std::nullopt},
        {"2024-05-01T10:00:05+24:00", std::nullopt},
        {"2024-05-01T10:00:05Z ", std::nullopt},
        {"2024-05-01_10:00:05Z", std::nullopt},
        {"2024-5-01T10:00:05Z", std::nullopt},
        {"+2024-05-01T10:00:05Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::parse_rfc3339(r.text), r.at) << r.text;

    auto leap = zirn::parse_rfc3339("1998-12-31T23:59:60Z");
    EXPECT_GT(*leap, *zirn::parse_rfc3339("1998-12-31T23:59:59.999Z"));
    EXPECT_LT(*leap, *zirn::parse_rfc3339("1999-01-01T00:00:00Z"));
}

TEST(RecentTimes, WritesUtcWholeSeconds) {
    struct Row {
        int64_t seconds;
        const char* text;
    } rows[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1714557605, "2024-05-01T10:00:05Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(zirn::format_utc_seconds(r.seconds), r.text);
        EXPECT_EQ(zirn::parse_rfc3339(r.text), (Instant{r.seconds, 0})) << r.text;
    }
    // Outside four-digit years the text cannot be read back, which refuses the entry.
    EXPECT_EQ(zirn::parse_rfc3339(zirn::format_utc_seconds(253402300800)), std::nullopt);
    EXPECT_EQ(zirn::parse_rfc3339(zirn::format_utc_seconds(-62167219201)), std::nullopt);
}
