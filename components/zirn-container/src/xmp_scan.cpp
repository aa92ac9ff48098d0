#include "xmp_scan.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>
#include <utility>

#include "zirn/text.h"

namespace zirn::xmp_scan {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

bool starts(std::string_view t, std::size_t at, std::string_view what) {
    return at <= t.size() && t.substr(at, what.size()) == what;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Names are checked in full by libxml2; here a name ends where markup begins.
std::size_t name_end(std::string_view t, std::size_t i) {
    while (i < t.size() && !is_space(t[i]) && t[i] != '/' && t[i] != '>' && t[i] != '=' && t[i] != '<' &&
           t[i] != '"' && t[i] != '\'')
        ++i;
    return i;
}

std::pair<std::string_view, std::string_view> split_qname(std::string_view q) {
    auto colon = q.find(':');
    if (colon == std::string_view::npos) return {{}, q};
    return {q.substr(0, colon), q.substr(colon + 1)};
}

// An attribute value as its characters: the five named entities and
// character references (the only ones XML has without a DTD).
std::optional<std::string> decode(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
        if (v[i] != '&') {
            out += v[i++];
            continue;
        }
        auto semi = v.find(';', i);
        if (semi == std::string_view::npos) return std::nullopt;
        std::string_view ref = v.substr(i + 1, semi - i - 1);
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) return std::nullopt;
            char32_t c = 0;
            for (char d : digits) {
                int n = d >= '0' && d <= '9' ? d - '0'
                        : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                        : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                      : -1;
                if (n < 0) return std::nullopt;
                c = c * (hex ? 16 : 10) + static_cast<char32_t>(n);
            }
            if (c > 0x10FFFF) return std::nullopt;
            append_utf8(out, c);
        } else {
            return std::nullopt;
        }
        i = semi + 1;
    }
    return out;
}

class Bindings {
public:
    Bindings() { list_.emplace_back("xml", std::string(kXmlNamespace)); }
    std::size_t mark() const { return list_.size(); }
    void back_to(std::size_t mark) { list_.resize(mark); }
    void bind(std::string prefix, std::string uri) { list_.emplace_back(std::move(prefix), std::move(uri)); }
    // The empty prefix with no declaration is no namespace at all.
    std::optional<std::string> find(std::string_view prefix) const {
        for (auto it = list_.rbegin(); it != list_.rend(); ++it)
            if (it->first == prefix) return it->second;
        if (prefix.empty()) return std::string();
        return std::nullopt;
    }

private:
    std::vector<std::pair<std::string, std::string>> list_;
};

// The start tag at t[i] == '<'; i is left after its '>'.
std::optional<Element> start_tag(std::string_view t, std::size_t& i) {
    Element el;
    el.start_tag.begin = i;
    std::size_t j = i + 1;
    std::size_t n = name_end(t, j);
    if (n == j) return std::nullopt;
    el.qname = t.substr(j, n - j);
    j = n;
    for (;;) {
        const std::size_t space = j;
        j = skip_space(t, j);
        if (starts(t, j, "/>")) {
            el.empty_tag = true;
            j += 2;
            break;
        }
        if (starts(t, j, ">")) {
            ++j;
            break;
        }
        if (j == space) return std::nullopt;
        Attribute a;
        a.whole.begin = space;
        n = name_end(t, j);
        if (n == j) return std::nullopt;
        a.qname = t.substr(j, n - j);
        j = skip_space(t, n);
        if (!starts(t, j, "=")) return std::nullopt;
        j = skip_space(t, j + 1);
        if (j >= t.size() || (t[j] != '"' && t[j] != '\'')) return std::nullopt;
        const char quote = t[j];
        a.value.begin = j + 1;
        a.value.end = t.find(quote, a.value.begin);
        if (a.value.end == std::string_view::npos) return std::nullopt;
        if (t.substr(a.value.begin, a.value.end - a.value.begin).find('<') != std::string_view::npos)
            return std::nullopt;
        j = a.value.end + 1;
        a.whole.end = j;
        el.attributes.push_back(std::move(a));
    }
    el.start_tag.end = j;
    i = j;
    return el;
}

bool resolve(Element& el, Bindings& names, std::string_view t) {
    for (Attribute& a : el.attributes) {
        auto [prefix, local] = split_qname(a.qname);
        const bool default_declaration = a.qname == "xmlns";
        if (!default_declaration && prefix != "xmlns") continue;
        auto uri = decode(t.substr(a.value.begin, a.value.end - a.value.begin));
        if (!uri) return false;
        a.declaration = true;
        names.bind(default_declaration ? std::string() : std::string(local), std::move(*uri));
    }
    auto [prefix, local] = split_qname(el.qname);
    auto uri = names.find(prefix);
    if (!uri || local.empty()) return false;
    el.uri = std::move(*uri);
    el.local = local;
    for (Attribute& a : el.attributes) {
        if (a.declaration) continue;
        auto [aprefix, alocal] = split_qname(a.qname);
        if (alocal.empty()) return false;
        a.local = alocal;
        if (aprefix.empty()) continue;  // attributes take no default namespace
        auto auri = names.find(aprefix);
        if (!auri) return false;
        a.uri = std::move(*auri);
    }
    return true;
}

}  // namespace

std::optional<std::vector<Element>> scan(std::string_view t) {
    std::vector<Element> elements;
    std::vector<int> open;
    std::vector<std::size_t> marks;
    Bindings names;
    bool seen_root = false;
    std::size_t i = starts(t, 0, "\xEF\xBB\xBF") ? 3 : 0;
    while (i < t.size()) {
        if (t[i] != '<') {
            std::size_t next = t.find('<', i);
            if (next == std::string_view::npos) next = t.size();
            if (open.empty() && skip_space(t, i) < next) return std::nullopt;  // text outside the root
            i = next;
        } else if (starts(t, i, "<?")) {
            auto end = t.find("?>", i + 2);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 2;
        } else if (starts(t, i, "<!--")) {
            auto end = t.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 3;
        } else if (starts(t, i, "<![CDATA[")) {
            auto end = t.find("]]>", i + 9);
            if (open.empty() || end == std::string_view::npos) return std::nullopt;
            i = end + 3;
        } else if (starts(t, i, "<!")) {
            return std::nullopt;  // a document type declaration
        } else if (starts(t, i, "</")) {
            std::size_t n = name_end(t, i + 2);
            std::size_t close = skip_space(t, n);
            if (open.empty() || !starts(t, close, ">") || t.substr(i + 2, n - i - 2) != elements[open.back()].qname)
                return std::nullopt;
            Element& el = elements[open.back()];
            el.content.end = i;
            el.whole.end = close + 1;
            names.back_to(marks.back());
            marks.pop_back();
            open.pop_back();
            i = close + 1;
        } else {
            if (open.empty() && seen_root) return std::nullopt;
            seen_root = true;
            auto el = start_tag(t, i);
            if (!el) return std::nullopt;
            const std::size_t mark = names.mark();
            if (!resolve(*el, names, t)) return std::nullopt;
            el->parent = open.empty() ? -1 : open.back();
            if (el->parent >= 0) elements[el->parent].has_child_elements = true;
            el->whole.begin = el->start_tag.begin;
            el->content = {el->start_tag.end, el->start_tag.end};
            if (el->empty_tag) {
                el->whole.end = el->start_tag.end;
                names.back_to(mark);
            } else {
                open.push_back(static_cast<int>(elements.size()));
                marks.push_back(mark);
            }
            elements.push_back(std::move(*el));
        }
    }
    if (!open.empty() || !seen_root) return std::nullopt;
    return elements;
}

void init_libxml() {
    // libxml2 asks to be set up once before threads share it.
    static std::once_flag ready;
    std::call_once(ready, xmlInitParser);
}

bool namespace_well_formed(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return false;
    init_libxml();
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxt*)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!ctxt) return false;
    xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed && !doc->intSubset;
    if (doc) xmlFreeDoc(doc);
    return ok;
}

}  // namespace zirn::xmp_scan
