#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A packet of one description binding pdf:, as the fragments below need.
std::string in_description(const std::string& inner, const std::string& attributes = "") {
    return "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description xmlns:pdf=\"" + kPdf +
           "\"" + attributes + ">" + inner + "</rdf:Description></rdf:RDF>";
}

TEST(SetXmpProperty, EachFormAndEachRefusal) {
    const std::string rdf = "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
    struct Row {
        const char* what;
        std::string in;
        std::string value;
        std::optional<std::string> out;
    } rows[] = {
        {"element text replaced, rest untouched", in_description("<pdf:Producer>Old &amp; Co</pdf:Producer><b/>"),
         "New & <1>", in_description("<pdf:Producer>New &amp; &lt;1&gt;</pdf:Producer><b/>")},
        {"a second statement of the property goes",
         in_description("<pdf:Producer>1</pdf:Producer> <pdf:Producer>2</pdf:Producer>"), "N",
         in_description("<pdf:Producer>N</pdf:Producer> ")},
        {"element opened but never closed", in_description("<pdf:Producer>Old"), "N", std::nullopt},
        {"double-quoted attribute", in_description("", " pdf:Producer=\"Old\" x=\"1\""), "N\"'&",
         in_description("", " pdf:Producer=\"N&quot;&apos;&amp;\" x=\"1\"")},
        {"single-quoted attribute", in_description("", " pdf:Producer='Old'"), "N",
         in_description("", " pdf:Producer='N'")},
        {"the attribute comes first, so the element goes",
         in_description("<pdf:Producer>Old2</pdf:Producer>", " pdf:Producer='Old'"), "N",
         in_description("", " pdf:Producer='N'")},
        {"an element's attributes stay",
         in_description("<pdf:Producer xml:lang=\"en\">Old</pdf:Producer>"), "N",
         in_description("<pdf:Producer xml:lang=\"en\">N</pdf:Producer>")},
        {"a resource in the property's place is replaced whole",
         in_description("<pdf:Producer rdf:resource=\"urn:x\" xmlns:q=\"urn:q\"/>"), "N",
         in_description("<pdf:Producer xmlns:q=\"urn:q\">N</pdf:Producer>")},
        {"absent: added to the document's description, not to one inside a value",
         in_description("<pdf:Keywords><rdf:Description></rdf:Description></pdf:Keywords>") +
             "<!-- after -->",
         "A<B",
         in_description("<pdf:Keywords><rdf:Description></rdf:Description></pdf:Keywords><pdf:Producer xmlns:pdf=\"" +
                        kPdf + "\">A&lt;B</pdf:Producer>") +
             "<!-- after -->"},
        {"a statement inside a value is not the document's",
         in_description("<pdf:Keywords><rdf:Description pdf:Producer=\"inner\"/></pdf:Keywords>"), "N",
         in_description("<pdf:Keywords><rdf:Description pdf:Producer=\"inner\"/></pdf:Keywords><pdf:Producer "
                        "xmlns:pdf=\"" + kPdf + "\">N</pdf:Producer>")},
        {"absent and nowhere to add it", rdf + "<rdf:Description/></rdf:RDF>", "N", std::nullopt},
        {"no description", rdf + "</rdf:RDF>", "N", std::nullopt},
        {"a prefix never declared", "<rdf:Description><pdf:Producer>Old</pdf:Producer></rdf:Description>", "N",
         std::nullopt},
        {"a document type declaration",
         "<!DOCTYPE r [<!ENTITY e \"x\">]>" + in_description("<pdf:Producer>&e;</pdf:Producer>"), "N",
         std::nullopt},
        {"text after the root", in_description("<pdf:Producer>Old</pdf:Producer>") + "junk", "N", std::nullopt},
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
         packet("   <pdf:Producer>Old Writer 1.0</pdf:Producer>\n   <pdfaid:part xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">1</pdfaid:part>\n"), std::nullopt,
         packet("   <pdf:Producer>Kestrune Tomel 0.8.0</pdf:Producer>\n   <pdfaid:part xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">1</pdfaid:part>\n"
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

// What a packet states about the document, read by libxml2 on its own: for
// each (namespace, local name), the values of its statements by the
// descriptions directly inside rdf:RDF, attributes and elements alike. None
// when libxml2 finds the text not namespace well-formed.
using Statements = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

std::optional<Statements> statements_of(const std::string& packet) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, packet.data(), static_cast<int>(packet.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed;
    xmlFreeParserCtxt(ctxt);
    if (!ok) {
        if (doc) xmlFreeDoc(doc);
        return std::nullopt;
    }
    auto text = [](const xmlChar* s) { return std::string(reinterpret_cast<const char*>(s)); };
    auto is_rdf = [&](xmlNodePtr n, const char* local) {
        return n->type == XML_ELEMENT_NODE && n->ns && text(n->ns->href) == std::string(zirn::kRdfNamespace) &&
               text(n->name) == local;
    };
    Statements out;
    std::vector<xmlNodePtr> todo{xmlDocGetRootElement(doc)};
    while (!todo.empty()) {
        xmlNodePtr n = todo.back();
        todo.pop_back();
        for (xmlNodePtr c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) todo.push_back(c);
        if (!is_rdf(n, "Description") || !n->parent || !is_rdf(n->parent, "RDF")) continue;
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            if (!a->ns || text(a->ns->href) == std::string(zirn::kRdfNamespace)) continue;
            xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
            out[{text(a->ns->href), text(a->name)}].push_back(v ? text(v) : "");
            xmlFree(v);
        }
        for (xmlNodePtr c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !c->ns) continue;
            xmlChar* v = xmlNodeGetContent(c);
            out[{text(c->ns->href), text(c->name)}].push_back(v ? text(v) : "");
            xmlFree(v);
        }
    }
    xmlFreeDoc(doc);
    return out;
}

TEST(RewriteXmpPacket, FindsEachPropertyByItsNamespaceWhateverThePrefix) {
    const std::string when = "2024-02-29T13:05:09Z";
    const std::string software = "Kestrune Tomel 0.8.0";
    const std::string zirn_ns(zirn::zirn_namespace());
    const std::string rdf_ns(zirn::kRdfNamespace);
    auto wrap = [&](const std::string& descriptions) {
        return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
               "<rdf:RDF xmlns:rdf=\"" + rdf_ns + "\">\n" + descriptions +
               "\n</rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
    };
    const std::string dc = "<dc:title xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><rdf:Alt><rdf:li "
                           "xml:lang=\"x-default\">Kept</rdf:li></rdf:Alt></dc:title>";
    struct Row {
        const char* what;
        std::string in;
    } rows[] = {
        {"xmp: prefix, elements",
         wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + kXmp + "\" xmlns:pdf=\"" + kPdf +
              "\"><xmp:ModifyDate>2001-01-01T00:00:00Z</xmp:ModifyDate><xmp:MetadataDate>2001</xmp:MetadataDate>"
              "<pdf:Producer>Old</pdf:Producer>" + dc + "</rdf:Description>")},
        {"xap: prefix, elements",
         wrap("<rdf:Description rdf:about=\"\" xmlns:xap=\"" + kXmp + "\" xmlns:pdf=\"" + kPdf +
              "\">\n <xap:ModifyDate>2001-01-01T00:00:00Z</xap:ModifyDate>\n <xap:MetadataDate>2001</xap:MetadataDate>\n"
              " <pdf:Producer>Old</pdf:Producer>\n " + dc + "\n</rdf:Description>")},
        {"xap: prefix, attributes",
         wrap("<rdf:Description rdf:about=\"\" xmlns:xap=\"" + kXmp + "\" xmlns:pdf=\"" + kPdf +
              "\" xap:ModifyDate=\"2001\" xap:MetadataDate='2001' pdf:Producer=\"Old\">" + dc + "</rdf:Description>")},
        {"custom prefixes, one schema per description",
         wrap("<rdf:Description rdf:about=\"\" xmlns:basic=\"" + kXmp +
              "\" basic:ModifyDate=\"2001\"><basic:MetadataDate>2001</basic:MetadataDate></rdf:Description>\n"
              "<rdf:Description rdf:about=\"\" xmlns:p=\"" + kPdf + "\"><p:Producer>Old</p:Producer>" + dc +
              "</rdf:Description>")},
        {"a default namespace on the element",
         wrap("<rdf:Description rdf:about=\"\"><ModifyDate xmlns=\"" + kXmp +
              "\">2001</ModifyDate><MetadataDate xmlns=\"" + kXmp + "\">2001</MetadataDate><Producer xmlns=\"" +
              kPdf + "\">Old</Producer>" + dc + "</rdf:Description>")},
        {"a default namespace on the description",
         wrap("<rdf:Description rdf:about=\"\" xmlns=\"" + kXmp +
              "\"><ModifyDate>2001</ModifyDate><MetadataDate>2001</MetadataDate>" + dc + "</rdf:Description>")},
        {"saved with the old fault: a stale xap: date beside our xmp: one",
         wrap("<rdf:Description rdf:about=\"\" xmlns:xap=\"" + kXmp + "\"><xap:ModifyDate>2001</xap:ModifyDate>"
              "<xap:MetadataDate>2001</xap:MetadataDate>" + dc + "<xmp:ModifyDate xmlns:xmp=\"" + kXmp +
              "\">2023</xmp:ModifyDate><xmp:MetadataDate xmlns:xmp=\"" + kXmp + "\">2023</xmp:MetadataDate>"
              "<z:lastSavedBy xmlns:z=\"" + zirn_ns + "\">Old name</z:lastSavedBy></rdf:Description>")},
        {"the xmp: prefix bound elsewhere, xap: bound to the namespace",
         wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"urn:other\" xmlns:xap=\"" + kXmp +
              "\"><xmp:ModifyDate>not ours</xmp:ModifyDate><xap:ModifyDate>2001</xap:ModifyDate>" + dc +
              "</rdf:Description>")},
        {"another rdf prefix, and a date inside a value left alone",
         "<r:RDF xmlns:r=\"" + rdf_ns + "\" xmlns:rdf=\"" + rdf_ns + "\"><r:Description r:about=\"\" xmlns:xap=\"" + kXmp +
             "\" xmlns:mm=\"http://ns.adobe.com/xap/1.0/mm/\"><mm:History><r:Seq><r:li><r:Description "
             "xap:ModifyDate=\"1777\"/></r:li></r:Seq></mm:History>" + dc + "</r:Description></r:RDF>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(statements_of(r.in)) << "the fixture itself is not well-formed";
        auto out = rewrite_xmp_packet(r.in, software, when, std::string("Ann"));
        ASSERT_TRUE(out);
        auto said = statements_of(*out);
        ASSERT_TRUE(said) << *out;
        using V = std::vector<std::string>;
        auto of = [&](const std::string& uri, const char* local) { return (*said)[std::make_pair(uri, std::string(local))]; };
        EXPECT_EQ(of(kXmp, "ModifyDate"), V{when}) << *out;
        EXPECT_EQ(of(kXmp, "MetadataDate"), V{when}) << *out;
        EXPECT_EQ(of(kPdf, "Producer"), V{software}) << *out;
        EXPECT_EQ(of(zirn_ns, "lastSavedBy"), V{"Ann"}) << *out;
        EXPECT_EQ(of("http://purl.org/dc/elements/1.1/", "title"), V{"Kept"}) << *out;
        EXPECT_NE(out->find(dc), std::string::npos) << "what is not ours keeps its bytes";
        if (r.in.find("not ours") != std::string::npos) {
            EXPECT_NE(out->find(">not ours<"), std::string::npos);
        }
        if (r.in.find("1777") != std::string::npos) {
            EXPECT_NE(out->find("xap:ModifyDate=\"1777\""), std::string::npos);
        }
    }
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
