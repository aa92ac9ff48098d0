// The incremental-update writer: raw dictionaries kept as written, updates in
// the form of the file's last section, and the files it refuses to build on.
#include <gtest/gtest.h>

#include "pdf/pdf_dict.h"
#include "pdf_fixture.h"
#include "pdf/pdf_update.h"

using namespace tomel::pdf;
using fixture::Obj;

namespace {

// Passed to the trailers in shapes(), so that a test can see /ID carried over into the update's
// own trailer.
const std::string kId = "/ID [<0123456789ABCDEF0123456789ABCDEF> <FEDCBA9876543210FEDCBA9876543210>]";

// Joins the decoded keys in entry order, so one string comparison checks presence and order
// together. Values are left out.
std::string keys_of(const Dict& d) {
    std::string out;
    for (const auto& e : d.entries()) out += "/" + e.key;
    return out;
}

TEST(PdfDict, ReadsEntriesAsWrittenInTheirOrder) {
    // The input packs the awkward cases together: values touching the next key, an escaped
    // parenthesis, a nested dictionary in an array, a comment, and "4/Next 5", where the number
    // must not be taken for the start of a reference.
    auto d = parse_dict("<< /Zeta 1/Alpha (a \\) b)/Mid [1 2 <</N 3>>]%c\n /Ref 12 0 R/Sp#20ace /n /Num 4/Next 5 >>");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(keys_of(*d), "/Zeta/Alpha/Mid/Ref/Sp ace/Num/Next");
    EXPECT_EQ(*d->get("Alpha"), "(a \\) b)");
    EXPECT_EQ(*d->get("Mid"), "[1 2 <</N 3>>]");
    EXPECT_EQ(*d->get("Ref"), "12 0 R");
    EXPECT_EQ(*d->get("Num"), "4");
    // Keys are looked up decoded, but the spelling from the file is kept beside them so that
    // writing the dictionary back does not change it.
    EXPECT_EQ(d->entries()[4].written_key, "/Sp#20ace");
    EXPECT_EQ(d->get("Nope"), nullptr);

    // Setting a present key replaces the value in place; a new key goes to the end. The text below
    // shows both, with the spacing between entries normalised and the comment gone.
    d->set("Alpha", "(new)");
    d->set("Added", "/Name");
    EXPECT_EQ(d->text(), "<</Zeta 1/Alpha (new)/Mid [1 2 <</N 3>>]/Ref 12 0 R/Sp#20ace /n/Num 4/Next 5/Added /Name>>");
}

TEST(PdfDict, RefusesWhatIsNoDictionary) {
    // In order: nothing, an array, a key without a value, a missing end, an open array, crossed
    // brackets, a key that is no name, and a keyword in place of a value.
    for (const char* bad : {"", "[1 2]", "<</A>>", "<</A 1", "<</A [1 2>>", "<</A <</B 1]>>", "<<1 2>>", "<</A endobj>>"})
        EXPECT_FALSE(parse_dict(bad)) << bad;
}

TEST(PdfDict, ValueSpellings) {
    EXPECT_EQ(parse_reference("12 0 R"), QPDFObjGen(12, 0));
    EXPECT_EQ(parse_reference(" 7 3 R\n"), QPDFObjGen(7, 3));
    // The whole text must be one reference. White space around it is accepted above, but a further
    // token, as in "12 0 R 1", is not.
    for (const char* no : {"12 0", "12 R", "(12 0 R)", "12 0 R 1", "<</A 1>>"}) EXPECT_FALSE(parse_reference(no)) << no;

    EXPECT_EQ(parse_string("(a\\(b\\)\\\\c)"), "a(b)\\c");
    // The length is given because the third byte is zero and would otherwise end the string.
    EXPECT_EQ(parse_string("<FEFF0041>"), std::string("\xFE\xFF\x00\x41", 4));
    EXPECT_FALSE(parse_string("/Name"));
    EXPECT_FALSE(parse_string("(a) (b)"));

    EXPECT_EQ(name_text("Producer"), "/Producer");
    EXPECT_EQ(name_text("A B#(/)"), "/A#20B#23#28#2F#29");
    // The carriage return is written as an escape because a PDF reader turns a raw one inside a
    // literal string into a line feed. The next check depends on this to get the same bytes back.
    EXPECT_EQ(literal_string_text("a(b)\\c\rd"), "(a\\(b\\)\\\\c\\rd)");
    EXPECT_EQ(parse_string(literal_string_text("a(b)\\c\rd")), "a(b)\\c\rd");
    EXPECT_EQ(hex_string_text(std::string("\xFE\xFF\x00\x41", 4)), "<FEFF0041>");
    EXPECT_EQ(reference_text(QPDFObjGen(5, 2)), "5 2 R");

    Dict d;
    d.set("Type", "/Metadata");
    // /Length is added by stream_text and counts only the data: 3 for "abc", without the line feed
    // before endstream.
    EXPECT_EQ(stream_text(d, "abc"), "<</Type /Metadata/Length 3>>\nstream\nabc\nendstream");
}

// The forms a page's save can leave behind.
struct Shape {
    const char* name;
    std::string pdf;
    // The form of the newest section, which is the form the update must take.
    XrefForm form;
};

std::vector<Shape> shapes() {
    // /PageMode is there to be preserved: the tests check that it keeps its place when the catalog
    // is rewritten.
    const std::string catalog = "<</Type /Catalog /Pages 2 0 R /PageMode /UseNone>>";
    std::vector<Obj> objs = fixture::document(catalog);
    objs.push_back({5, "<</Title (Old) /Producer (X)>>"});
    const std::string classic = fixture::classic_pdf(objs, "/Root 1 0 R /Info 5 0 R " + kId);
    // Rewrites page 3 in a second revision. The size stays 6, since no number above 5 is used, and
    // the file then has two sections to chain.
    const std::string updated = fixture::append_classic(
        classic, {{3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R>>"}}, 6,
        "/Root 1 0 R /Info 5 0 R " + kId);
    // Ends at "%%EOF" without a line feed, so the writer has to add one before its first object.
    std::string no_final_eol = classic.substr(0, classic.size() - 1);
    // In the stream shape the page's content, page_objects()[2], stays outside the object stream
    // because a stream object cannot be stored in one. With 5 as the highest number, the object
    // stream is 6, the cross-reference stream 7 and /Size 8.
    return {
        {"classic table", classic, XrefForm::Table},
        {"classic table after a page's own update", updated, XrefForm::Table},
        {"classic table without a final line feed", no_final_eol, XrefForm::Table},
        {"cross-reference stream and object streams",
         fixture::xref_stream_pdf({fixture::page_objects()[2]},
                                  {{1, catalog}, fixture::page_objects()[0], fixture::page_objects()[1],
                                   {5, "<</Title (Old) /Producer (X)>>"}},
                                  "/Root 1 0 R /Info 5 0 R " + kId),
         XrefForm::Stream},
    };
}

TEST(IncrementalUpdate, AppendsInTheFormOfTheLastSection) {
    fixture::Folder folder;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        auto doc = parse_without_repair(shape.pdf);
        ASSERT_TRUE(doc) << doc.error();
        auto last = read_last_revision(shape.pdf);
        ASSERT_TRUE(last) << last.error();
        EXPECT_EQ(last->form, shape.form);

        auto u = IncrementalUpdate::begin(shape.pdf, **doc);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->form(), shape.form);
        // Only the entries a trailer carries are expected, in the file's order and with /Prev
        // last. For the stream shape this means that /Type, /W and /Length of the old section are
        // left behind.
        EXPECT_EQ(keys_of(u->trailer()), "/Size/Root/Info/ID/Prev");

        const QPDFObjGen added = u->add("<</Producer (Writer test)>>");
        // The new object takes the old /Size as its number, the first one not in use: 6 for the
        // tables, 8 for the stream.
        EXPECT_EQ(added.getObj(), (*doc)->getTrailer().getKey("/Size").getIntValue());
        RawReader raw(shape.pdf, **doc);
        auto catalog = raw.dict_object(QPDFObjGen(1, 0));
        ASSERT_TRUE(catalog) << catalog.error();
        EXPECT_EQ(keys_of(catalog->dict), "/Type/Pages/PageMode");
        // The reference can be used before anything is written, because add has already fixed the
        // number.
        catalog->dict.set("Extra", reference_text(added));
        u->replace(catalog->id, "<<>>");
        u->replace(catalog->id, catalog->dict.text());  // the last body wins
        u->trailer().set("Info", reference_text(added));
        auto w = u->write();
        ASSERT_TRUE(w) << w.error();
        const std::string out = w->joined();

        ASSERT_GE(out.size(), shape.pdf.size());
        // The original bytes must be an unchanged prefix, since the old sections hold absolute
        // offsets into them.
        EXPECT_EQ(out.compare(0, shape.pdf.size(), shape.pdf), 0);
        // The update starts right after the file, or one byte later where a line feed had to be
        // put in first.
        EXPECT_EQ(w->update_offset, shape.pdf.size() + (shape.pdf.back() == '\n' ? 0 : 1));
        EXPECT_EQ(out[w->update_offset - 1], '\n');

        // The chain: the new section, then every earlier one.
        std::vector<std::size_t> chain = fixture::section_chain(shape.pdf);
        chain.insert(chain.begin(), w->xref_offset);
        EXPECT_EQ(fixture::section_chain(out), chain);
        // A table starts with the keyword itself; a cross-reference stream starts with its object
        // number.
        EXPECT_EQ(out.compare(w->xref_offset, 4, "xref") == 0, shape.form == XrefForm::Table);

        // The section lists exactly what was written (and a stream itself).
        std::map<int, fixture::Entry> expected{{added.getObj(), {0, w->objects[0].offset}},
                                               {1, {0, w->objects[1].offset}}};
        // Objects are reported in the order they were first given to the update, the added one
        // before object 1. In the stream shape the section is an object too and takes the next
        // number: 8 is added, so the section is object 9.
        const int size = added.getObj() + 1;
        if (shape.form == XrefForm::Stream) expected[size] = {0, w->xref_offset};
        EXPECT_EQ(fixture::newest_section(out), expected);
        ASSERT_EQ(w->objects.size(), 2u);
        // offset points at the object's header, body_offset just behind it, and end one past the
        // line feed after endobj.
        EXPECT_EQ(out.substr(w->objects[1].offset, w->objects[1].body_offset - w->objects[1].offset), "1 0 obj\n");
        EXPECT_EQ(out.substr(w->objects[1].body_offset, catalog->dict.text().size()), catalog->dict.text());
        EXPECT_EQ(out.substr(w->objects[1].end - 7, 7), "endobj\n");

        // The trailer in the given order, /Size counting every number.
        const std::string tail = out.substr(w->xref_offset);
        // One more than the highest number: 7 for the tables, 10 for the stream shape, where the
        // section's own number counts as well.
        const std::string size_text = std::to_string(shape.form == XrefForm::Stream ? size + 1 : size);
        const std::string order = "/Size " + size_text + "/Root 1 0 R/Info " + reference_text(added) + "/ID [";
        // The search starts at the new section, so an older trailer with similar entries cannot
        // satisfy it.
        EXPECT_NE(tail.find(order), std::string::npos) << tail;
        EXPECT_NE(tail.find("/Prev " + std::to_string(chain[1])), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 6), "%%EOF\n");

        const std::string path = folder.write("out.pdf", out);
        auto check = fixture::run("qpdf --check " + fixture::quoted(path));
        // qpdf exits with 0 only when it has neither errors nor warnings, so a file it merely
        // tolerates fails here.
        EXPECT_EQ(check.status, 0) << check.output;

        auto again = parse_without_repair(out);
        ASSERT_TRUE(again) << again.error();
        QPDFObjectHandle root = (*again)->getRoot();
        // Resolving /Extra shows that the catalog now in force is the replaced one and that the
        // added object is found through the new section.
        EXPECT_TRUE(root.getKey("/Extra").isDictionary());
        EXPECT_EQ((*again)->getTrailer().getKey("/Info").getObjGen(), added);
        // The new revision builds on the old: an untouched object is still found.
        EXPECT_TRUE((*again)->getObject(2, 0).getKey("/Kids").isArray());
    }
}

TEST(IncrementalUpdate, TwoUpdatesChainOneAfterTheOther) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        std::string bytes = shape.pdf;
        std::vector<std::size_t> chain = fixture::section_chain(bytes);
        for (int round = 0; round < 2; ++round) {
            auto doc = parse_without_repair(bytes);
            ASSERT_TRUE(doc) << doc.error();
            auto u = IncrementalUpdate::begin(bytes, **doc);
            ASSERT_TRUE(u) << u.error();
            // The body here is a plain string, so an added object need not be a dictionary.
            u->add("(round " + std::to_string(round) + ")");
            auto w = u->write();
            ASSERT_TRUE(w) << w.error();
            // Both offsets stay valid as the file grows, because later rounds only append.
            chain.insert(chain.begin(), w->xref_offset);
            bytes = w->joined();
        }
        EXPECT_EQ(fixture::section_chain(bytes), chain);
        auto doc = parse_without_repair(bytes);
        ASSERT_TRUE(doc) << doc.error();
        const int size = static_cast<int>((*doc)->getTrailer().getKey("/Size").getIntValue());
        // Each round took the next free number; a stream form's section took one more.
        const int step = shape.form == XrefForm::Stream ? 2 : 1;
        // Traced for the stream shape: /Size 8 gives object 8 and section 9, then object 10 and
        // section 11, so /Size is 12 and the strings are at 12 - 4 = 8 and 12 - 2 = 10. For a
        // table, 6 and 7 are used and /Size is 8.
        EXPECT_EQ((*doc)->getObject(size - 2 * step, 0).getStringValue(), "round 0");
        EXPECT_EQ((*doc)->getObject(size - step, 0).getStringValue(), "round 1");
    }
}

TEST(IncrementalUpdate, ReadsObjectsInsideObjectStreamsAsWritten) {
    // Apart from the content stream, the given objects are packed. Object 7 leads to 5 by
    // reference, and 8 and 9 point at each other.
    const std::string pdf = fixture::xref_stream_pdf(
        {fixture::page_objects()[2]},
        {{1, "<</Type /Catalog /Pages 2 0 R>>"}, fixture::page_objects()[0], fixture::page_objects()[1],
         {5, "<</Zed (1) /Title <FEFF00E9> /Author 6 0 R>>"}, {6, "(Ann)"}, {7, "5 0 R"}, {8, "9 0 R"}, {9, "8 0 R"}},
        "/Root 1 0 R");
    auto doc = parse_without_repair(pdf);
    ASSERT_TRUE(doc) << doc.error();
    RawReader raw(pdf, **doc);
    auto info = raw.dict_object(QPDFObjGen(7, 0));  // a reference to a reference
    ASSERT_TRUE(info) << info.error();
    // The id is that of the dictionary finally reached, not the one asked for, so a later replace
    // changes object 5 and not the reference in 7.
    EXPECT_EQ(info->id, QPDFObjGen(5, 0));
    // The hex string stays in hex and /Author stays a reference: values are copied as text, not
    // decoded or followed.
    EXPECT_EQ(info->dict.text(), "<</Zed (1)/Title <FEFF00E9>/Author 6 0 R>>");
    EXPECT_EQ(raw.object_text(QPDFObjGen(6, 0)).error(), "");
    EXPECT_EQ(*raw.object_text(QPDFObjGen(6, 0)), "(Ann)");
    // The loop from 8 to 9 and back has to end in an error rather than run on.
    EXPECT_NE(raw.dict_object(QPDFObjGen(8, 0)).error().find("circle"), std::string::npos);
    EXPECT_NE(raw.dict_object(QPDFObjGen(6, 0)).error().find("not a dictionary"), std::string::npos);
    EXPECT_NE(raw.object_text(QPDFObjGen(40, 0)).error().find("not in the file"), std::string::npos);
}

// Files the writer must not build on, and why.
TEST(IncrementalUpdate, RefusesFilesItWouldHaveToGuessAt) {
    const std::string good = fixture::classic_pdf(fixture::document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");

    const std::string start = std::to_string(fixture::last_startxref(good));
    std::string shifted = good;  // every object moved by four bytes, the table's rows left as they were
    shifted.insert(fixture::head().size(), "xyz ");
    // The start offset moves along by four, so the table itself is still found and only its rows
    // are wrong. The 10 skips "startxref" and its line feed.
    shifted.replace(shifted.rfind("startxref\n") + 10, start.size(), std::to_string(fixture::last_startxref(good) + 4));
    std::string swapped = good;  // the rows of objects 2 and 3 exchanged
    // This is the start of object 1's row. Rows are 20 bytes long, so object 2's begins at +20 and
    // object 3's at +40.
    const std::size_t at = swapped.find("xref\n") + 5 + 4 + 20;  // after "0 5\n" and the free entry
    std::string row1 = swapped.substr(at + 20, 20), row2 = swapped.substr(at + 40, 20);
    // Both rows were copied out first and have equal length, so nothing behind them moves and the
    // start offset stays right.
    swapped.replace(at + 20, 20, row2);
    swapped.replace(at + 40, 20, row1);
    std::string wrong_start = good;  // startxref one byte past the table
    wrong_start.replace(wrong_start.rfind("startxref\n") + 10, start.size(),
                        std::to_string(fixture::last_startxref(good) + 1));
    std::string bad_row = good;  // a row of the table that is not a row
    // The search starts at the table, and the free entry has another generation and letter, so
    // object 1's row is hit. The replacement has the same length, which leaves this row as the
    // only damage.
    bad_row.replace(bad_row.find("00000 n", bad_row.find("xref\n")), 7, "0000x n");
    std::string no_startxref = good.substr(0, good.rfind("startxref"));

    struct Row {
        const char* name;
        std::string pdf;
        // Null where parse_without_repair itself must already fail. The first two rows open
        // without complaint, so begin has to notice them by comparing the table with the objects.
        const char* says;  // where qpdf opens the file: what begin says
    } rows[] = {
        {"objects not where the table says", shifted, "the cross-reference table is damaged: object 1 0"},
        {"two rows exchanged", swapped, "the cross-reference table is damaged: object 2 0"},
        {"startxref not at a section", wrong_start, nullptr},
        {"a damaged table row", bad_row, nullptr},
        {"no startxref", no_startxref, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto doc = parse_without_repair(r.pdf);
        if (!r.says) {
            EXPECT_FALSE(doc);
            EXPECT_FALSE(doc.error().empty());
            continue;
        }
        ASSERT_TRUE(doc) << doc.error();
        auto u = IncrementalUpdate::begin(r.pdf, **doc);
        ASSERT_FALSE(u);
        EXPECT_NE(u.error().find(r.says), std::string::npos) << u.error();
    }
}

TEST(IncrementalUpdate, RefusesEncryptedFiles) {
    fixture::Folder folder;
    const std::string plain = folder.write("plain.pdf", fixture::classic_pdf(fixture::document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R"));
    const std::string open = folder.path() + "/open.pdf", locked = folder.path() + "/locked.pdf";
    // Encrypted with an empty user password, so the file opens without one being asked for. The
    // next command sets a user password. If either command fails the test stops, since there would
    // be nothing to read.
    ASSERT_EQ(fixture::run("qpdf --encrypt '' owner 256 -- " + fixture::quoted(plain) + " " + fixture::quoted(open)).status, 0);
    ASSERT_EQ(fixture::run("qpdf --encrypt user owner 256 -- " + fixture::quoted(plain) + " " + fixture::quoted(locked)).status, 0);

    const std::string open_bytes = tomel::testing::read_file(open);
    auto doc = parse_without_repair(open_bytes);
    ASSERT_TRUE(doc) << doc.error();
    // Being readable is not enough: the file parses, but begin still turns it down.
    auto u = IncrementalUpdate::begin(open_bytes, **doc);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "the file is encrypted");

    const std::string locked_bytes = tomel::testing::read_file(locked);
    auto refused = parse_without_repair(locked_bytes);
    ASSERT_FALSE(refused);
    // Here the failure comes one step earlier, from the parser, with the fixed text a caller can
    // compare against.
    EXPECT_EQ(refused.error(), kNeedsPassword);
}

TEST(IncrementalUpdate, RefusesObjectsItCannotList) {
    const std::string pdf = fixture::classic_pdf(fixture::document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");
    auto doc = parse_without_repair(pdf);
    ASSERT_TRUE(doc);
    struct Row {
        // Both are replaced in the same update. The second is harmless in the first two rows; in
        // the third it is the same object under another generation.
        QPDFObjGen a, b;
        const char* says;
    } rows[] = {
        {QPDFObjGen(0, 0), QPDFObjGen(1, 0), "object 0 cannot be written"},
        {QPDFObjGen(2, 65536), QPDFObjGen(1, 0), "no valid generation"},
        {QPDFObjGen(2, 0), QPDFObjGen(2, 1), "under two generations"},
    };
    for (const Row& r : rows) {
        // A new update for each row, so that one row's objects do not end up in the next one's
        // write.
        auto u = IncrementalUpdate::begin(pdf, **doc);
        ASSERT_TRUE(u);
        // replace takes the bad id without an error; the refusal comes from write. 65536 is one
        // above the highest generation a table allows.
        u->replace(r.a, "1");
        u->replace(r.b, "2");
        auto w = u->write();
        ASSERT_FALSE(w);
        EXPECT_NE(w.error().find(r.says), std::string::npos) << w.error();
    }
}

}  // namespace

// A written update is parsed as head and tail without joining them: wherever
// the split falls (inside a keyword, between CR and LF, at either end) qpdf
// reads the same file.
TEST(ParseWithoutRepair, ATwoPieceFileReadsAsTheJoinedOne) {
    const std::string pdf = fixture::classic_pdf(fixture::document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");
    auto joined = parse_without_repair(pdf);
    ASSERT_TRUE(joined) << joined.error();
    // The unsplit parse is the standard for the comparisons below, along with its page and object
    // counts.
    const std::string expected = (*joined)->getTrailer().unparse();
    // The first and last values leave one piece empty, so either half must be allowed to hold
    // nothing.
    std::vector<std::size_t> splits = {0, 1, pdf.size() / 2, pdf.size() - 1, pdf.size()};
    // Cuts the keyword into "star" and "txref".
    splits.push_back(pdf.rfind("startxref") + 4);
    splits.push_back(pdf.find("\r\n") + 1);  // between the CR and LF of a table row
    splits.push_back(pdf.rfind("%%EOF"));
    for (std::size_t at : splits) {
        // Both pieces are views into pdf, which has to stay unchanged while the documents read
        // from it.
        const std::string_view all(pdf);
        auto doc = parse_without_repair(all.substr(0, at), all.substr(at));
        ASSERT_TRUE(doc) << at << ": " << doc.error();
        EXPECT_EQ((*doc)->getTrailer().unparse(), expected) << at;
        EXPECT_EQ((*doc)->getAllPages().size(), (*joined)->getAllPages().size()) << at;
        EXPECT_EQ((*doc)->getObjectCount(), (*joined)->getObjectCount()) << at;
    }
    // Damage is still told, not repaired.
    const std::string_view cut(pdf.data(), pdf.rfind("trailer"));
    // The table is still there but the trailer and startxref are gone. Splitting the file must not
    // turn that into a success.
    EXPECT_FALSE(parse_without_repair(cut.substr(0, 10), cut.substr(10)));
}
