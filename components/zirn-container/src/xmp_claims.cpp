// Carrying an old packet's claims into a fresh one. This needs a real XML
// reader: claims come as elements or as attributes of any rdf:Description,
// under prefixes declared anywhere above them, and the packets that reach
// this road are the ones the text patcher could not read.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "xmp_scan.h"
#include "zirn/text.h"
#include "zirn/xmp.h"

namespace zirn {
namespace {

constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

struct FreeDoc {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, FreeDoc>;

const char* str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* xs(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

Doc read_xml(std::string_view bytes) {
    xmp_scan::init_libxml();
    if (bytes.empty() || bytes.size() > INT_MAX) return nullptr;
    // No network, no error printing; recovery keeps what a damaged packet still says.
    return Doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                             XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool is_rdf(const xmlNode* n, const char* local) {
    return n->type == XML_ELEMENT_NODE && n->ns && n->ns->href && kRdfNamespace == str(n->ns->href) &&
           std::string_view(str(n->name)) == local;
}

// The top-level descriptions only: those inside a property value describe
// that value, not the document.
void find_descriptions(xmlNode* n, std::vector<xmlNode*>& out) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (is_rdf(n, "RDF")) {
            for (xmlNode* c = n->children; c; c = c->next)
                if (is_rdf(c, "Description")) out.push_back(c);
        } else {
            find_descriptions(n->children, out);
        }
    }
}

using PropertyName = std::pair<std::string, std::string>;  // namespace URI, local name

bool is_property_attribute(const xmlAttr* a) {
    if (!a->ns || !a->ns->href) return false;
    std::string_view uri = str(a->ns->href);
    return uri != kRdfNamespace && uri != kXmlNamespace;
}

std::set<PropertyName> property_names(xmlDoc* doc) {
    std::set<PropertyName> names;
    std::vector<xmlNode*> descriptions;
    find_descriptions(xmlDocGetRootElement(doc), descriptions);
    for (xmlNode* d : descriptions) {
        for (xmlAttr* a = d->properties; a; a = a->next)
            if (is_property_attribute(a)) names.emplace(str(a->ns->href), str(a->name));
        for (xmlNode* c = d->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && c->ns && c->ns->href) names.emplace(str(c->ns->href), str(c->name));
    }
    return names;
}

xmlNs* namespace_on(xmlDoc* doc, xmlNode* at, const xmlNs* wanted) {
    if (xmlNs* found = xmlSearchNsByHref(doc, at, wanted->href)) return found;
    std::string prefix = wanted->prefix ? str(wanted->prefix) : "ns";
    for (int i = 1; xmlSearchNs(doc, at, xs(prefix.c_str())); ++i)
        prefix = (wanted->prefix ? str(wanted->prefix) : "ns") + std::to_string(i);
    return xmlNewNs(at, wanted->href, xs(prefix.c_str()));
}

// The carried properties as one rdf:Description, or empty.
std::string carried_description(xmlDoc* old, const std::set<PropertyName>& stated) {
    std::vector<xmlNode*> descriptions;
    find_descriptions(xmlDocGetRootElement(old), descriptions);

    Doc out(xmlNewDoc(xs("1.0")));
    out->encoding = xmlStrdup(xs("UTF-8"));  // keeps non-ASCII text as UTF-8, not character references
    xmlNode* carrier = xmlNewDocNode(out.get(), nullptr, xs("Description"), nullptr);
    xmlDocSetRootElement(out.get(), carrier);
    xmlNs* rdf = xmlNewNs(carrier, xs(std::string(kRdfNamespace).c_str()), xs("rdf"));
    xmlSetNs(carrier, rdf);
    xmlNewNsProp(carrier, rdf, xs("about"), xs(""));

    std::set<PropertyName> taken = stated;
    // Who saved last is said afresh or not at all, never carried from an old save.
    taken.emplace(std::string(zirn_namespace()), "lastSavedBy");
    bool any = false;
    for (xmlNode* d : descriptions) {
        for (xmlAttr* a = d->properties; a; a = a->next) {
            if (!is_property_attribute(a) || !taken.emplace(str(a->ns->href), str(a->name)).second) continue;
            xmlChar* value = xmlNodeListGetString(old, a->children, 1);
            xmlNewNsProp(carrier, namespace_on(out.get(), carrier, a->ns), a->name, value ? value : xs(""));
            xmlFree(value);
            any = true;
        }
        for (xmlNode* c = d->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !c->ns || !c->ns->href ||
                !taken.emplace(str(c->ns->href), str(c->name)).second)
                continue;
            xmlAddChild(carrier, xmlDocCopyNode(c, out.get(), 1));
            any = true;
        }
    }
    if (!any) return {};
    xmlReconciliateNs(out.get(), carrier);

    std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer || xmlNodeDump(buffer.get(), out.get(), carrier, 0, 0) < 0) return {};
    // A packet read past a bad byte may hand that byte through unconverted.
    return utf8_lossy(str(xmlBufferContent(buffer.get())));
}

}  // namespace

std::string keep_xmp_claims(std::string_view fresh_packet, std::string_view old_packet) {
    constexpr std::string_view end = "</rdf:Description>";
    const auto at = fresh_packet.find(end);
    Doc fresh = read_xml(fresh_packet);
    Doc old = read_xml(old_packet);
    if (at == std::string_view::npos || !fresh || !old) return std::string(fresh_packet);
    const std::string carried = carried_description(old.get(), property_names(fresh.get()));
    if (carried.empty()) return std::string(fresh_packet);
    std::string out(fresh_packet);
    out.insert(at + end.size(), carried);
    return out;
}

}  // namespace zirn
