#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zirn/xmp.h"

namespace {

using zirn::build_xmp_packet;
using zirn::rewrite_xmp_packet;
using zirn::set_xmp_property;
using zirn::w3cdtf_to_pdf_date;

const std::string kPdf = std::string(zirn::kPdfNamespace);
const std::string kXmp = std::string(zirn::kXmpNamespace);

// The shapes real packets come in: producer as an element, as attributes in
// either quote, and dates present or absent.
std::string packet(const std::string& body, const std::string& attributes = "") {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\""
           " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"" +
           attributes + ">\n" + body +
           "</rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

std::string saved_by(const std::string& name) {
    return "<zirn:lastSavedBy xmlns:zirn=\"" + std::string(zirn::zirn_namespace()) + "\">" + name +
           "</zirn:lastSavedBy>";
}

TEST(XmlEscape, EscapesOnlyTheThreeMarkupCharacters) {
    EXPECT_EQ(zirn::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
    EXPECT_EQ(zirn::xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(zirn::xml_escape(""), "");
}

TEST(ZirnNamespace, EndsWithTheMetadataPath) {
    const std::string ns(zirn::zirn_namespace());
    ASSERT_GT(ns.size(), std::string("/ns/meta/1.0/").size());
    EXPECT_EQ(ns.substr(ns.size() - 13), "/ns/meta/1.0/");
    EXPECT_EQ(ns.rfind("https://", 0), 0u);
}

TEST(SetXmpProperty, EachFormAndEachRefusal) {
    struct Row {
        const char* what;
        std::string in;
        std::string value;
        std::optional<std::string> out;
    } rows[] = {
        {"element text replaced, rest untouched", "<a><pdf:Producer>Old &amp; Co</pdf:Producer><b/>",
         "New & <1>", "<a><pdf:Producer>New &amp; &lt;1&gt;</pdf:Producer><b/>"},
        {"first element only", "<pdf:Producer>1</pdf:Producer><pdf:Producer>2</pdf:Producer>", "N",
         "<pdf:Producer>N</pdf:Producer><pdf:Producer>2</pdf:Producer>"},
        {"element opened but never closed", "<pdf:Producer>Old</rdf:Description>", "N", std::nullopt},
        {"double-quoted attribute", "<rdf:Description pdf:Producer=\"Old\" x=\"1\"></rdf:Description>",
         "N\"'&", "<rdf:Description pdf:Producer=\"N&quot;&apos;&amp;\" x=\"1\"></rdf:Description>"},
        {"single-quoted attribute", "<rdf:Description pdf:Producer='Old'></rdf:Description>", "N",
         "<rdf:Description pdf:Producer='N'></rdf:Description>"},
        {"double quote tried before single", "<d a:b='x' pdf:Producer='Old' pdf:Producer=\"Old2\"></rdf:Description>",
         "N", "<d a:b='x' pdf:Producer='Old' pdf:Producer=\"N\"></rdf:Description>"},
        {"attribute quote never closed", "<rdf:Description pdf:Producer=\"Old></rdf:Description>", "N",
         std::nullopt},
        {"a tag with attributes is not the element form",
         "<rdf:Description><pdf:Producer a=\"1\">Old</pdf:Producer></rdf:Description>", "N",
         "<rdf:Description><pdf:Producer a=\"1\">Old</pdf:Producer><pdf:Producer xmlns:pdf=\"" + kPdf +
             "\">N</pdf:Producer></rdf:Description>"},
        {"absent: inserted before the first description end",
         "<rdf:Description></rdf:Description><rdf:Description></rdf:Description>", "A<B",
         "<rdf:Description><pdf:Producer xmlns:pdf=\"" + kPdf +
             "\">A&lt;B</pdf:Producer></rdf:Description><rdf:Description></rdf:Description>"},
        {"absent and nowhere to insert", "<rdf:Description/>", "N", std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(set_xmp_property(r.in, "pdf:Producer", zirn::kPdfNamespace, r.value), r.out) << r.what;
}

TEST(RewriteXmpPacket, PatchesOnlyWhatItOwns) {
    const std::string when = "2024-02-29T13:05:09Z";
    struct Row {
        const char* what;
        std::string in;
        std::optional<std::string> author;
        std::optional<std::string> out;
    } rows[] = {
        {"producer element's text replaced, dates inserted",
         packet("   <pdf:Producer>Old Writer 1.0</pdf:Producer>\n   <pdfaid:part>1</pdfaid:part>\n"), std::nullopt,
         packet("   <pdf:Producer>Kestrune Tomel 0.8.0</pdf:Producer>\n   <pdfaid:part>1</pdfaid:part>\n"
                "<xmp:ModifyDate xmlns:xmp=\"" +
                kXmp + "\">" + when + "</xmp:ModifyDate><xmp:MetadataDate xmlns:xmp=\"" + kXmp + "\">" + when +
                "</xmp:MetadataDate>")},
        {"attributes in single quotes replaced in place", packet("", " pdf:Producer='Old' xmp:ModifyDate='x' xmp:MetadataDate='y'"),
         std::nullopt,
         packet("", " pdf:Producer='Kestrune Tomel 0.8.0' xmp:ModifyDate='" + when + "' xmp:MetadataDate='" + when + "'")},
        {"two lastSavedBy become the one new name",
         packet("<xmp:ModifyDate>a</xmp:ModifyDate><xmp:MetadataDate>b</xmp:MetadataDate><pdf:Producer>p</pdf:Producer>" +
                saved_by("Ann") + "<x/>" + saved_by("Bob")),
         "Cy & \"Di\"",
         packet("<xmp:ModifyDate>" + when + "</xmp:ModifyDate><xmp:MetadataDate>" + when +
                "</xmp:MetadataDate><pdf:Producer>Kestrune Tomel 0.8.0</pdf:Producer><x/>" +
                saved_by("Cy &amp; \"Di\""))},
        {"no author: every lastSavedBy removed",
         packet("<xmp:ModifyDate>a</xmp:ModifyDate><xmp:MetadataDate>b</xmp:MetadataDate><pdf:Producer>p</pdf:Producer>" +
                saved_by("Ann") + saved_by("Bob")),
         std::nullopt,
         packet("<xmp:ModifyDate>" + when + "</xmp:ModifyDate><xmp:MetadataDate>" + when +
                "</xmp:MetadataDate><pdf:Producer>Kestrune Tomel 0.8.0</pdf:Producer>")},
        {"blank author counts as none",
         packet("<xmp:ModifyDate>a</xmp:ModifyDate><xmp:MetadataDate>b</xmp:MetadataDate><pdf:Producer>p</pdf:Producer>"),
         " \t\xC2\xA0",
         packet("<xmp:ModifyDate>" + when + "</xmp:ModifyDate><xmp:MetadataDate>" + when +
                "</xmp:MetadataDate><pdf:Producer>Kestrune Tomel 0.8.0</pdf:Producer>")},
        {"lastSavedBy opened but never closed", packet("<pdf:Producer>p</pdf:Producer><zirn:lastSavedBy>Ann"),
         "Bo", std::nullopt},
        {"producer element never closed", packet("<pdf:Producer>p"), "Bo", std::nullopt},
        {"no description at all", "<x:xmpmeta><rdf:RDF></rdf:RDF></x:xmpmeta>", "Bo", std::nullopt},
        {"self-closed description only", "<rdf:RDF><rdf:Description pdf:Producer=\"p\"/></rdf:RDF>", "Bo",
         std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(rewrite_xmp_packet(r.in, "Kestrune Tomel 0.8.0", when, r.author), r.out) << r.what;
}

TEST(BuildXmpPacket, WritesTheWholePacketInOneLine) {
    const std::string ns = std::string(zirn::zirn_namespace());
    const std::string head =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\""
        " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
        " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\""
        " xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\" xmlns:zirn=\"" + ns + "\">";
    const std::string tail = "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    const std::string t = "2024-02-29T13:05:09Z";

    EXPECT_EQ(build_xmp_packet("S", t, {}, std::nullopt, std::nullopt),
              head + "<pdf:Producer>S</pdf:Producer><xmp:CreatorTool>S</xmp:CreatorTool><xmp:ModifyDate>" + t +
                  "</xmp:ModifyDate><xmp:MetadataDate>" + t + "</xmp:MetadataDate>" + tail);

    zirn::XmpDocumentTexts doc{"Writer <1>", "T\xC3\xAAte & \"more\"", "O'Neil"};
    EXPECT_EQ(build_xmp_packet("S", t, doc, std::string("Ann \"A\" & B"), std::string("2001-02-03T04:05:06Z")),
              head + "<pdf:Producer>S</pdf:Producer><xmp:CreatorTool>Writer &lt;1&gt;</xmp:CreatorTool>"
                     "<xmp:ModifyDate>" + t + "</xmp:ModifyDate><xmp:MetadataDate>" + t + "</xmp:MetadataDate>"
                     "<xmp:CreateDate>2001-02-03T04:05:06Z</xmp:CreateDate>"
                     "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T\xC3\xAAte &amp; &quot;more&quot;</rdf:li></rdf:Alt></dc:title>"
                     "<dc:creator><rdf:Seq><rdf:li>O&apos;Neil</rdf:li></rdf:Seq></dc:creator>"
                     "<xmpMM:History><rdf:Seq><rdf:li rdf:parseType=\"Resource\"><stEvt:action>saved</stEvt:action>"
                     "<stEvt:when>" + t + "</stEvt:when><stEvt:softwareAgent>S</stEvt:softwareAgent>"
                     "<stEvt:changed>/</stEvt:changed></rdf:li></rdf:Seq></xmpMM:History>"
                     "<zirn:lastSavedBy>Ann &quot;A&quot; &amp; B</zirn:lastSavedBy>" + tail);
}

TEST(BuildXmpPacket, LeavesOutWhatIsEmptyOrInvalid) {
    const std::string t = "2024-02-29T13:05:09Z";
    struct Row {
        const char* what;
        zirn::XmpDocumentTexts doc;
        std::optional<std::string> by, created;
        const char* present;
        const char* absent;
    } rows[] = {
        {"empty creator falls back to the software", {"", std::nullopt, std::nullopt}, std::nullopt, std::nullopt,
         "<xmp:CreatorTool>S</xmp:CreatorTool>", "<dc:"},
        {"empty title and author", {std::nullopt, "", ""}, std::nullopt, std::nullopt, "<xmp:MetadataDate>",
         "<dc:"},
        {"creation time that is no W3CDTF time", {}, std::nullopt, "2001-02", "<xmp:MetadataDate>",
         "CreateDate"},
        {"empty author name", {}, "", std::nullopt, "<xmp:MetadataDate>", "History"},
        {"a blank author name still counts", {}, " ", std::nullopt, "<zirn:lastSavedBy> </zirn:lastSavedBy>", "@"},
    };
    for (const Row& r : rows) {
        const std::string p = build_xmp_packet("S", t, r.doc, r.by, r.created);
        EXPECT_NE(p.find(r.present), std::string::npos) << r.what;
        EXPECT_EQ(p.find(r.absent), std::string::npos) << r.what;
    }
}

TEST(W3cdtfToPdfDate, TheVectors) {
    struct Row {
        const char* in;
        std::optional<std::string> out;
    } rows[] = {
        {"2024-02-29", "D:20240229"},
        {"2024-02-29T13:05:09Z", "D:20240229130509Z"},
        {"2024-02-29T13:05:09.250+01:00", "D:20240229130509+01'00'"},
        {"  2024-02-29t13:05:09z\n", "D:20240229130509Z"},
        {"2024-02-29T13:05:09-08:30", "D:20240229130509-08'30'"},
        {"9999-99-99T99:99:99Z", "D:99999999999999Z"},  // no calendar checks
        {"2024", std::nullopt},
        {"2024-02", std::nullopt},
        {"2024-02-29T13:05", std::nullopt},
        {"2024-02-29T13:05:09", std::nullopt},
        {"2024-02-29T13:05:09+0100", std::nullopt},
        {"2024-02-29T13:05:09.Z", std::nullopt},
        {"2024-02-29T13:05:09Zjunk", std::nullopt},
        {"2024-02-29X", std::nullopt},
        {"2024-2-29", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(w3cdtf_to_pdf_date(r.in), r.out) << r.in;
}

}  // namespace
