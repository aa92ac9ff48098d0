// The metadata step of saving: the update it appends, judged by qpdf and
// pdfinfo and read back with plain text searches; and the files it leaves
// alone, with or without its one standard-error line.
#include <gtest/gtest.h>

#include <chrono>

#include "save/meta.h"
#include "pdf_fixture.h"
#include "zirn/xmp.h"

using fixture::document;
using fixture::Obj;
using tomel::SaveIdentity;
using tomel::document_metadata_update;
using tomel::testing::read_file;

namespace {

constexpr std::int64_t kWhen = 1709211909;  // 2024-02-29T13:05:09Z
const std::string kSoftware = "Kestrune Tomel 0.8.0";
const std::string kStamp = "2024-02-29T13:05:09Z";
// A refusal prints kLine, then the reason, then kLineEnd, all on one line. The tests cut the
// reason out between the two.
const std::string kLine = "tomel: the save's Info and XMP were not written (";
const std::string kLineEnd = "); saved as the window made it\n";
// A save with the name switched off: the software is named, the person is not.
const SaveIdentity kAnon{kSoftware, std::nullopt};

// Length counts the data alone. The line break before endstream is not part of it.
std::string stream(const std::string& dict_entries, const std::string& data) {
    return "<<" + dict_entries + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream";
}

// An object of the newest section as written: its text between "n g obj\n"
// and "\nendobj".
std::string newest_object(const std::string& pdf, int number) {
    // Only the newest section is consulted, so an object the save did not rewrite gives the marker
    // text and not its older version. The 4 steps over "obj\n". The object must stand in the file
    // in plain form, not inside an object stream.
    auto section = fixture::newest_section(pdf);
    auto it = section.find(number);
    if (it == section.end()) return "<not in the newest section>";
    const std::size_t body = pdf.find("obj\n", it->second.offset) + 4;
    return pdf.substr(body, pdf.find("\nendobj", body) - body);
}

// Searches from the newest section onwards, so an older trailer cannot answer. Gives -1 when the
// key is absent or its value is not a reference, as with an Info dictionary written directly in
// the trailer.
int trailer_reference(const std::string& pdf, const std::string& key) {
    const std::size_t at = fixture::last_startxref(pdf);
    std::smatch m;
    const std::string tail = pdf.substr(at);
    if (!std::regex_search(tail, m, std::regex("/" + key + " (\\d+) 0 R"))) return -1;
    return std::stoi(m[1]);
}

std::string packet_of(const std::string& metadata_object) {
    // The 7 steps over "stream\n". The end is searched from the back, so the packet's own text
    // cannot cut it short. The bytes are returned as they are, so comparing them with XML also
    // shows that the stream is not compressed.
    const std::size_t data = metadata_object.find("stream\n") + 7;
    return metadata_object.substr(data, metadata_object.rfind("\nendstream") - data);
}

// The judges' view of a written file: qpdf's check and pdfinfo's Info.
void judge(const std::string& out) {
    fixture::Folder folder;
    const std::string path = fixture::quoted(folder.write("saved.pdf", out));
    auto check = fixture::run("qpdf --check " + path);
    EXPECT_EQ(check.status, 0) << check.output;
    // The option prints dates in ISO form, which lets ModDate be compared with kStamp directly.
    // The padding in the expected lines is that of pdfinfo's columns.
    auto info = fixture::run("pdfinfo -isodates " + path);
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Producer:        " + kSoftware + "\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("ModDate:         " + kStamp + "\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Metadata Stream: yes"), std::string::npos) << info.output;
    // pdfinfo finds our packet through the catalog.
    auto meta = fixture::run("pdfinfo -meta " + path);
    EXPECT_NE(meta.output.find("<pdf:Producer>" + kSoftware + "</pdf:Producer>"), std::string::npos) << meta.output;
}

// What one save gave: out is the complete file, or nothing when the metadata step declined, and
// err is whatever it printed meanwhile.
struct Saved {
    std::optional<std::string> out;
    std::string err;
};

// Runs the step with standard error captured, so that a test can tell a silent refusal from one
// with a reason. The time is fixed by default, which makes the dates in the output exact.
Saved save(const std::string& pdf, const SaveIdentity& who = kAnon, std::int64_t when = kWhen) {
    testing::internal::CaptureStderr();
    // The update is what follows the given bytes; the file is both.
    std::optional<std::string> tail = document_metadata_update(pdf, who, when);
    Saved s{tail ? std::optional<std::string>(pdf + *tail) : std::nullopt, {}};
    s.err = testing::internal::GetCapturedStderr();
    return s;
}

// Holds what a save must replace, the producer and two dates, and what it must keep, the PDF/A
// part and conformance. Both dates have the same old value, so a test replaces the first match
// twice to change both.
const std::string kPdfaPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
    " xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"><pdf:Producer>Old Producer</pdf:Producer>"
    "<xmp:ModifyDate>2020-01-01T00:00:00Z</xmp:ModifyDate><xmp:MetadataDate>2020-01-01T00:00:00Z</xmp:MetadataDate>"
    "<pdfaid:part>2</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance></rdf:Description></rdf:RDF></x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

TEST(WriteDocumentMetadata, NoInfoAndNoPacket) {
    const std::string pdf = fixture::classic_pdf(document("<</Type /Catalog /Pages 2 0 R /PageLayout /SinglePage>>"),
                                                 "/Root 1 0 R");
    Saved s = save(pdf);
    ASSERT_TRUE(s.out) << s.err;
    EXPECT_EQ(s.err, "");
    const std::string& out = *s.out;
    // The original bytes are an untouched prefix of the result; everything new is appended.
    EXPECT_EQ(out.compare(0, pdf.size(), pdf), 0);
    judge(out);

    // Info is object 5, the packet 6, the catalog brought in with its keys in order.
    auto section = fixture::newest_section(out);
    EXPECT_EQ(section.size(), 3u);
    EXPECT_EQ(trailer_reference(out, "Info"), 5);
    EXPECT_EQ(trailer_reference(out, "Root"), 1);
    EXPECT_EQ(newest_object(out, 5), "<</Producer (Kestrune Tomel 0.8.0)/ModDate (D:20240229130509Z)>>");
    // The catalog is rewritten because it had no Metadata entry; the new key goes after the
    // existing ones.
    EXPECT_EQ(newest_object(out, 1), "<</Type /Catalog/Pages 2 0 R/PageLayout /SinglePage/Metadata 6 0 R>>");
    const std::string metadata = newest_object(out, 6);
    EXPECT_EQ(metadata.rfind("<</Type /Metadata/Subtype /XML/Length ", 0), 0u) << metadata;
    EXPECT_EQ(metadata.find("/Filter"), std::string::npos);
    EXPECT_EQ(packet_of(metadata), zirn::build_xmp_packet(kSoftware, kStamp, {}, std::nullopt, std::nullopt));
    // Newest first: the new section, then the original one it points back to.
    EXPECT_EQ(fixture::section_chain(out),
              (std::vector<std::size_t>{fixture::last_startxref(out), fixture::last_startxref(pdf)}));
}

// Producer is replaced where it stood and ModDate, which was missing, goes at the end. The other
// values are copied as spelled, so the title stays in hex and Author stays a reference.
TEST(WriteDocumentMetadata, InfoEntriesKeepTheirOrderAndSpelling) {
    // Title outside ASCII, a custom key, an old Producer in the middle, a
    // creation date and an author referred to.
    const std::string info =
        "<</Title <FEFF00C9006C00E9> /Producer (Old) /Custom (keep me) /Author 6 0 R /CreationDate (D:20010203040506+01'00')"
        " /Creator (Writer & Co)>>";
    const std::string pdf = fixture::classic_pdf(
        document("<</Type /Catalog /Pages 2 0 R>>", {{5, info}, {6, "(Ann)"}}), "/Root 1 0 R /Info 5 0 R");
    Saved s = save(pdf, {kSoftware, "Bo & \"Cy\""});
    ASSERT_TRUE(s.out) << s.err;
    const std::string& out = *s.out;
    judge(out);
    // The changed Info gets a new number, 7, and the trailer points there; the old object 5 is not
    // rewritten.
    EXPECT_EQ(trailer_reference(out, "Info"), 7);
    EXPECT_EQ(newest_object(out, 7),
              "<</Title <FEFF00C9006C00E9>/Producer (Kestrune Tomel 0.8.0)/Custom (keep me)/Author 6 0 R"
              "/CreationDate (D:20010203040506+01'00')/Creator (Writer & Co)/ModDate (D:20240229130509Z)>>");
    // The packet needs the values themselves, so here the title is decoded to UTF-8 and the
    // author's reference is followed to "Ann". The creation time moves to UTC: 04:05:06 at +01'00'
    // becomes 03:05:06Z.
    zirn::XmpDocumentTexts texts{"Writer & Co", "\xC3\x89l\xC3\xA9", "Ann"};
    EXPECT_EQ(packet_of(newest_object(out, 8)),
              zirn::build_xmp_packet(kSoftware, kStamp, texts, std::string("Bo & \"Cy\""),
                                     std::string("2001-02-03T03:05:06Z")));
}

// A packet that can be patched keeps its object number, 9, so the catalog's reference stays right
// and the catalog is not written again. The new Info takes the next free number, 10. A compressed
// packet comes back uncompressed, with the same text as the plain one.
TEST(WriteDocumentMetadata, AnExistingPacketIsPatchedInPlace) {
    struct Row {
        const char* name;
        std::string dict;
        std::string data;
    } rows[] = {
        {"plain", "/Type /Metadata /Subtype /XML", kPdfaPacket},
        {"compressed", "/Type /Metadata /Subtype /XML /Filter /FlateDecode", fixture::deflate(kPdfaPacket)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string pdf = fixture::classic_pdf(
            document("<</Type /Catalog /Metadata 9 0 R /Pages 2 0 R>>", {{9, stream(r.dict, r.data)}}), "/Root 1 0 R");
        Saved s = save(pdf, {kSoftware, "Ann & Bo"});
        ASSERT_TRUE(s.out) << s.err;
        const std::string& out = *s.out;
        judge(out);
        // Only the new Info and the packet under its old number; the catalog is untouched.
        auto section = fixture::newest_section(out);
        std::set<int> numbers;
        for (auto& [n, e] : section) numbers.insert(n);
        EXPECT_EQ(numbers, (std::set<int>{9, 10}));
        std::string expected = kPdfaPacket;
        expected.replace(expected.find("Old Producer"), 12, kSoftware);
        // Replaces 20 characters, the length of the time. Once the first date is changed, the same
        // search finds the second.
        expected.replace(expected.find("2020-01-01T00:00:00Z"), 20, kStamp);
        expected.replace(expected.find("2020-01-01T00:00:00Z"), 20, kStamp);
        // The name goes in just before the description closes, with its ampersand escaped for XML.
        // The rest of the packet must match byte for byte.
        expected.insert(expected.find("</rdf:Description>"),
                        "<zirn:lastSavedBy xmlns:zirn=\"" + std::string(zirn::zirn_namespace()) +
                            "\">Ann &amp; Bo</zirn:lastSavedBy>");
        EXPECT_EQ(packet_of(newest_object(out, 9)), expected);
    }
}

// The prefix is xap, but the namespace address is the one usually bound to xmp. Looking for the
// prefix alone would miss both dates and add a second pair. One date is an attribute and the other
// an element, and each is changed where it stands.
TEST(WriteDocumentMetadata, APacketWithTheOlderXapPrefixKeepsOneDateOfEach) {
    const std::string packet =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:xap=\"http://ns.adobe.com/xap/1.0/\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\""
        " xap:MetadataDate=\"2020-01-01T00:00:00Z\"><pdf:Producer>Old Producer</pdf:Producer>"
        "<xap:ModifyDate>2020-01-01T00:00:00Z</xap:ModifyDate></rdf:Description></rdf:RDF></x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>";
    const std::string pdf = fixture::classic_pdf(
        document("<</Type /Catalog /Metadata 9 0 R /Pages 2 0 R>>", {{9, stream("/Type /Metadata /Subtype /XML", packet)}}),
        "/Root 1 0 R");
    Saved s = save(pdf);
    ASSERT_TRUE(s.out) << s.err;
    judge(*s.out);
    std::string expected = packet;
    expected.replace(expected.find("Old Producer"), 12, kSoftware);
    expected.replace(expected.find("2020-01-01T00:00:00Z"), 20, kStamp);
    expected.replace(expected.find("2020-01-01T00:00:00Z"), 20, kStamp);
    EXPECT_EQ(packet_of(newest_object(*s.out, 9)), expected);
}

TEST(WriteDocumentMetadata, APacketThatCannotBePatchedKeepsItsClaims) {
    // The description closes itself, so there is no end tag before which anything could be
    // inserted.
    const std::string self_closed =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" pdfaid:part=\"1\""
        " pdfaid:conformance=\"A\"/></rdf:RDF></x:xmpmeta>";
    std::string latin1 = kPdfaPacket;  // a byte that is not UTF-8 in the producer's name
    // 0xD6 opens a two-byte character in UTF-8, but the letter "l" follows instead of a second
    // byte, so the packet is not valid text.
    latin1.replace(latin1.find("Old Producer"), 3, "\xD6ld");
    struct Row {
        const char* name;
        std::string packet;
        const char* part;
    } rows[] = {
        {"no description end to patch", self_closed, "pdfaid:part=\"1\""},
        {"not UTF-8", latin1, "<pdfaid:part xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">2</pdfaid:part>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string pdf = fixture::classic_pdf(
            document("<</Type /Catalog /Pages 2 0 R /Metadata 9 0 R>>", {{9, stream("/Type /Metadata", r.packet)}}),
            "/Root 1 0 R");
        Saved s = save(pdf);
        ASSERT_TRUE(s.out) << s.err;
        judge(*s.out);
        const std::string packet = packet_of(newest_object(*s.out, 9));
        const std::string fresh = zirn::build_xmp_packet(kSoftware, kStamp, {}, std::nullopt, std::nullopt);
        // Such a packet is replaced by a freshly built one. Up to the end of its description it
        // must equal the fresh packet, so the PDF/A claims carried over can only come after the
        // standard entries.
        EXPECT_EQ(packet.compare(0, fresh.find("</rdf:Description>"), fresh, 0, fresh.find("</rdf:Description>")), 0);
        EXPECT_NE(packet.find(r.part), std::string::npos) << packet;
        // Without its first letter the search matches both spellings of the old producer, so
        // neither may have been carried over.
        EXPECT_EQ(packet.find("ld Producer"), std::string::npos);
    }
}

// Here the catalog and Info cannot be copied from a plain place in the file; they have to be read
// out of the object stream first. The rewritten ones are then appended as ordinary objects.
TEST(WriteDocumentMetadata, CrossReferenceStreamsAndObjectStreams) {
    // The catalog and Info inside a compressed object stream; Info's order kept.
    const std::string pdf = fixture::xref_stream_pdf(
        {fixture::page_objects()[2]},
        {{1, "<</Type /Catalog /Pages 2 0 R /Lang (en)>>"}, fixture::page_objects()[0], fixture::page_objects()[1],
         {5, "<</Title (T) /ModDate (D:2000) /Zed 1>>"}},
        "/Root 1 0 R /Info 5 0 R /ID [<AA><BB>]");
    Saved s = save(pdf);
    ASSERT_TRUE(s.out) << s.err;
    const std::string& out = *s.out;
    judge(out);
    const std::size_t section = fixture::last_startxref(out);
    // A file that uses cross-reference streams gets its new section as a stream too, not as a
    // classic table with a trailer.
    EXPECT_NE(out.substr(section, 40).find(" 0 obj\n<</Type /XRef"), std::string::npos);
    // Objects 1 to 5 and 6 (the object stream) and 7 (its section) existed: 8 Info, 9 packet, 10 the new section.
    std::set<int> numbers;
    for (auto& [n, e] : fixture::newest_section(out)) numbers.insert(n);
    EXPECT_EQ(numbers, (std::set<int>{1, 8, 9, 10}));
    // ModDate was there and is replaced between Title and Zed; Producer was not and goes last.
    EXPECT_EQ(newest_object(out, 8), "<</Title (T)/ModDate (D:20240229130509Z)/Zed 1/Producer (Kestrune Tomel 0.8.0)>>");
    EXPECT_EQ(newest_object(out, 1), "<</Type /Catalog/Pages 2 0 R/Lang (en)/Metadata 9 0 R>>");
    // The new section must link to the one before it, or the objects that were not rewritten could
    // not be found. The file's ID is carried over unchanged.
    EXPECT_NE(out.substr(section).find("/Prev " + std::to_string(fixture::last_startxref(pdf))), std::string::npos);
    EXPECT_NE(out.substr(section).find("/ID [<AA><BB>]"), std::string::npos);
}

// Whatever shape Info had, the result is a separate object that the trailer refers to. A direct
// dictionary keeps its entries; a reference to a missing object or to an array counts as having no
// entries.
TEST(WriteDocumentMetadata, InfoWrittenInTheTrailerOrMissing) {
    struct Row {
        const char* name;
        std::string trailer;
        std::vector<Obj> more;
        std::string info;
    } rows[] = {
        {"direct in the trailer", "/Root 1 0 R /Info <</Title (Direct) /Author (A)>>", {},
         "<</Title (Direct)/Author (A)/Producer (Kestrune Tomel 0.8.0)/ModDate (D:20240229130509Z)>>"},
        {"a reference to nothing", "/Root 1 0 R /Info 40 0 R", {},
         "<</Producer (Kestrune Tomel 0.8.0)/ModDate (D:20240229130509Z)>>"},
        {"a reference to no dictionary", "/Root 1 0 R /Info 5 0 R", {{5, "[1 2]"}},
         "<</Producer (Kestrune Tomel 0.8.0)/ModDate (D:20240229130509Z)>>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string pdf = fixture::classic_pdf(document("<</Type /Catalog /Pages 2 0 R>>", r.more), r.trailer);
        Saved s = save(pdf);
        ASSERT_TRUE(s.out) << s.err;
        judge(*s.out);
        EXPECT_EQ(newest_object(*s.out, trailer_reference(*s.out, "Info")), r.info);
    }
}

// The second save builds on the first one's output, so the chain has three sections: the original
// and two saves. Object 6 is the packet that the first save added.
TEST(WriteDocumentMetadata, SavingASavedFileAddsOneMoreRevision) {
    const std::string pdf = fixture::classic_pdf(document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");
    Saved first = save(pdf, {kSoftware, "Ann"});
    ASSERT_TRUE(first.out);
    Saved second = save(*first.out, {kSoftware, "Bo"});
    ASSERT_TRUE(second.out) << second.err;
    judge(*second.out);
    EXPECT_EQ(fixture::section_chain(*second.out).size(), 3u);
    EXPECT_EQ(second.out->compare(0, first.out->size(), *first.out), 0);
    // The packet of the first save is patched: one lastSavedBy, the new one.
    const std::string packet = packet_of(newest_object(*second.out, 6));
    EXPECT_EQ(packet.find("Ann"), std::string::npos);
    EXPECT_NE(packet.find(">Bo</zirn:lastSavedBy>"), std::string::npos);
    // The first and the last match are at the same place, so there is exactly one.
    EXPECT_EQ(packet.find("<zirn:lastSavedBy"), packet.rfind("<zirn:lastSavedBy"));
}

TEST(WriteDocumentMetadata, TheSaveTime) {
    const std::string pdf = fixture::classic_pdf(document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");
    // A time before 1970 is written as the start of 1970, not as an earlier date.
    Saved early = save(pdf, kAnon, -5);
    ASSERT_TRUE(early.out);
    EXPECT_NE(newest_object(*early.out, 5).find("/ModDate (D:19700101000000Z)"), std::string::npos);

    using namespace std::chrono;
    auto now = [] { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); };
    const std::int64_t before = now();
    // With no time given, the step reads the clock itself. Taking the time before and after gives
    // bounds that hold even if a second passes in between.
    auto tail = document_metadata_update(pdf, kAnon);
    const std::int64_t after = now();
    ASSERT_TRUE(tail);
    const std::optional<std::string> out = pdf + *tail;
    std::smatch m;
    const std::string info = newest_object(*out, 5);
    ASSERT_TRUE(std::regex_search(info, m, std::regex("/ModDate \\(D:(\\d{14})Z\\)")));
    auto at = [](std::int64_t t) {
        std::time_t tt = static_cast<std::time_t>(t);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", std::gmtime(&tt));
        return std::string(buf);
    };
    // Both sides are 14 digits from year down to second, so comparing them as text orders them as
    // times.
    EXPECT_GE(m[1].str(), at(before));
    EXPECT_LE(m[1].str(), at(after));
}

// Left as the page made them, without a word.
TEST(WriteDocumentMetadata, LeavesEncryptedAndCertifiedFilesAloneSilently) {
    fixture::Folder folder;
    const std::string plain = folder.write(
        "plain.pdf", fixture::classic_pdf(document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R /ID [<01><02>]"));
    const std::string open = folder.path() + "/open.pdf", locked = folder.path() + "/locked.pdf";
    // An empty user password lets anyone open the file, but it is still encrypted. The second file
    // cannot be read without its password. Both must be left alone.
    ASSERT_EQ(fixture::run("qpdf --encrypt '' owner 256 -- " + fixture::quoted(plain) + " " + fixture::quoted(open)).status, 0);
    ASSERT_EQ(fixture::run("qpdf --encrypt user owner 256 -- " + fixture::quoted(plain) + " " + fixture::quoted(locked)).status, 0);
    // P 1 in a DocMDP certification permits no changes at all, so appending metadata would break
    // the signature's promise.
    const std::string certified = fixture::classic_pdf(
        document("<</Type /Catalog /Pages 2 0 R /Perms <</DocMDP 5 0 R>>>>",
                 {{5, "<</Type /Sig /Reference [<</TransformMethod /DocMDP /TransformParams <</P 1>>>>]>>"}}),
        "/Root 1 0 R");
    for (const std::string& pdf : {read_file(open), read_file(locked), certified}) {
        Saved s = save(pdf);
        EXPECT_FALSE(s.out);
        EXPECT_EQ(s.err, "");
    }
    // A certification that allows changes is saved with its metadata.
    std::string allows = certified;
    // The replacement is as long as the original text, so the offsets in the cross-reference table
    // stay correct.
    allows.replace(allows.find("/P 1"), 4, "/P 2");
    Saved s = save(allows);
    EXPECT_TRUE(s.out) << s.err;
}

TEST(WriteDocumentMetadata, RefusesWithOneLineAndLeavesTheBytes) {
    const std::string good = fixture::classic_pdf(document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");
    const std::string start = std::to_string(fixture::last_startxref(good));
    // Four bytes are put in after the header and startxref is moved by the same 4. The table
    // itself is found, but each offset in it now points 4 bytes too early.
    std::string shifted = good;
    shifted.insert(fixture::head().size(), "xyz ");
    shifted.replace(shifted.rfind("startxref\n") + 10, start.size(), std::to_string(fixture::last_startxref(good) + 4));
    // Points startxref 3 bytes before the table. The 10 steps over "startxref\n".
    std::string wrong_start = good;
    wrong_start.replace(wrong_start.rfind("startxref\n") + 10, start.size(), std::to_string(fixture::last_startxref(good) - 3));

    // Where reason is null the exact wording is not fixed here, and it is enough that some reason
    // is given.
    struct Row {
        const char* name;
        std::string pdf;
        const char* reason;  // a part of the reason, when it is ours
    } rows[] = {
        {"objects not where the table says", shifted, "the cross-reference table is damaged"},
        {"startxref not at the table", wrong_start, nullptr},
        {"not a PDF", "hello", nullptr},
        {"no catalog", fixture::classic_pdf(document("<</Type /Catalog>>"), ""), "the file has no document catalog"},
        {"a catalog written into the trailer", fixture::classic_pdf(document("<</Type /Catalog>>"), "/Root <</Type /Catalog>>"),
         "the file has no document catalog"},
        {"a catalog that is no dictionary", fixture::classic_pdf(document("[1 2]"), "/Root 1 0 R"),
         "object 1 0 is not a dictionary"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Saved s = save(r.pdf);
        EXPECT_FALSE(s.out);
        ASSERT_EQ(s.err.rfind(kLine, 0), 0u) << s.err;
        // Makes sure that the subtraction in the next line cannot go below zero.
        ASSERT_GE(s.err.size(), kLineEnd.size());
        EXPECT_EQ(s.err.substr(s.err.size() - kLineEnd.size()), kLineEnd) << s.err;
        EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;
        // What is left between the fixed beginning and the fixed end is the reason.
        const std::string reason = s.err.substr(kLine.size(), s.err.size() - kLine.size() - kLineEnd.size());
        EXPECT_FALSE(reason.empty());
        if (r.reason) {
            EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
        }
    }
}

// Printable ASCII becomes a literal with parentheses and backslashes escaped. One character
// outside it, even a tab, turns the whole string into UTF-16 hex behind the mark FEFF. A character
// past U+FFFF takes two units, so U+1F600 becomes D83D DE00, and a byte that is not UTF-8 becomes
// FFFD.
TEST(PdfTextString, LiteralForPrintableAsciiElseUtf16) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"Kestrune Tomel 0.8.0", "(Kestrune Tomel 0.8.0)"},
        {"a(b)\\c", "(a\\(b\\)\\\\c)"},
        {"", "()"},
        {"\xC3\xA9t\xC3\xA9", "<FEFF00E9007400E9>"},
        {"tab\there", "<FEFF00740061006200090068006500720065>"},
        {"\xF0\x9F\x98\x80", "<FEFFD83DDE00>"},
        {"\xFF", "<FEFFFFFD>"},
    };
    for (const Row& r : rows) EXPECT_EQ(tomel::pdf_text_string(r.in), r.out) << r.in;
}

}  // namespace
