#include "verify/fields.h"

#include <qpdf/QPDF.hh>

#include <map>
#include <set>

#include "pdf/mod.h"

namespace tomel {

namespace {

struct Walk {
    std::vector<FormField>& out;
    std::set<QPDFObjGen> entered;
    size_t budget;

    bool spend() {
        if (budget == 0) return false;
        --budget;
        return true;
    }

    void field(QPDFObjectHandle entry, const std::string& parent, const std::optional<std::string>& inherited,
               int depth);
};

void Walk::field(QPDFObjectHandle entry, const std::string& parent, const std::optional<std::string>& inherited,
                 int depth) {
    if (depth > kFieldDepthLimit || !entry.isIndirect()) return;
    if (!entered.insert(entry.getObjGen()).second) return;
    if (!entry.isDictionary()) return;

    std::string name = parent;
    QPDFObjectHandle t = entry.getKey("/T");
    if (t.isString()) {
        const std::string part = decode_pdf_text(t.getStringValue());
        name = parent.empty() ? part : parent + "." + part;
    }
    std::optional<std::string> type = inherited;
    QPDFObjectHandle ft = entry.getKey("/FT");
    if (ft.isName()) type = ft.getName();

    QPDFObjectHandle kids = entry.getKey("/Kids");
    std::vector<QPDFObjectHandle> items;
    if (kids.isArray()) {
        for (int i = 0, n = kids.getArrayNItems(); i < n && spend(); ++i) items.push_back(kids.getArrayItem(i));
    }
    bool parent_of_fields = false;
    for (const QPDFObjectHandle& kid : items) {
        if (!kid_is_field(kid)) continue;
        parent_of_fields = true;
        field(kid, name, type, depth + 1);
    }
    if (parent_of_fields) return;

    FormField f;
    f.name = std::move(name);
    f.reference = entry.getObjGen();
    if (items.empty()) f.widgets.push_back(entry.getObjGen());
    for (const QPDFObjectHandle& kid : items)
        if (kid.isIndirect()) f.widgets.push_back(kid.getObjGen());
    // The raw entries: hasKey hides a reference to a missing object, which
    // still counts as a value.
    std::map<std::string, QPDFObjectHandle> items_of = entry.getDictAsMap();
    if (auto v = items_of.find("/V"); v != items_of.end() && (v->second.isIndirect() || !v->second.isNull()))
        f.value = v->second;
    f.lock = items_of.count("/Lock") > 0;
    QPDFObjectHandle sv = entry.getKey("/SV");
    if (sv.isDictionary()) {
        QPDFObjectHandle ff = sv.getKey("/Ff");
        f.seed_required = ff.isInteger() && ff.getIntValue() != 0;
    }
    f.is_signature = type && *type == "/Sig";
    out.push_back(std::move(f));
}

}  // namespace

bool kid_is_field(QPDFObjectHandle kid) {
    try {
        return kid.isIndirect() && kid.isDictionary() && kid.hasKey("/T");
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<FormField> collect_signature_fields(QPDF& pdf, size_t element_budget) {
    std::vector<FormField> out;
    try {
        QPDFObjectHandle root = pdf.getTrailer().getKey("/Root");
        if (!root.isDictionary()) return out;
        QPDFObjectHandle form = root.getKey("/AcroForm");
        if (!form.isDictionary()) return out;
        QPDFObjectHandle fields = form.getKey("/Fields");
        if (!fields.isArray()) return out;
        Walk walk{out, {}, element_budget};
        for (int i = 0, n = fields.getArrayNItems(); i < n && walk.spend(); ++i)
            walk.field(fields.getArrayItem(i), "", std::nullopt, 0);
    } catch (const std::exception&) {
        // A damaged object met on the way: the fields found so far stand.
    }
    return out;
}

}  // namespace tomel
