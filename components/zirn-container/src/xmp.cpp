#include "zirn/xmp.h"

#include <algorithm>
#include <vector>

#include "xmp_scan.h"
#include "zirn/text.h"

namespace zirn {
namespace {

std::string escape_all_five(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string element_with_namespace(std::string_view name, std::string_view uri, std::string_view text) {
    std::string out = "<" + std::string(name);
    if (auto colon = name.find(':'); colon != std::string_view::npos)
        out += " xmlns:" + std::string(name.substr(0, colon)) + "=\"" + std::string(uri) + "\"";
    out += ">" + std::string(text) + "</" + std::string(name) + ">";
    return out;
}

bool is_rdf(const xmp_scan::Element& e, std::string_view local) {
    return e.uri == kRdfNamespace && e.local == local;
}

// Changes to a packet's text, found by namespace and made at the end in one
// pass, so each position refers to the packet as it was read.
class Patch {
public:
    // Nothing unless the packet is namespace well-formed XML with at least
    // one rdf:Description directly inside an rdf:RDF (deeper ones describe a
    // property's value, not the document).
    static std::optional<Patch> of(std::string_view packet) {
        if (!xmp_scan::namespace_well_formed(packet)) return std::nullopt;
        auto elements = xmp_scan::scan(packet);
        if (!elements) return std::nullopt;
        Patch p(packet, std::move(*elements));
        if (p.descriptions_.empty()) return std::nullopt;
        return p;
    }

    // The first statement of the property gets the value and every other one
    // goes; with none, a new element is added. False when there is nowhere
    // to add it.
    bool set(std::string_view qname, std::string_view uri, std::string_view value) {
        auto places = statements(uri, local_of(qname));
        if (places.empty()) return add(element_with_namespace(qname, uri, xml_escape(value)));
        const Place& first = places.front();
        const xmp_scan::Element& el = elements_[first.element];
        if (first.attribute >= 0) {
            replace(el.attributes[first.attribute].value, escape_all_five(value));
        } else if (holds_only_text(el)) {
            replace(el.content, xml_escape(value));
        } else {
            // A resource or structure in a simple property's place is replaced whole.
            std::string tag = "<" + el.qname;
            for (const auto& a : el.attributes)
                if (a.declaration) tag += text_.substr(a.whole.begin, a.whole.end - a.whole.begin);
            replace(el.whole, tag + ">" + xml_escape(value) + "</" + el.qname + ">");
        }
        for (std::size_t k = 1; k < places.size(); ++k) drop(places[k]);
        return true;
    }

    void remove(std::string_view uri, std::string_view local) {
        for (const Place& p : statements(uri, local)) drop(p);
    }

    // Text added at the end of the first description written with an end tag.
    bool add(const std::string& text) {
        for (int d : descriptions_)
            if (!elements_[d].empty_tag) {
                added_at_ = elements_[d].content.end;
                added_ += text;
                return true;
            }
        return false;
    }

    // The patched text, when it is still namespace well-formed.
    std::optional<std::string> result() {
        std::vector<Edit> edits = edits_;
        if (!added_.empty()) edits.push_back({{added_at_, added_at_}, added_});
        std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.span.begin > b.span.begin; });
        std::string out(text_);
        for (const Edit& e : edits) out.replace(e.span.begin, e.span.end - e.span.begin, e.text);
        if (!xmp_scan::namespace_well_formed(out)) return std::nullopt;
        return out;
    }

private:
    struct Place {
        int element;
        int attribute;  // -1: the element itself is the statement
        std::size_t at;
    };
    struct Edit {
        xmp_scan::Span span;
        std::string text;
    };

    Patch(std::string_view text, std::vector<xmp_scan::Element> elements)
        : text_(text), elements_(std::move(elements)), is_description_(elements_.size(), false) {
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            const auto& e = elements_[i];
            if (is_rdf(e, "Description") && e.parent >= 0 && is_rdf(elements_[e.parent], "RDF")) {
                descriptions_.push_back(static_cast<int>(i));
                is_description_[i] = true;
            }
        }
    }

    static std::string_view local_of(std::string_view qname) {
        auto colon = qname.find(':');
        return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    }

    bool holds_only_text(const xmp_scan::Element& el) const {
        if (el.empty_tag || el.has_child_elements) return false;
        for (const auto& a : el.attributes)
            if (a.uri == kRdfNamespace) return false;  // rdf:resource, rdf:parseType and the like
        return true;
    }

    // Every statement of the property by the document's descriptions: as an
    // attribute of one or as an element directly inside one, in text order.
    std::vector<Place> statements(std::string_view uri, std::string_view local) const {
        std::vector<Place> out;
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            const auto& e = elements_[i];
            if (is_description_[i])
                for (std::size_t k = 0; k < e.attributes.size(); ++k) {
                    const auto& a = e.attributes[k];
                    if (!a.declaration && !a.uri.empty() && a.uri == uri && a.local == local)
                        out.push_back({static_cast<int>(i), static_cast<int>(k), a.whole.begin});
                }
            if (e.parent >= 0 && is_description_[e.parent] && e.uri == uri && e.local == local)
                out.push_back({static_cast<int>(i), -1, e.whole.begin});
        }
        std::sort(out.begin(), out.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
        return out;
    }

    void replace(xmp_scan::Span span, std::string text) { edits_.push_back({span, std::move(text)}); }
    void drop(const Place& p) {
        const auto& el = elements_[p.element];
        replace(p.attribute >= 0 ? el.attributes[p.attribute].whole : el.whole, {});
    }

    std::string_view text_;
    std::vector<xmp_scan::Element> elements_;
    std::vector<bool> is_description_;
    std::vector<int> descriptions_;
    std::vector<Edit> edits_;
    std::size_t added_at_ = 0;
    std::string added_;
};

bool is_digits(std::string_view s, std::size_t at, std::size_t count) {
    if (at + count > s.size()) return false;
    for (std::size_t i = at; i < at + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

std::string_view zirn_namespace() {
    static const std::string uri = std::string(ZIRN_MAKERS_SITE) + "/ns/meta/1.0/";
    return uri;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::optional<std::string> set_xmp_property(std::string_view packet, std::string_view name,
                                            std::string_view namespace_uri, std::string_view value) {
    auto patch = Patch::of(packet);
    if (!patch || !patch->set(name, namespace_uri, value)) return std::nullopt;
    return patch->result();
}

std::optional<std::string> rewrite_xmp_packet(std::string_view packet, std::string_view software,
                                              std::string_view save_time,
                                              const std::optional<std::string>& author) {
    auto patch = Patch::of(packet);
    if (!patch || !patch->set("pdf:Producer", kPdfNamespace, software) ||
        !patch->set("xmp:ModifyDate", kXmpNamespace, save_time) ||
        !patch->set("xmp:MetadataDate", kXmpNamespace, save_time))
        return std::nullopt;
    patch->remove(zirn_namespace(), "lastSavedBy");
    if (author && !trim_unicode_space(*author).empty() &&
        !patch->add(element_with_namespace("zirn:lastSavedBy", zirn_namespace(), xml_escape(*author))))
        return std::nullopt;
    return patch->result();
}

std::string build_xmp_packet(std::string_view software, std::string_view save_time,
                             const XmpDocumentTexts& document,
                             const std::optional<std::string>& saved_by,
                             const std::optional<std::string>& created) {
    auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    auto element = [](std::string_view name, std::string_view text) {
        return "<" + std::string(name) + ">" + escape_all_five(text) + "</" + std::string(name) + ">";
    };
    std::string p = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
    p += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
    p += "<rdf:RDF xmlns:rdf=\"" + std::string(kRdfNamespace) + "\">";
    p += "<rdf:Description rdf:about=\"\"";
    p += " xmlns:pdf=\"" + std::string(kPdfNamespace) + "\"";
    p += " xmlns:xmp=\"" + std::string(kXmpNamespace) + "\"";
    p += " xmlns:dc=\"" + std::string(kDcNamespace) + "\"";
    p += " xmlns:xmpMM=\"" + std::string(kXmpMMNamespace) + "\"";
    p += " xmlns:stEvt=\"" + std::string(kStEvtNamespace) + "\"";
    p += " xmlns:zirn=\"" + escape_all_five(zirn_namespace()) + "\">";

    p += element("pdf:Producer", software);
    p += element("xmp:CreatorTool", present(document.creator) ? std::string_view(*document.creator) : software);
    p += element("xmp:ModifyDate", save_time);
    p += element("xmp:MetadataDate", save_time);
    if (created && w3cdtf_to_pdf_date(*created)) p += element("xmp:CreateDate", *created);
    if (present(document.title))
        p += "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + escape_all_five(*document.title) +
             "</rdf:li></rdf:Alt></dc:title>";
    if (present(document.author))
        p += "<dc:creator><rdf:Seq><rdf:li>" + escape_all_five(*document.author) + "</rdf:li></rdf:Seq></dc:creator>";
    if (present(saved_by)) {
        p += "<xmpMM:History><rdf:Seq><rdf:li rdf:parseType=\"Resource\">";
        p += element("stEvt:action", "saved");
        p += element("stEvt:when", save_time);
        p += element("stEvt:softwareAgent", software);
        p += element("stEvt:changed", "/");
        p += "</rdf:li></rdf:Seq></xmpMM:History>";
        p += element("zirn:lastSavedBy", *saved_by);
    }
    p += "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    return p;
}

std::optional<std::string> w3cdtf_to_pdf_date(std::string_view text) {
    const std::string_view s = trim_unicode_space(text);
    if (!is_digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !is_digits(s, 5, 2) || s[7] != '-' ||
        !is_digits(s, 8, 2))
        return std::nullopt;
    std::string out = "D:";
    out.append(s.substr(0, 4)).append(s.substr(5, 2)).append(s.substr(8, 2));
    if (s.size() == 10) return out;

    std::size_t i = 10;
    if ((s[i] != 'T' && s[i] != 't') || !is_digits(s, i + 1, 2) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !is_digits(s, i + 4, 2) || i + 6 >= s.size() || s[i + 6] != ':' || !is_digits(s, i + 7, 2))
        return std::nullopt;
    out.append(s.substr(i + 1, 2)).append(s.substr(i + 4, 2)).append(s.substr(i + 7, 2));
    i += 9;
    if (i < s.size() && s[i] == '.') {
        std::size_t digits = 0;
        while (i + 1 + digits < s.size() && is_digits(s, i + 1 + digits, 1)) ++digits;
        if (digits == 0) return std::nullopt;
        i += 1 + digits;
    }
    if (i >= s.size()) return std::nullopt;
    const std::string_view zone = s.substr(i);
    if (zone == "Z" || zone == "z") return out + "Z";
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digits(zone, 1, 2) && zone[3] == ':' &&
        is_digits(zone, 4, 2))
        return out + std::string(1, zone[0]) + std::string(zone.substr(1, 2)) + "'" +
               std::string(zone.substr(4, 2)) + "'";
    return std::nullopt;
}

}  // namespace zirn
