#include <gtest/gtest.h>

#include <cstdint>

#include "zirn/recent_key.h"

namespace {

// Builds an expected hash message the way the key's rule writes it.
struct Message {
    std::string bytes;
    Message& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Message& raw(std::string_view s) { return bytes.append(s), *this; }
    Message& field(std::string_view s) { return u64(s.size()).raw(s); }
};

uint64_t rotr2(uint64_t v) { return (v >> 2) | (v << 62); }

// The rotated length sum over the components, as the rule finishes M.
uint64_t chunk_of(std::initializer_list<size_t> lengths) {
    uint64_t c = 0;
    for (size_t n : lengths) c = rotr2(c + n);
    return c;
}

}  // namespace

TEST(RecentKey, PublishedVectors) {
    struct Row {
        const char* path;
        const char* key;
    } rows[] = {
        {R"(C:\a.pdf)", "r86d0a493a2f092de"},
        {"C:/a.pdf", "r86d0a493a2f092de"},
        {R"(C:\.\a.pdf)", "r86d0a493a2f092de"},
        {R"(\\?\C:\a.pdf)", "r7b4142c79ba86124"},
        {R"(\\server\share\x.pdf)", "r30e03e95a358e24a"},
        {"", "rbd60acb658c79e45"},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::recent_key(r.path), r.key) << r.path;
}

TEST(RecentKey, PublishedMessageBytes) {
    const unsigned char drive[] = {0x05, 0, 0, 0, 0, 0, 0, 0, 0x43, 0x61, 0x2E,
                                   0x70, 0x64, 0x66, 0x01, 0, 0, 0, 0, 0, 0, 0x40};
    EXPECT_EQ(zirn::recent_key_message(R"(C:\a.pdf)"), std::string(reinterpret_cast<const char*>(drive), sizeof drive));
    EXPECT_EQ(zirn::recent_key_message(""), std::string(8, '\0'));
}

TEST(RecentKey, PrefixesAndComponentsInTheMessage) {
    struct Row {
        const char* path;
        std::string message;
    } rows[] = {
        {R"(\\?\UNC\srv\sh\x)", Message().u64(1).field("srv").field("sh").raw("x").u64(chunk_of({1})).bytes},
        {R"(\\?\UNC\srv)", Message().u64(1).field("srv").field("").u64(0).bytes},
        {R"(\\?\UNC/srv\sh)", Message().u64(1).field("srv").field("sh").u64(0).bytes},  // slash within 8 bytes
        {R"(\\?\c:)", Message().u64(2).raw("C").u64(0).bytes},
        {R"(\\?\C:/a/b)", Message().u64(2).raw("C").raw("/a/b").u64(chunk_of({4})).bytes},  // slash is a name byte
        {R"(\\?\pipe\x)", Message().u64(0).field("pipe").raw("x").u64(chunk_of({1})).bytes},
        {R"(\\?\C:x)", Message().u64(0).field("C:x").u64(0).bytes},
        {R"(\\?\C:\.\a)", Message().u64(2).raw("C").raw(".").raw("a").u64(chunk_of({1, 1})).bytes},
        {R"(\\.\COM1)", Message().u64(3).field("COM1").u64(0).bytes},
        {"//./pipe/x", Message().u64(3).field("pipe").raw("x").u64(chunk_of({1})).bytes},
        {"//srv/sh/a.pdf", Message().u64(4).field("srv").field("sh").raw("a.pdf").u64(chunk_of({5})).bytes},
        {R"(\\srv\)", Message().raw("srv").u64(chunk_of({3})).bytes},           // no share: no prefix
        {R"(\\?/x)", Message().u64(4).field("?").field("x").u64(0).bytes},      // not written exactly verbatim
        {"d:rel", Message().u64(5).raw("D").raw("rel").u64(chunk_of({3})).bytes},
        {"/home/ann/a.pdf", Message().raw("home").raw("ann").raw("a.pdf").u64(chunk_of({4, 3, 5})).bytes},
        {"./a/./b/.", Message().raw(".").raw("a").raw("b").u64(chunk_of({1, 1, 1})).bytes},
        {"/a/../b", Message().raw("a").raw("..").raw("b").u64(chunk_of({1, 2, 1})).bytes},
        {"/a/.b/..", Message().raw("a").raw(".b").raw("..").u64(chunk_of({1, 2, 2})).bytes},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::recent_key_message(r.path), r.message) << r.path;
}

TEST(RecentKey, SameFileWrittenTwoWays) {
    struct Row {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        {R"(C:\Docs\a.pdf)", R"(c:\Docs\a.pdf)", true},
        {R"(C:\Docs\a.pdf)", R"(C:/Docs//a.pdf)", true},
        {R"(C:\Docs\a.pdf)", R"(C:\Docs\.\.\a.pdf\)", true},
        {"/home/ann/a.pdf", "/home/ann//./a.pdf", true},
        {R"(\\server\share\x.pdf)", "//server/share/x.pdf", true},
        {R"(C:\Docs\a.pdf)", R"(C:\docs\a.pdf)", false},
        {R"(C:\Docs\a.pdf)", R"(\\?\C:\Docs\a.pdf)", false},
        {R"(\\?\C:\Docs\a.pdf)", R"(\\?\C:\Docs\.\a.pdf)", false},
        {R"(\\?\C:\Docs\a.pdf)", R"(\\?\C:\Docs/a.pdf)", false},
        {"/home/ann/a.pdf", "/home/ann/x/../a.pdf", false},
        {"a.pdf", "./a.pdf", false},
        {"/ab/c", "/a/bc", false},  // the length sum keeps component borders apart
    };
    for (const Row& r : rows)
        EXPECT_EQ(zirn::recent_key(r.a) == zirn::recent_key(r.b), r.same) << r.a << " vs " << r.b;
}

TEST(RecentKey, ShapeIsRAndSixteenLowerHexDigits) {
    for (const char* p : {"/", "/home/ann/Ünïcode.pdf", "x", R"(\\?\UNC\)", "\xFF\xFE"}) {
        std::string key = zirn::recent_key(p);
        ASSERT_EQ(key.size(), 17u) << p;
        EXPECT_EQ(key[0], 'r');
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 1), std::string::npos) << key;
    }
}
