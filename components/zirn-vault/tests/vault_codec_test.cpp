/*
 * Pins the text forms of bytes, keys, recovery keys and item ids. Known vectors fix the exact
 * output, round trips cover many lengths and values, and lists of near misses check that a second
 * spelling of the same bytes is refused. The random inputs come from fixed seeds, so a failure
 * repeats on the next run.
 */
#include "zirn/vault_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace zirn::vault {
namespace {

// A refused text is recorded as a failure but does not stop the test; the caller then compares
// against an empty string.
std::string decoded(std::string_view text) {
    std::string out;
    EXPECT_TRUE(base64url_decode(text, out)) << text;
    return out;
}

TEST(Base64Url, Rfc4648Vectors) {
    // Lengths 0 to 6 reach each remainder modulo 3 at least twice, so both short endings and the
    // full group are covered.
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64url_encode(std::string_view(c.bytes)), c.text);
        EXPECT_EQ(decoded(c.text), c.bytes);
    }
    // The two symbols where the URL-safe alphabet differs from standard base64.
    EXPECT_EQ(base64url_encode(std::string("\xfb\xff\xbf", 3)), "-_-_");
    // The bits are 111110 111111 111110 111111, which gives the values 62 and 63 by turns.
    EXPECT_EQ(decoded("-_-_"), std::string("\xfb\xff\xbf", 3));
}

TEST(Base64Url, EveryLengthRoundTrips) {
    std::mt19937 rng(7);
    // The range takes in all three remainders modulo 3 and the 32 bytes of a key.
    for (size_t n = 0; n <= 70; ++n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        std::string text = base64url_encode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(decoded(text), bytes) << n;
    }
}

TEST(Base64Url, RefusesEverySecondSpelling) {
    // "Zg" ends in 32 = 100000 and "Zh" in 33 = 100001. Both would yield the byte 'f' if the four
    // unused bits were ignored, and "Zm8" and "Zm9" would clash in the same way over two bits.
    const char* refused[] = {
        "Zg==",      // padding
        "Zm8=",      // padding
        "Zh",        // unused low bits of the last symbol set
        "Zm9",       // the same with two bytes
        "Z",         // one symbol cannot carry a byte
        "Zm9vY",     // likewise after a full group
        "Zm+v",      // standard base64's alphabet
        "Zm/v",
        "Zm9v ",     // white space
        "Zm\n9v",
    };
    for (const char* text : refused) {
        // Starts non-empty, so the check below shows that a refusal also clears what the caller
        // had in the string.
        std::string out = "left over";
        EXPECT_FALSE(base64url_decode(text, out)) << text;
        EXPECT_TRUE(out.empty());
    }
    std::string out;
    // The length is given so that the zero byte is part of the text; a plain literal would end
    // after two symbols.
    EXPECT_FALSE(base64url_decode(std::string_view("Zm\0v", 4), out));
}

TEST(KeyText, IsStrictBase64UrlOfExactly32Bytes) {
    Key32::Bytes b;
    // Gives 1, 8, 15 up to 218: distinct values that fit a byte without wrapping.
    for (size_t i = 0; i < 32; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    Key32 key(b);
    std::string text = key_text(key);
    // 256 bits need 43 symbols, which hold 258, so two bits of the last symbol are unused.
    EXPECT_EQ(text.size(), 43u);
    std::optional<Key32> back = key_from_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes(), b);

    EXPECT_FALSE(key_from_text(text + "="));
    EXPECT_FALSE(key_from_text(text.substr(0, 42)));                // 31 bytes and a half: not base64url
    // This and the next text are valid base64url of 42 and 44 symbols, so only the size check in
    // key_from_text can refuse them.
    EXPECT_FALSE(key_from_text(base64url_encode(std::string(31, 'k'))));
    EXPECT_FALSE(key_from_text(base64url_encode(std::string(33, 'k'))));
    std::string low = text;
    // The last byte is 218 = 11011010. Its low four bits and two zeros make 101000 = 40, the
    // letter 'o'; the next letter, 'p', is 101001.
    low.back() = static_cast<char>(low.back() + 1);  // only the unused low bits change
    EXPECT_FALSE(key_from_text(low));
}

// Reads exactly 16 characters, so s must not be shorter; anything beyond is ignored.
std::array<unsigned char, 16> bytes16(std::string_view s) {
    std::array<unsigned char, 16> b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(s[i]);
    return b;
}

TEST(RecoveryKey, FormatsAsGroupedBase32) {
    std::array<unsigned char, 16> counting{};
    for (size_t i = 0; i < 16; ++i) counting[i] = static_cast<unsigned char>(i);
    // The first three bytes are 00 01 02. Their first 15 bits are zero, giving "AAA", and the next
    // five are 10000 = 16, giving 'Q'.
    EXPECT_EQ(format_recovery_key(counting).view(), "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4");
    // RFC 4648 section 10: BASE32("fooba") = "MZXW6YTB", BASE32("f") = "MY======".
    EXPECT_EQ(format_recovery_key(bytes16("foobafoobafoobaf")).view(), "MZXW-6YTB-MZXW-6YTB-MZXW-6YTB-MY");
    std::array<unsigned char, 16> ones;
    ones.fill(0xFF);
    // 25 symbols of 11111 are '7'; the last three one bits are padded to 11100, which is '4'.
    EXPECT_EQ(format_recovery_key(ones).view(), "7777-7777-7777-7777-7777-7777-74");
}

TEST(RecoveryKey, ParsesTheWaysPeopleTypeIt) {
    std::array<unsigned char, 16> counting{};
    for (size_t i = 0; i < 16; ++i) counting[i] = static_cast<unsigned char>(i);
    // One key in several spellings. Case is folded, and dashes and white space are skipped
    // wherever they stand, even doubled or at the ends.
    const char* typed[] = {
        "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",
        "aaaq-eaye-auda-ocaj-bifq-ydio-b4",
        "AAAQEAYEAUDAOCAJBIFQYDIOB4",
        "AAAQ EAYE AUDA OCAJ BIFQ YDIO B4",
        "  AAAQ-EAYE-AUDA\nOCAJ-BIFQ-YDIO-B4\r\n",
        "AAAQ\tEAYE\xc2\xa0" "AUDA\xe3\x80\x80OCAJ--BIFQ-YDIO-b4",  // no-break and ideographic space
    };
    for (const char* t : typed) {
        auto got = parse_recovery_key(t);
        // Has to be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(got) << t;
        EXPECT_EQ(*got, counting) << t;
    }
}

TEST(RecoveryKey, RefusesWhatIsNotOne) {
    // Digits outside the alphabet are refused, not read as similar letters such as O or I. The two
    // texts with broken UTF-8 contain a complete valid key, so it is the stray bytes that must
    // cause the refusal.
    const char* refused[] = {
        "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B",    // 25 symbols
        "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4A",  // 27 symbols
        "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B5",   // left-over bits 01
        "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B6",   // left-over bits 10
        "0AAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",
        "1AAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",
        "8AAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",
        "9AAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",
        "\xc3\x89" "AAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",  // a non-ASCII letter
        "AAAQ_EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",
        "\xff" "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4",      // not UTF-8
        "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4\xe3\x80",  // cut inside a character
        "",
    };
    for (const char* t : refused) EXPECT_FALSE(parse_recovery_key(t)) << t;
}

TEST(RecoveryKey, RandomKeysRoundTrip) {
    std::mt19937 rng(11);
    // Random last bytes vary the three bits that share the final symbol with the zero padding.
    for (int round = 0; round < 200; ++round) {
        std::array<unsigned char, 16> b;
        for (auto& x : b) x = static_cast<unsigned char>(rng());
        Secret text = format_recovery_key(b);
        EXPECT_EQ(text.size(), 32u);
        auto back = parse_recovery_key(text.view());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, b);
    }
}

TEST(ItemId, OnlyTheLowercaseIdForm) {
    EXPECT_TRUE(valid_item_id("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    EXPECT_TRUE(valid_item_id("00000000-0000-0000-0000-000000000000"));  // version and variant are not checked
    // Several entries are exactly 36 characters long, so they pass the length test and must fail
    // on a character: the third has '4' at index 8, where a dash belongs. Two others miss the
    // length by one, at 35 and 37.
    const char* refused[] = {
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fA",
        "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1-0",
        "{f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f}",
        "../../../../../../../../../../etc/pa",
        "",
    };
    for (const char* t : refused) EXPECT_FALSE(valid_item_id(t)) << t;
}

}  // namespace
}  // namespace zirn::vault
