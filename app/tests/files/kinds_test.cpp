/*
 * Checks how a document's kind is decided from its first bytes, its name and, for a ZIP, its
 * directory, and which sentence explains a refusal. The kind tables write real files and send them
 * through sniff_document_kind. The ZIP tests work mainly in memory, where read_zip_container lists
 * the entries and classify_zip judges them. Both ways end in outcome, which makes one string of a
 * kind or a refusal, so a table needs a single column for either. Damaged archives are good ones
 * that were cut short or had bytes overwritten at offsets fixed by the ZIP format.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <variant>
#include <vector>

#include "files/doc_fixtures.h"
#include "files/kinds.h"
#include "files/zipdir.h"

using namespace tomel;
using docs_test::make_mobi;
using docs_test::make_zip;
using docs_test::TempDir;
using docs_test::ZipItem;
using docs_test::ZipOptions;

namespace {

std::string outcome(const Result<DocumentKind>& r) { return r ? std::string("kind ") + kind_name(*r) : r.error(); }

// The name matters as well as the bytes: the same text is Markdown as notes.md and refused as
// notes.txt.
std::string sniff_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
    docs_test::write_file(dir / name, bytes);
    return outcome(sniff_document_kind(FileRef::path(dir / name)));
}

std::string utf8_text(size_t n) {
    std::string s;
    while (s.size() < n) s += "# Notes\nPlain words, and \xC3\xA9t\xC3\xA9.\n";
    // The cut counts bytes, not characters. A round is 32 bytes, so 300 = 9 * 32 + 12 and 100 = 3
    // * 32 + 4 both end in plain letters; a remainder of 26 or 29 would split an accented one.
    return s.substr(0, n);
}

// The mimetype entry is enough to make the archive an EPUB. The added entries hold a dummy byte
// because their names are what counts.
std::string epub_zip(const std::vector<std::string>& more) {
    std::vector<ZipItem> items{{"mimetype", "application/epub+zip"}};
    for (const std::string& n : more) items.push_back({n, "x"});
    return make_zip(items);
}

struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::string expected;
};

}  // namespace

TEST(Kinds, EachKindAndEachRefusalFromItsBytes) {
    // 6 + 1016 = 1022 bytes come before the euro sign, so a head of 1024 bytes holds two of its
    // three. A character cut by the end of the head must not count as invalid UTF-8.
    std::string cut = "caf\xC3\xA9 " + std::string(1016, 'a') + "\xE2\x82\xAC tail";  // the euro sign spans bytes 1022..1024
    // The mixed cases fix the order of the checks: %PDF- in the head wins over a Markdown name and
    // over a ZIP that stores a PDF. It must fit whole: after 1000 bytes it ends at 1005, after
    // 1020 it would end at 1025, past the 1024 of the head. The zero-byte case passes its length,
    // 18, because the literal would otherwise stop at the zero. A ZIP is a comic with
    // ComicInfo.xml at the top, or when only pictures remain once folders, Mac and dot files are
    // left out.
    std::vector<Case> cases = {
        {"plain PDF", "a.pdf", "%PDF-1.7\n1 0 obj\n", "kind pdf"},
        {"junk before %PDF-", "a.pdf", std::string(1000, 'j') + "%PDF-1.4", "kind pdf"},
        {"%PDF- starting at 1020 does not fit the head", "a.pdf", std::string(1020, 'j') + "%PDF-1.4",
         "it is not a PDF or a book Tomel reads"},
        {"text with a .pdf name", "report.pdf", "Just some text, no document.\n", "it is not a PDF or a book Tomel reads"},
        {"empty", "a.pdf", "", "it is empty"},
        {"markdown", "notes.md", utf8_text(300), "kind markdown"},
        {"same text as .txt", "notes.txt", utf8_text(300), "it is not a PDF or a book Tomel reads"},
        {"upper-case extension", "NOTES.MD", utf8_text(300), "kind markdown"},
        {"head cuts a character in two", "long.markdown", cut, "kind markdown"},
        {"invalid UTF-8 in the middle", "bad.md", "ok \xFF\xFE broken", "it is not a PDF or a book Tomel reads"},
        {"zero byte then %PDF-", "odd.md", std::string("text\0more %PDF-1.5", 18), "kind pdf"},
        {"markdown name beginning %PDF-", "x.md", "%PDF-1.4 hello", "kind pdf"},
        {"hidden file is no markdown name", ".md", utf8_text(100), "it is not a PDF or a book Tomel reads"},
        {"FictionBook after BOM, declaration, comment", "b.fb2",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made -->\n <FictionBook xmlns=\"x\">", "kind fb2"},
        {"FictionBook after white space", "b.fb2", "\n\t <FictionBook>", "kind fb2"},
        {"another element before FictionBook", "b.fb2", "<?xml version=\"1.0\"?><html><FictionBook>",
         "it is not a PDF or a book Tomel reads"},
        {"text before the first tag", "b.fb2", "hello <FictionBook>", "it is not a PDF or a book Tomel reads"},
        {"Mobipocket", "b.mobi", make_mobi(0), "kind mobi"},
        {"Mobipocket with encryption", "b.azw", make_mobi(2), "it is protected (DRM), and Tomel cannot read protected books"},
        {"Mobipocket header cut before record 0's offset", "b.mobi", make_mobi(0).substr(0, 75),
         "it is not a complete Kindle book"},
        {"Mobipocket cut inside record 0", "b.mobi", make_mobi(0, 13), "it is not a complete Kindle book"},
        {"Mobipocket record 0 past the end", "b.mobi", make_mobi(0).substr(0, 86), "it is not a complete Kindle book"},
        {"EPUB by its mimetype entry alone", "b.epub", epub_zip({"OEBPS/a.xhtml"}), "kind epub"},
        {"EPUB by its container alone", "b.zip", make_zip({{"a.xhtml", "x"}, {"META-INF/container.xml", "x"}}),
         "kind epub"},
        {"EPUB with rights.xml in any case", "b.epub", epub_zip({"META-INF/container.xml", "Meta-Inf/Rights.XML"}),
         "it is protected (DRM), and Tomel cannot read protected books"},
        {"XPS by .fdseq anywhere, pictures or not", "d.xps",
         make_zip({{"a.png", "x"}, {"Documents/1/FixedDoc.FDSEQ", "x"}}), "kind xps"},
        {"comic with ComicInfo.xml at the top", "c.cbz",
         make_zip({{"ComicInfo.xml", "x"}, {"p1.JPG", "x"}, {"p2.webp", "x"}}), "kind cbz"},
        {"ComicInfo.xml inside a folder", "c.cbz", make_zip({{"p1.jpg", "x"}, {"info/ComicInfo.xml", "x"}}),
         "it is a ZIP file that is not a book Tomel reads"},
        {"comic beside __MACOSX, dot files and folders", "c.cbz",
         make_zip({{"pages/", ""}, {"pages/01.png", "x"}, {"__MACOSX/pages/._01.png", "x"}, {"pages/.DS_Store", "x"}}),
         "kind cbz"},
        {"zipped FictionBook", "b.fb2.zip", make_zip({{"book/", ""}, {"book/Book.FB2", "x"}}), "kind fb2"},
        {"FictionBook beside a picture", "b.zip", make_zip({{"Book.fb2", "x"}, {"cover.jpg", "x"}}),
         "it is a ZIP file that is not a book Tomel reads"},
        {"folders only", "b.zip", make_zip({{"a/", ""}, {"a/b/", ""}}), "it is a ZIP file that is not a book Tomel reads"},
        {"word-processor file", "report.docx", make_zip({{"[Content_Types].xml", "x"}, {"word/document.xml", "x"}}),
         "it is a ZIP file that is not a book Tomel reads"},
        {"PDF stored as a ZIP's first entry", "x.zip", make_zip({{"a.pdf", "%PDF-1.4 stored"}}), "kind pdf"},
    };
    TempDir dir;
    // Several cases share a name such as a.pdf, so each file is sniffed before the next one takes
    // its place.
    for (const Case& c : cases) EXPECT_EQ(sniff_file(dir, c.name, c.bytes), c.expected) << c.what;
}

TEST(Kinds, FilesThatCannotBeReadAreRefused) {
    TempDir dir;
    mkdir((dir / "folder.pdf").c_str(), 0755);
    // Sniffing gives no system reason: a folder, a missing file and a content address share one
    // sentence, while check_pdf_file names the reason for a missing file.
    EXPECT_EQ(outcome(sniff_document_kind(FileRef::path(dir / "folder.pdf"))), "it cannot be read");
    EXPECT_EQ(outcome(sniff_document_kind(FileRef::path(dir / "missing.pdf"))), "it cannot be read");
    EXPECT_EQ(outcome(sniff_document_kind(FileRef::content_address("content://docs/1"))), "it cannot be read");
    // A FIFO must not hang the command thread.
    mkfifo((dir / "pipe.pdf").c_str(), 0600);
    // A blocking open for reading would wait for a writer, and none comes. A non-blocking one
    // succeeds and the first read returns nothing, which looks the same as an empty file.
    EXPECT_EQ(outcome(sniff_document_kind(FileRef::path(dir / "pipe.pdf"))), "it is empty");
}

TEST(Kinds, MarkdownNames) {
    // What follows the last dot decides, as a whole and in upper or lower case. Something must
    // stand before that dot: in ..md it is another dot, in .md there is nothing.
    struct Row {
        const char* name;
        bool markdown;
    } rows[] = {{"a.md", true},          {"a.MKD", true},     {"a.mdown", true},     {"a.Markdown", true},
                {"dir/x.md", true},      {"..md", true},      {".md", false},        {"a.txt", false},
                {"a.md.txt", false},     {"a.", false},       {"md", false},         {"a.markdowns", false}};
    for (const Row& r : rows) EXPECT_EQ(is_markdown_name(r.name), r.markdown) << r.name;
}

TEST(Kinds, BookEntriesLeaveOutFoldersMacJunkAndDotFiles) {
    // The survivors keep their order. The Mac folder is matched from the start of the path, so
    // x__macosx stays.
    EXPECT_EQ(book_entries({"a/", "__macosx/a/x.png", ".hidden", "a/.b", "a/c.png", "d.xml", "x__macosx/e.png"}),
              (std::vector<std::string>{"a/c.png", "d.xml", "x__macosx/e.png"}));
}

TEST(Kinds, PdfOnlyCheckOfRestoredCopies) {
    TempDir dir;
    docs_test::write_file(dir / "a.pdf", std::string(500, ' ') + "%PDF-1.7");
    docs_test::write_file(dir / "b.pdf", "not one");
    docs_test::write_file(dir / "c.pdf", "");
    // No value means that the file passed; a string is the reason for refusing it. The marker need
    // not be at the start, and here 500 spaces precede it.
    EXPECT_EQ(check_pdf_file(FileRef::path(dir / "a.pdf")), std::nullopt);
    EXPECT_EQ(check_pdf_file(FileRef::path(dir / "b.pdf")), "it is not a PDF");
    EXPECT_EQ(check_pdf_file(FileRef::path(dir / "c.pdf")), "it is empty");
    EXPECT_EQ(check_pdf_file(FileRef::path(dir / "gone.pdf")), "it cannot be read (entity not found)");
    EXPECT_EQ(check_pdf_file(FileRef::content_address("content://x/1")), "it cannot be read");
}

// --- the ZIP container ----------------------------------------------------------

namespace {

// Reads the directory, then classifies. An error of the first step is returned as it is, so a
// damaged archive does not reach classify_zip.
std::string zip_outcome(const std::string& bytes) {
    MemorySource src(bytes);
    auto entries = read_zip_container(src);
    if (!entries) return entries.error();
    return outcome(classify_zip(std::string_view(bytes).substr(0, 1024), *entries));
}

// Empty contents keep an archive of 50001 entries small; the count is what is tested.
std::vector<ZipItem> pictures(size_t n) {
    std::vector<ZipItem> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back({"p" + std::to_string(i) + ".jpg", ""});
    return items;
}

}  // namespace

TEST(Zip, EntryCountLimit) {
    // The limit is inclusive. The third archive has to be refused with the same number although
    // its count is read by way of the ZIP64 record.
    EXPECT_EQ(zip_outcome(make_zip(pictures(50000))), "kind cbz");
    EXPECT_EQ(zip_outcome(make_zip(pictures(50001))), "it is a ZIP file of 50001 entries, more than any book has");
    EXPECT_EQ(zip_outcome(make_zip(pictures(50001), {.zip64 = true})),
              "it is a ZIP file of 50001 entries, more than any book has");
}

TEST(Zip, Zip64ArchivesAreReadThroughTheirOwnEndRecord) {
    std::vector<ZipItem> book{{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", "<c/>"},
                              {"OEBPS/ch1.xhtml", "<html/>"}};
    std::string zip64 = make_zip(book, {.zip64 = true});
    EXPECT_EQ(zip_outcome(zip64), "kind epub");
    MemorySource src(zip64);
    auto entries = read_zip_container(src);
    ASSERT_TRUE(entries) << entries.error();
    // The number is the unpacked size: 20 bytes for the mimetype text, 4 and 7 for the two stubs.
    EXPECT_EQ(*entries, (std::vector<ZipEntry>{{"mimetype", 20}, {"META-INF/container.xml", 4}, {"OEBPS/ch1.xhtml", 7}}));

    TempDir dir;
    EXPECT_EQ(sniff_file(dir, "big.epub", zip64), "kind epub");
}

TEST(Zip, UnpackedSizeLimitCountsZip64Sizes) {
    // 2^31, so two entries make 2^32 bytes, which still passes, and one byte more does not. The
    // third value of an item is the size the entry claims; its real content is one byte.
    uint64_t half = 2147483648ull;
    EXPECT_EQ(zip_outcome(make_zip({{"a.jpg", "x", half}, {"b.jpg", "x", half}})), "kind cbz");  // exactly 4 GiB
    EXPECT_EQ(zip_outcome(make_zip({{"a.jpg", "x", half}, {"b.jpg", "x", half + 1}})),
              "it is a ZIP file that unpacks to more than any book needs");
    // 2^64 - 1 does not fit the 32-bit size field and has to come from the ZIP64 extra field. Two
    // of them added in 64 bits wrap to 2^64 - 2, which is still over the limit.
    EXPECT_EQ(zip_outcome(make_zip({{"a.jpg", "x", ~0ull}, {"b.jpg", "x", ~0ull}})),
              "it is a ZIP file that unpacks to more than any book needs");
}

TEST(Zip, EndRecordIsFoundBehindTheLongestComment) {
    // The comment length is a 16-bit field, so 65535 is the longest. With the 22 bytes of the end
    // record the search must reach back 65557 bytes, and the 20-byte ZIP64 locator lies in front
    // of that.
    EXPECT_EQ(zip_outcome(make_zip({{"a.png", "x"}}, {.comment = 65535})), "kind cbz");
    EXPECT_EQ(zip_outcome(make_zip({{"a.png", "x"}}, {.zip64 = true, .comment = 65535})), "kind cbz");
    // The stray bytes put the end record 65600 + 22 = 65622 bytes from the end, farther than a
    // comment can.
    EXPECT_EQ(zip_outcome(make_zip({{"a.png", "x"}}) + std::string(65600, 'z')), "it is a damaged ZIP file");
}

TEST(Zip, DamagedArchives) {
    std::string good = make_zip({{"a.png", "x"}, {"b.png", "y"}});
    size_t eocd = good.rfind("PK\x05\x06");
    size_t dir = good.find("PK\x01\x02");
    // Replaces bytes one for one, so the offsets found above stay right. A literal becomes a
    // string only up to its first zero byte, which is why rows such as the 16 MiB one pass a
    // length.
    auto with = [&](size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    std::string zip64 = make_zip({{"a.png", "x"}}, {.zip64 = true});
    size_t locator = zip64.rfind("PK\x06\x07");
    // The entry's extra field shrunk to 8 bytes: the ZIP64 block header and half its size.
    std::string cut_extra = make_zip({{"a.png", "x", 1ull << 33}});
    // Byte 30 of a directory header is the low byte of the extra field's length. The size 2^33
    // does not fit 32 bits, so it can only be read from that field.
    cut_extra[cut_extra.find("PK\x01\x02") + 30] = 8;

    // In the end record, byte 10 starts the number of entries, 12 the directory size and 16 the
    // directory offset; in a directory header, byte 28 starts the name length. Numbers are
    // little-endian, so 01 00 00 01 is 16777217, one more than 16 MiB. An offset of all ones says
    // that the real one is in the ZIP64 record, which that archive lacks.
    struct Row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"end record cut short", good.substr(0, eocd + 15)},
        {"no end record", good.substr(0, eocd)},
        {"directory offset past the end", with(eocd + 16, "\xF0\xFF\xFF\x00")},
        {"directory larger than 16 MiB", with(eocd + 12, std::string("\x01\x00\x00\x01", 4))},
        {"directory header signature", with(dir, "PK\x01\x03")},
        {"more entries than the directory holds", with(eocd + 10, std::string("\x03\x00", 2))},
        {"name running past the directory", with(dir + 28, std::string("\xFF\x00", 2))},
        {"ZIP64 marks without a locator", with(eocd + 16, "\xFF\xFF\xFF\xFF")},
        {"ZIP64 locator pointing elsewhere", [&] {
             std::string s = zip64;
             // Byte 8 of the locator starts the offset of the ZIP64 end record.
             s[locator + 8] = 1;
             return s;
         }()},
        {"ZIP64 size block shorter than 8 bytes", cut_extra},
    };
    for (const Row& r : rows) EXPECT_EQ(zip_outcome(r.bytes), "it is a damaged ZIP file") << r.what;
}

TEST(Zip, DirectoryReaderNamesAndZip64Blocks) {
    std::string zip = make_zip({{"caf\xC3\xA9.png", "x"}, {"bad\xFF.png", "yy"}, {"big.png", "z", 4000000000ull}},
                               {.zip64 = true});
    size_t dir_at = zip.find("PK\x01\x02");
    // This mark opens the ZIP64 end record, not the plain one. It follows the directory directly,
    // so the slice up to it is the directory alone.
    size_t eocd = zip.rfind("PK\x06\x06");
    std::string_view dir = std::string_view(zip).substr(dir_at, eocd - dir_at);
    auto entries = read_zip_directory(dir, 3);
    ASSERT_TRUE(entries) << entries.error();
    // The byte FF is not UTF-8 and becomes U+FFFD, so a listed name can differ from the stored
    // one.
    EXPECT_EQ(*entries, (std::vector<ZipEntry>{{"caf\xC3\xA9.png", 1}, {"bad\xEF\xBF\xBD.png", 2}, {"big.png", 4000000000ull}}));
    // A count higher than the headers present is an error, not a short list.
    EXPECT_FALSE(read_zip_directory(dir, 4));
    EXPECT_TRUE(has_zip64_locator(std::string(20, 'x').replace(0, 4, "PK\x06\x07") + "PK\x05\x06", 20));
    // The locator takes the 20 bytes before the end record. Only 4 are there, so the answer must
    // be no, without reading ahead of the buffer.
    EXPECT_FALSE(has_zip64_locator("PK\x06\x07PK\x05\x06", 4));
}
