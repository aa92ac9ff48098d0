#include "zirn/xmp.h"

#include "zirn/text.h"

namespace zirn {
namespace {

constexpr std::string_view kDescriptionEnd = "</rdf:Description>";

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
    std::string out(packet);
    const std::string open = "<" + std::string(name) + ">";
    if (auto start = out.find(open); start != std::string::npos) {
        const std::size_t inner = start + open.size();
        auto end = out.find("</" + std::string(name) + ">", inner);
        if (end == std::string::npos) return std::nullopt;
        out.replace(inner, end - inner, xml_escape(value));
        return out;
    }
    for (char quote : {'"', '\''}) {
        const std::string attribute = " " + std::string(name) + "=" + quote;
        auto start = out.find(attribute);
        if (start == std::string::npos) continue;
        const std::size_t inner = start + attribute.size();
        auto end = out.find(quote, inner);
        if (end == std::string::npos) return std::nullopt;
        out.replace(inner, end - inner, escape_all_five(value));
        return out;
    }
    auto at = out.find(kDescriptionEnd);
    if (at == std::string::npos) return std::nullopt;
    out.insert(at, element_with_namespace(name, namespace_uri, xml_escape(value)));
    return out;
}

std::optional<std::string> rewrite_xmp_packet(std::string_view packet, std::string_view software,
                                              std::string_view save_time,
                                              const std::optional<std::string>& author) {
    if (packet.find("<rdf:Description") == std::string_view::npos ||
        packet.find(kDescriptionEnd) == std::string_view::npos)
        return std::nullopt;
    auto out = set_xmp_property(packet, "pdf:Producer", kPdfNamespace, software);
    if (out) out = set_xmp_property(*out, "xmp:ModifyDate", kXmpNamespace, save_time);
    if (out) out = set_xmp_property(*out, "xmp:MetadataDate", kXmpNamespace, save_time);
    if (!out) return std::nullopt;

    constexpr std::string_view open = "<zirn:lastSavedBy";
    constexpr std::string_view close = "</zirn:lastSavedBy>";
    for (auto start = out->find(open); start != std::string::npos; start = out->find(open)) {
        auto end = out->find(close, start);
        if (end == std::string::npos) return std::nullopt;
        out->erase(start, end + close.size() - start);
    }
    if (author && !trim_unicode_space(*author).empty()) {
        auto at = out->find(kDescriptionEnd);
        if (at == std::string::npos) return std::nullopt;
        out->insert(at, element_with_namespace("zirn:lastSavedBy", zirn_namespace(), xml_escape(*author)));
    }
    return out;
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
