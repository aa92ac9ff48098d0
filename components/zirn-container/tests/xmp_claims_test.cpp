#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zirn/xmp.h"

namespace {

const std::string kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const std::string kPdfaId = "http://www.aiim.org/pdfa/ns/id/";
const std::string kPdf = std::string(zirn::kPdfNamespace);
const std::string kXmp = std::string(zirn::kXmpNamespace);
const std::string kDc = std::string(zirn::kDcNamespace);

// Every property of the packet's top-level descriptions, "uri local" → the
// values found (an attribute's value, an element's text content), read by a
// strict parser: a packet that is not well-formed yields nothing.
std::optional<std::multimap<std::string, std::string>> properties(const std::string& packet) {
    xmlDoc* doc = xmlReadMemory(packet.data(), static_cast<int>(packet.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return std::nullopt;
    std::multimap<std::string, std::string> out;
    auto is = [](xmlNode* n, const char* local) {
        return n->type == XML_ELEMENT_NODE && n->ns && kRdf == reinterpret_cast<const char*>(n->ns->href) &&
               std::string(reinterpret_cast<const char*>(n->name)) == local;
    };
    std::vector<xmlNode*> stack{xmlDocGetRootElement(doc)};
    while (!stack.empty()) {
        xmlNode* n = stack.back();
        stack.pop_back();
        for (; n; n = n->next) {
            if (!is(n, "RDF")) {
                if (n->type == XML_ELEMENT_NODE) stack.push_back(n->children);
                continue;
            }
            for (xmlNode* d = n->children; d; d = d->next) {
                if (!is(d, "Description")) continue;
                for (xmlAttr* a = d->properties; a; a = a->next) {
                    if (!a->ns || kRdf == reinterpret_cast<const char*>(a->ns->href)) continue;
                    xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
                    out.emplace(std::string(reinterpret_cast<const char*>(a->ns->href)) + " " +
                                    reinterpret_cast<const char*>(a->name),
                                v ? reinterpret_cast<const char*>(v) : "");
                    xmlFree(v);
                }
                for (xmlNode* c = d->children; c; c = c->next) {
                    if (c->type != XML_ELEMENT_NODE || !c->ns) continue;
                    xmlChar* v = xmlNodeGetContent(c);
                    out.emplace(std::string(reinterpret_cast<const char*>(c->ns->href)) + " " +
                                    reinterpret_cast<const char*>(c->name),
                                v ? reinterpret_cast<const char*>(v) : "");
                    xmlFree(v);
                }
            }
        }
    }
    xmlFreeDoc(doc);
    return out;
}

std::string fresh() {
    return zirn::build_xmp_packet("Kestrune Tomel 0.8.0", "2024-02-29T13:05:09Z", {}, std::nullopt, std::nullopt);
}

std::string utf16be(const std::string& ascii) {
    std::string out = "\xFE\xFF";
    for (char c : ascii) out += std::string{'\0', c};
    return out;
}

const std::string kPdfaSelfClosed =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/' pdfaid:part='2'"
    " pdfaid:conformance='B'/>"
    "<rdf:Description rdf:about='' xmlns:pdf='http://ns.adobe.com/pdf/1.3/' pdf:Producer='Old' pdf:Keywords='k &amp; l'/>"
    "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

TEST(KeepXmpClaims, CarriesWhatTheFreshPacketDoesNotState) {
    struct Row {
        const char* what;
        std::string old;
        std::multimap<std::string, std::string> carried;  // beyond the fresh packet's own
    } rows[] = {
        {"PDF/A identification in self-closed descriptions", kPdfaSelfClosed,
         {{kPdfaId + " part", "2"}, {kPdfaId + " conformance", "B"}, {kPdf + " Keywords", "k & l"}}},
        {"a lastSavedBy left open: the rest is recovered, the old saver is not carried",
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description rdf:about='' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/'"
         " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:zirn='" +
             std::string(zirn::zirn_namespace()) +
             "'><pdfaid:part>1</pdfaid:part><pdfaid:conformance>A</pdfaid:conformance>"
             "<xmp:CreateDate>2001-02-03T04:05:06Z</xmp:CreateDate><xmp:ModifyDate>old</xmp:ModifyDate>"
             "<zirn:lastSavedBy>Ann</rdf:Description></rdf:RDF></x:xmpmeta>",
         {{kPdfaId + " part", "1"}, {kPdfaId + " conformance", "A"}, {kXmp + " CreateDate", "2001-02-03T04:05:06Z"}}},
        {"a packet in UTF-16", utf16be(kPdfaSelfClosed),
         {{kPdfaId + " part", "2"}, {kPdfaId + " conformance", "B"}, {kPdf + " Keywords", "k & l"}}},
        {"the claim is known by its namespace, not its prefix; values keep their characters",
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' xmlns:pdf='urn:other'"
         " xmlns:dc='http://purl.org/dc/elements/1.1/'><rdf:Description a:part='3' xmlns:a='http://www.aiim.org/pdfa/ns/id/'>"
         "<pdf:Producer>not the PDF schema</pdf:Producer>"
         "<dc:rights><rdf:Alt><rdf:li xml:lang='x-default'>\xC2\xA9 G\xC3\xBCnter</rdf:li></rdf:Alt></dc:rights>"
         "</rdf:Description></rdf:RDF>",
         {{kPdfaId + " part", "3"}, {"urn:other Producer", "not the PDF schema"}, {kDc + " rights", "\xC2\xA9 G\xC3\xBCnter"}}},
        {"a packet that is not UTF-8: claims kept, the bad byte replaced",
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
         "<rdf:Description xmlns:a='http://www.aiim.org/pdfa/ns/id/' a:part='1'><dc:rights>G\xFCnter</dc:rights>"
         "<a:conformance>B</a:conformance></rdf:Description></rdf:RDF>",
         {{kPdfaId + " part", "1"}, {kDc + " rights", "G\xEF\xBF\xBDnter"}, {kPdfaId + " conformance", "B"}}},
        {"a description inside a value stays inside it",
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description"
         " xmlns:pdfaExtension='http://www.aiim.org/pdfa/ns/extension/' xmlns:pdfaSchema='http://www.aiim.org/pdfa/ns/schema#'>"
         "<pdfaExtension:schemas><rdf:Bag><rdf:li><rdf:Description pdfaSchema:prefix='q'/></rdf:li></rdf:Bag>"
         "</pdfaExtension:schemas></rdf:Description></rdf:RDF>",
         {{"http://www.aiim.org/pdfa/ns/extension/ schemas", ""}}},
        {"only what the fresh packet states anyway",
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description"
         " xmlns:pdf='http://ns.adobe.com/pdf/1.3/' pdf:Producer='Old'/></rdf:RDF>",
         {}},
        {"not XML at all", "\x00\x01 garbage <<", {}},
    };
    const auto own = properties(fresh());
    ASSERT_TRUE(own);
    for (const Row& r : rows) {
        const std::string out = zirn::keep_xmp_claims(fresh(), r.old);
        auto got = properties(out);
        ASSERT_TRUE(got) << r.what << ": not well-formed: " << out;
        std::multimap<std::string, std::string> want = *own;
        want.insert(r.carried.begin(), r.carried.end());
        EXPECT_EQ(*got, want) << r.what << "\n" << out;
        if (r.carried.empty()) EXPECT_EQ(out, fresh()) << r.what;
        else EXPECT_EQ(out.rfind(fresh().substr(0, fresh().find("</rdf:Description>")), 0), 0u) << r.what;
    }
}

TEST(KeepXmpClaims, TheFreshPacketsOwnValuesWin) {
    const std::string out = zirn::keep_xmp_claims(fresh(), kPdfaSelfClosed);
    auto got = properties(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->count(kPdf + " Producer"), 1u);
    EXPECT_EQ(got->find(kPdf + " Producer")->second, "Kestrune Tomel 0.8.0");
}

}  // namespace
