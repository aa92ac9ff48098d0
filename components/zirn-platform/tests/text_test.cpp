#include <gtest/gtest.h>

#include "zirn/text.h"

TEST(TrimUnicodeSpace, RemovesEveryKindOfWhiteSpaceAtBothEndsOnly) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"  https://a.example/ \t\n", "https://a.example/"},
        {"\xC2\xA0Tomel\xE3\x80\x80", "Tomel"},            // no-break space, ideographic space
        {"\xE2\x80\xA8 a b \xE2\x80\x89", "a b"},          // line separator, thin space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // zero-width space is not white space
        {"x\xC2", "x\xC2"},                                // a cut sequence stays
        {" \xFF ", "\xFF"},
        {"   ", ""},
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::trim_unicode_space(r.in), r.out) << r.in;
}

TEST(Utf8Lossy, ReplacesOnlyTheBrokenSequences) {
    EXPECT_EQ(zirn::utf8_lossy("\xD0\x9A\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0.pdf"), "\xD0\x9A\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0.pdf");
    EXPECT_EQ(zirn::utf8_lossy("caf\xE9.pdf"), "caf\xEF\xBF\xBD.pdf");                  // Latin-1 e acute
    EXPECT_EQ(zirn::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_EQ(zirn::utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong "/"
    // One U+FFFD for each maximal ill-formed subpart, not for each byte.
    EXPECT_EQ(zirn::utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(zirn::utf8_lossy("\xF0\x9F\x93"), "\xEF\xBF\xBD");
    EXPECT_EQ(zirn::utf8_decode_lossy("\xE2\x82\xAC\xF4\x90"), std::u32string(U"\u20AC\uFFFD\uFFFD"));
    EXPECT_TRUE(zirn::is_valid_utf8("\xF0\x9F\x93\x84 doc"));
    EXPECT_FALSE(zirn::is_valid_utf8("caf\xE9"));
}

TEST(Utf8Shape, TellsACutLastCharacterFromBrokenText) {
    struct Row {
        std::string in;
        zirn::Utf8Shape shape;
    } rows[] = {
        {"", zirn::Utf8Shape::Valid},
        {"\xD0\x9A", zirn::Utf8Shape::Valid},
        {"ab\xE2\x82", zirn::Utf8Shape::CutAtEnd},
        {"ab\xE2\x82x", zirn::Utf8Shape::Invalid},
        {"\xED\xA0", zirn::Utf8Shape::Invalid},  // the start of a surrogate is never a cut character
        {"\xFF", zirn::Utf8Shape::Invalid},
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::utf8_shape(r.in), r.shape) << r.in;
}

TEST(HexLower, TwoDigitsPerByteAppended) {
    std::string out = "id:";
    zirn::hex_lower(std::string("\x00\x0f\xa0\xff", 4), out);
    EXPECT_EQ(out, "id:000fa0ff");
    zirn::hex_lower("", out);
    EXPECT_EQ(out, "id:000fa0ff");
}
