/*
 * Feeds fixed tables of byte strings, dates and small PDFs to decode_pdf_text, the date functions
 * and docmdp_permission_of_bytes, and compares each result with a value written beside the input.
 * One test instead sets the decoder against qpdf, byte by byte. certified_pdf builds most of the
 * documents for the last test. The tests share no state, and a failing row prints its input or
 * label while the loop goes on to the next.
 */
#include <gtest/gtest.h>
#include <qpdf/QUtil.hh>

#include "files/doc_fixtures.h"
#include "pdf/mod.h"

using namespace tomel;
using namespace std::string_literals;

TEST(PdfText, ByteOrderMarksAndSubstitution) {
    struct Row {
        // The s suffix keeps embedded zero bytes, which a plain C string would end at. Some
        // literals are split in two because a hex escape swallows following hex digits: "\xBD" "B"
        // must not become \xBDB.
        std::string bytes;
        // Expected UTF-8. Bytes after FE FF are read as UTF-16BE, after EF BB BF as UTF-8, and
        // otherwise as PDFDocEncoding, so the incomplete mark EF BB gives two ordinary characters.
        // F0 80 80 gives three U+FFFD because 80 cannot follow F0, while the cut E2 82 gives one.
        std::string text;
    } rows[] = {
        {""s, ""},
        {"\xFE\xFF\x00\x41\xD8\x00"s, "A\xEF\xBF\xBD"},
        {"\xFE\xFF\x00"s, ""},
        {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},           // a surrogate pair
        {"\xFE\xFF\xD8\x3D\x00\x42"s, "\xEF\xBF\xBD" "B"},           // high surrogate, then a letter
        {"\xFE\xFF\xDC\x00\x00\x43\x00"s, "\xEF\xBF\xBD" "C"},       // lone low surrogate; odd byte dropped
        {"\xEF\xBB\xBF"s, ""},
        {"\xEF\xBB\xBF"s "caf\xC3\xA9"s, "caf\xC3\xA9"},
        {"\xEF\xBB\xBF"s "a\xE2\x82"s "b"s, "a\xEF\xBF\xBD" "b"},      // a cut sequence is one U+FFFD
        {"\xEF\xBB\xBF"s "\xF0\x80\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBB"s, "\xC3\xAF\xC2\xBB"},
        {"\xFE"s, "\xC3\xBE"},
        {"Caf\xE9 \x84 \x93"s "c"s, "Caf\xC3\xA9 \xE2\x80\x94 \xEF\xAC\x81" "c"},  // é, em dash, fi ligature
    };
    for (const Row& r : rows) EXPECT_EQ(decode_pdf_text(r.bytes), r.text) << ::testing::PrintToString(r.bytes);
}

// qpdf's own PDFDocEncoding table is an independent reading of the same standard.
TEST(PdfText, PdfDocEncodingMatchesQpdfForEveryByte) {
    for (int b = 0; b < 256; ++b) {
        if (b == 0xFE || b == 0xEF) continue;  // would start a byte-order mark next to the padding
        // Built by count so that byte 0 still makes a string of length one.
        std::string one(1, static_cast<char>(b));
        EXPECT_EQ(decode_pdf_text("x" + one), QUtil::pdf_doc_to_utf8("x" + one)) << "byte " << b;
    }
    // A fixed value that does not depend on qpdf: byte 84 is the em dash.
    EXPECT_EQ(decode_pdf_text("\x84"), "\xE2\x80\x94");
}

TEST(PdfDate, Vectors) {
    struct Row {
        const char* text;
        // Empty when the text is no date. Month 13, hour 24, second 60 and day 0 are carried over
        // instead: 20231200 is 30 November 2023. A half-written field is dropped, so +051 counts
        // as five hours and 12:00 becomes 07:00 UTC.
        std::optional<int64_t> seconds;
    } rows[] = {
        {"D:2024", 1704067200},
        {"  D:20240101120000Z ", 1704110400},
        {"D:20240101120000+05'30'", 1704090600},
        {"D:20240101120000-08'00", 1704139200},
        {"20240101", 1704067200},
        {"d:2024", std::nullopt},
        {"D:202", std::nullopt},
        {"", std::nullopt},
        {"D:20241", 1704067200},
        {"D:20240101120000+5", 1704110400},
        {"D:20240101120000+051", 1704092400},
        {"D:2023123124", 1704067200},
        {"D:20231301", 1704067200},
        {"D:20231231235960", 1704067200},
        {"D:20231200", 1701302400},
        {"D:19700101000000+01'00'", -3600},
        {"D:20240229", 1709164800},
        {"D:20240101120000123456", 1704110400},
        {"D:00000101", -62167219200},
        {"\xE2\x80\x83" "D:2024\xC2\xA0", 1704067200},
    };
    for (const Row& r : rows) EXPECT_EQ(parse_pdf_date(r.text), r.seconds) << r.text;
}

TEST(PdfDate, Formatting) {
    EXPECT_EQ(format_unix_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_unix_time(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_unix_time(1709164800), "2024-02-29T00:00:00Z");
    // Years outside four digits or before 1970 must not wrap: this is the first second of year
    // 10000, the next line that of year 0.
    EXPECT_EQ(format_unix_time(253402300800), "10000-01-01T00:00:00Z");
    EXPECT_EQ(format_unix_time(-62167219200), "0000-01-01T00:00:00Z");
    EXPECT_EQ(format_pdf_date(0), "D:19700101000000+00'00'");
    EXPECT_EQ(format_pdf_date(1704110400 + 59), "D:20240101120059+00'00'");
    // Round trip through both functions: one second before 31 December 1969, the leap day of 2000,
    // and the last second of 2099.
    for (int64_t t : {int64_t{-86401}, int64_t{951782400}, int64_t{4102444799}})
        EXPECT_EQ(parse_pdf_date(format_pdf_date(t)), t) << t;
}

namespace {

// The references depend on list positions: the signature is object 4, so the first entry of `more`
// is object 5 and the next one 6.
std::string certified_pdf(const std::string& reference, const std::vector<std::string>& more = {}) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 4 0 R >> >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
                                     "<< /Type /Sig /Reference " + reference + " >>"};
    objects.insert(objects.end(), more.begin(), more.end());
    return docs_test::make_pdf(objects);
}

}  // namespace

TEST(DocMdp, OnlyTheIntegerOneInATransformParamsCounts) {
    struct Row {
        const char* what;
        std::string pdf;
        // True needs an integer /P 1 under /TransformParams in some element of a /Reference array.
        // The first row shows that an earlier P 2 does not end the search and that references are
        // followed; the real number 1.0 does not count.
        bool certified;
    } rows[] = {
        {"P 1 in the second reference", certified_pdf("[<< /TransformParams << /P 2 >> >> 5 0 R]",
                                                       {"<< /TransformMethod /DocMDP /TransformParams 6 0 R >>",
                                                        "<< /Type /TransformParams /P 1 >>"}),
         true},
        {"unresolvable element skipped", certified_pdf("[99 0 R << /TransformParams << /P 1 >> >>]"), true},
        {"P 2", certified_pdf("[<< /TransformParams << /P 2 >> >>]"), false},
        {"P 3", certified_pdf("[<< /TransformParams << /P 3 >> >>]"), false},
        {"P missing", certified_pdf("[<< /TransformParams << /V /1.2 >> >>]"), false},
        {"P 1.0", certified_pdf("[<< /TransformParams << /P 1.0 >> >>]"), false},
        {"Reference a dictionary", certified_pdf("<< /TransformParams << /P 1 >> >>"), false},
        {"no Perms", docs_test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
         false},
        {"not a PDF", "%PDF-1.7 garbage, no objects at all", false},
    };
    for (const Row& r : rows) EXPECT_EQ(docmdp_permission_of_bytes(r.pdf), r.certified) << r.what;
}
