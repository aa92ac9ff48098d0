/*
 * Signs a PDF by appending one update and then filling in two placeholders inside it. pades_sign
 * first refuses what it cannot sign, then adds the signature dictionary, links it to a new or a
 * chosen field and writes the update once. Only after that are the offsets known: the byte range
 * goes in first, everything but the Contents string is hashed, and the CMS is written as hex into
 * the gap. Both placeholders keep their length, since a shift would spoil the offsets and the
 * digest. The helpers edit dictionaries and arrays as raw text, so entries they do not touch are
 * carried over.
 */
#include "signing/pades.h"

#include <qpdf/QPDF.hh>

#include <algorithm>
#include <exception>
#include <optional>

#include "pdf/pdf_dict.h"
#include "signing/appearance.h"
#include "certs/cert_details.h"
#include "verify/fields.h"
#include "pdf/mod.h"
#include "zirn/text.h"

namespace tomel {
namespace {

using pdf::Dict;
using R = Result<pdf::WrittenUpdate>;

std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }

// A rectangle may name any two opposite corners: {300, 700, 100, 650} becomes {100, 650, 300,
// 700}.
Rect normalised(const Rect& r) {
    return {std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
}

std::string rect_text(const Rect& r) {
    return "[" + pdf::real_text(r[0]) + " " + pdf::real_text(r[1]) + " " + pdf::real_text(r[2]) + " " +
           pdf::real_text(r[3]) + "]";
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::string_view(" \t\r\n\f", 5).find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && std::string_view(" \t\r\n\f", 5).find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// An array's text with one more element, or none when the text is no array.
std::optional<std::string> appended(std::string_view array_text, const std::string& element) {
    // Only the outer brackets are checked and the elements are kept as they are. "[]" becomes "[12
    // 0 R]" without a space, "[5 0 R]" becomes "[5 0 R 12 0 R]".
    std::string_view t = trimmed(array_text);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
    std::string out(t.substr(0, t.size() - 1));
    if (out.size() > 1) out += ' ';
    return out + element + "]";
}

// The form's dictionary and where it lives: its own object, or inside the
// catalog's copy.
struct Form {
    std::optional<QPDFObjGen> own;  // AcroForm is a reference
    Dict dict;
    Dict catalog;                   // when it lives in the catalog
};

// Fills own when AcroForm is a reference, otherwise catalog, and write_form relies on exactly that
// split. With empty_fields_when_missing an empty form gets an empty Fields array; the new-field
// path passes false because add_field_to_form sets Fields itself.
Result<Form> read_form(pdf::RawReader& raw, QPDFObjGen catalog_id, bool empty_fields_when_missing) {
    using F = Result<Form>;
    auto catalog = raw.dict_object(catalog_id);
    if (!catalog) return F::fail(catalog.error());
    Form form;
    const std::string* acro = catalog->dict.get("AcroForm");
    if (acro)
        if (auto ref = pdf::parse_reference(*acro)) {
            auto found = raw.dict_object(*ref);
            if (!found) return F::fail(found.error());
            form.own = found->id;
            form.dict = std::move(found->dict);
            return F::ok(std::move(form));
        }
    form.catalog = std::move(catalog->dict);
    if (acro && trimmed(*acro).substr(0, 2) == "<<")
        if (auto d = pdf::parse_dict(trimmed(*acro))) form.dict = std::move(*d);
    if (form.dict.entries().empty() && empty_fields_when_missing) form.dict.set("Fields", "[]");
    return F::ok(std::move(form));
}

// Replaces a single object: the form's own, or the whole catalog with the form set inside it. It
// must come after the last change to form.dict, as the text is taken here.
void write_form(pdf::IncrementalUpdate& update, QPDFObjGen catalog_id, Form& form) {
    if (form.own) {
        update.replace(*form.own, form.dict.text());
        return;
    }
    form.catalog.set("AcroForm", form.dict.text());
    update.replace(catalog_id, form.catalog.text());
}

Result<bool> add_field_to_form(pdf::RawReader& raw, pdf::IncrementalUpdate& update, Form& form, QPDFObjGen widget) {
    const std::string ref = pdf::reference_text(widget);
    const std::string* fields = form.dict.get("Fields");
    // When Fields is a reference, the array's own object is replaced and form.dict keeps pointing
    // at it. A direct array is extended inside form.dict, which reaches the update only through
    // write_form.
    if (fields)
        if (auto fields_ref = pdf::parse_reference(*fields)) {
            auto text = raw.object_text(*fields_ref);
            if (!text) return Result<bool>::fail(text.error());
            if (auto more = appended(*text, ref)) update.replace(*fields_ref, *more);
            return Result<bool>::ok(true);
        }
    std::optional<std::string> more = fields ? appended(*fields, ref) : std::nullopt;
    form.dict.set("Fields", more ? *more : "[" + ref + "]");
    return Result<bool>::ok(true);
}

// Returns the error's text, so an empty result means success. As with Fields, an Annots array held
// by reference is extended in its own object, and a direct or absent one is set in the page's
// dictionary.
std::optional<std::string> add_widget_to_page(pdf::RawReader& raw, pdf::IncrementalUpdate& update, QPDFObjGen page_id,
                                              QPDFObjGen widget) {
    auto page = raw.dict_object(page_id);
    if (!page) return page.error();
    const std::string ref = pdf::reference_text(widget);
    const std::string* annots = page->dict.get("Annots");
    if (annots)
        if (auto annots_ref = pdf::parse_reference(*annots)) {
            update.replace(page->id, page->dict.text());
            auto text = raw.object_text(*annots_ref);
            if (!text) return text.error();
            if (auto more = appended(*text, ref)) update.replace(*annots_ref, *more);
            return std::nullopt;
        }
    std::optional<std::string> more = annots ? appended(*annots, ref) : std::nullopt;
    page->dict.set("Annots", more ? *more : "[" + ref + "]");
    update.replace(page->id, page->dict.text());
    return std::nullopt;
}

// The widget's Rect, one reference away at most: exactly four numbers.
std::optional<Rect> widget_rect(QPDF& doc, QPDFObjGen widget) {
    QPDFObjectHandle w = doc.getObject(widget);
    if (!w.isDictionary()) return std::nullopt;
    QPDFObjectHandle r = w.getKey("/Rect");
    if (!r.isArray()) return std::nullopt;
    std::vector<double> numbers;
    // Elements that are not numbers are skipped, and the count afterwards decides, so [0 0 /X 10]
    // is refused with three numbers.
    for (QPDFObjectHandle& e : r.getArrayAsVector())
        if (e.isNumber()) numbers.push_back(e.getNumericValue());
    if (numbers.size() != 4) return std::nullopt;
    return normalised({numbers[0], numbers[1], numbers[2], numbers[3]});
}

// Text that is absent or only white space gives no value, so the caller leaves the key out instead
// of writing an empty string.
std::optional<std::string> text_entry(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = zirn::trim_unicode_space(*text);
    if (t.empty()) return std::nullopt;
    return encode_pdf_text(t);
}

// The chain must not be empty; pades_sign checks that before calling. An unreadable certificate
// gives an empty name here, and the refusal comes later from build_cms_signed_data.
std::string signer_name(const UnlockedSigner& signer) {
    auto details = read_certificate_details(signer.chain.front());
    return encode_pdf_text(details ? details->name : "");
}

}  // namespace

// Counted in bytes of CMS; the placeholder needs two hex digits for each. A chain of 3600 bytes
// rounds to 4096 and gives 8192, one of 5000 rounds to 5120 and gives 9216. The room has to be
// fixed before signing because the size of the gap is part of the byte range.
size_t signature_room(const UnlockedSigner& signer) {
    size_t c = 0;
    for (const std::string& der : signer.chain) c += der.size();
    c = (c + 1023) / 1024 * 1024;
    return std::max<size_t>(8192, c + 4096);
}

std::string encode_pdf_text(std::string_view utf8) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return pdf::literal_string_text(utf8);
    std::string bytes = "\xFE\xFF";
    auto put = [&](uint32_t unit) {
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xFF);
    };
    for (char32_t c : zirn::utf8_decode_lossy(utf8)) {
        // Characters above U+FFFF become a surrogate pair. U+1F600 leaves v = 0xF600, whose upper
        // bits give D83D and lower ten bits DE00, written as D8 3D DE 00.
        if (c > 0xFFFF) {
            const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(static_cast<uint32_t>(c));
        }
    }
    return pdf::literal_string_text(bytes);
}

Result<pdf::WrittenUpdate> pades_sign(std::string_view document, const SignRequest& request,
                                      const UnlockedSigner& signer, int64_t signing_time,
                                      const std::string& software_name) {
    if (signer.chain.empty()) return R::fail("the certificate chain is empty");
    auto parsed = pdf::parse_without_repair(document);
    if (!parsed) {
        if (parsed.error() == pdf::kNeedsPassword) return R::fail(kEncryptedRefusal);
        return R::fail("Tomel cannot read this file's structure well enough to sign it (" + parsed.error() + ").");
    }
    QPDF& doc = **parsed;
    // Exceptions thrown while the document is read or the update is built end up in the handler
    // below and become an ordinary failure.
    try {
        // A file that opens without a password can still be encrypted, so passing the parser is
        // not enough.
        if (doc.getTrailer().hasKey("/Encrypt")) return R::fail(kEncryptedRefusal);
        if (docmdp_permission(doc)) return R::fail(kCertifiedRefusal);
        QPDFObjectHandle root = doc.getTrailer().getKey("/Root");
        // The catalog may have to be replaced by its object number, which a direct dictionary does
        // not have.
        if (!root.isIndirect()) return R::fail("This PDF has no document catalog.");
        const QPDFObjGen catalog_id = root.getObjGen();

        const std::vector<FormField> fields = collect_signature_fields(doc);
        const std::string name = signer_name(signer);

        auto begun = pdf::IncrementalUpdate::begin(document, doc);
        if (!begun) return R::fail(begun.error());
        pdf::IncrementalUpdate& update = *begun;
        pdf::RawReader raw(document, doc);

        // Points into fields, which stays unchanged until the function returns. Null means that a
        // new field is made.
        const FormField* chosen = nullptr;
        if (request.field) {
            const std::string& want = *request.field;
            // The first field of that name wins. The checks after it run before anything is added
            // to the update.
            for (const FormField& f : fields)
                if (f.name == want) {
                    chosen = &f;
                    break;
                }
            if (!chosen) return R::fail("There is no field named " + quoted(want) + ".");
            if (!chosen->is_signature) return R::fail(quoted(want) + " is not a signature field.");
            if (chosen->value) return R::fail(quoted(want) + " is signed already.");
            if (chosen->lock)
                return R::fail(quoted(want) +
                               " asks for other fields to be locked when it is signed, which Tomel cannot do yet.");
            if (chosen->seed_required) return R::fail(quoted(want) + " requires signing settings Tomel does not offer yet.");
        }

        const size_t room = signature_room(signer);
        Dict sig;
        sig.set("Type", "/Sig");
        sig.set("Filter", "/Adobe.PPKLite");
        sig.set("SubFilter", "/ETSI.CAdES.detached");
        sig.set("M", pdf::literal_string_text(format_pdf_date(signing_time)));
        sig.set("Name", name);
        // Placeholders of fixed width: 36 characters for the range, with room for three numbers of
        // ten digits, and 2 * room zeros between the angle brackets. The real values later
        // overwrite them in place.
        sig.set("ByteRange", std::string(kRangePlaceholder));
        sig.set("Contents", "<" + std::string(2 * room, '0') + ">");
        sig.set("Prop_Build", "<</App <</Name " + encode_pdf_text(software_name) + ">>>>");
        if (auto t = text_entry(request.reason)) sig.set("Reason", *t);
        if (auto t = text_entry(request.location)) sig.set("Location", *t);
        if (auto t = text_entry(request.contact)) sig.set("ContactInfo", *t);
        // Added before the field, whose V entry needs this reference.
        const QPDFObjGen sig_id = update.add(sig.text());
        const std::string sig_ref = pdf::reference_text(sig_id);

        if (!chosen) {
            // Rectangle, page and appearance are needed together. If one is missing, the signature
            // is invisible: an empty rectangle on page 1.
            const bool visible = request.rect && request.page && request.appearance;
            const uint32_t page_number = visible ? *request.page : 1;
            const Rect rect = visible ? normalised(*request.rect) : Rect{0, 0, 0, 0};
            const std::vector<QPDFObjectHandle>& pages = doc.getAllPages();
            if (page_number == 0 || page_number > pages.size())
                return R::fail("This PDF has no page " + std::to_string(page_number) + ".");
            const QPDFObjGen page_id = pages[page_number - 1].getObjGen();

            // Starts one past the number of signature fields and moves on while the name is taken
            // by a field of whatever kind. With Signature1 and Signature3 present, n starts at 3
            // and ends at 4.
            size_t n = 1 + static_cast<size_t>(std::count_if(fields.begin(), fields.end(),
                                                             [](const FormField& f) { return f.is_signature; }));
            auto taken = [&](size_t k) {
                const std::string candidate = "Signature" + std::to_string(k);
                return std::any_of(fields.begin(), fields.end(), [&](const FormField& f) { return f.name == candidate; });
            };
            while (taken(n)) ++n;

            Dict widget;
            widget.set("Type", "/Annot");
            widget.set("Subtype", "/Widget");
            widget.set("FT", "/Sig");
            widget.set("T", pdf::literal_string_text("Signature" + std::to_string(n)));
            widget.set("V", sig_ref);
            widget.set("P", pdf::reference_text(page_id));
            widget.set("Rect", rect_text(rect));
            // 132 is 128 + 4, the annotation flags for locked and print.
            widget.set("F", "132");
            // An empty rectangle leaves nothing to draw into, so an appearance sent without a page
            // or rectangle is ignored.
            const bool drawn = request.appearance && rect != Rect{0, 0, 0, 0};
            if (drawn) {
                auto form = build_signature_appearance(update, *request.appearance, rect, request.at ? *request.at : rect,
                                                       page_rotation(pages[page_number - 1]));
                if (!form) return R::fail(form.error());
                widget.set("AP", "<</N " + pdf::reference_text(*form) + ">>");
            }
            // The widget is added first because both the page's Annots and the form's Fields need
            // its reference. A failure from here on returns without writing, so a half-linked
            // field never reaches the output.
            const QPDFObjGen widget_id = update.add(widget.text());
            if (auto failed = add_widget_to_page(raw, update, page_id, widget_id)) return R::fail(*failed);

            auto form = read_form(raw, catalog_id, false);
            if (!form) return R::fail(form.error());
            auto added = add_field_to_form(raw, update, *form, widget_id);
            if (!added) return R::fail(added.error());
            // 3 is 1 + 2: the document holds signatures, and it should be changed only by
            // appending.
            form->dict.set("SigFlags", "3");
            write_form(update, catalog_id, *form);
        } else {
            // The field's dictionary is changed in memory and handed to the update once, after the
            // appearance, so that V and AP land in the same copy.
            auto field = raw.dict_object(chosen->reference);
            if (!field) return R::fail(field.error());
            field->dict.set("V", sig_ref);
            if (chosen->widgets.empty()) return R::fail("The signature field has no place on a page.");
            if (request.appearance) {
                const QPDFObjGen widget_id = chosen->widgets.front();
                std::optional<Rect> rect = widget_rect(doc, widget_id);
                if (!rect) return R::fail("The signature field has no rectangle.");
                const int turn = widget_page_rotation(doc, widget_id);
                // Without a position of its own, the drawing keeps its proportions inside the
                // existing widget. A new field instead uses its whole rectangle, as the request
                // chose that itself.
                const Rect target =
                    request.at ? *request.at : fit_box_keeping_aspect(request.appearance->bbox, *rect, turn);
                auto form = build_signature_appearance(update, *request.appearance, *rect, target, turn);
                if (!form) return R::fail(form.error());
                const std::string ap = "<</N " + pdf::reference_text(*form) + ">>";
                // A field and its only widget are often one object. AP then has to go into
                // field->dict: replacing the object separately would compete with the copy that
                // carries V. A widget of its own is read, changed and replaced by itself.
                if (widget_id == field->id) {
                    field->dict.set("AP", ap);
                    field->dict.set("F", "4");
                } else {
                    auto widget = raw.dict_object(widget_id);
                    if (!widget) return R::fail(widget.error());
                    widget->dict.set("AP", ap);
                    widget->dict.set("F", "4");
                    update.replace(widget->id, widget->dict.text());
                }
            }
            update.replace(field->id, field->dict.text());
            auto form = read_form(raw, catalog_id, true);
            if (!form) return R::fail(form.error());
            form->dict.set("SigFlags", "3");
            write_form(update, catalog_id, *form);
        }

        auto written = update.write();
        if (!written) return R::fail("The signature could not be written (" + written.error() + ").");
        pdf::WrittenUpdate& w = *written;
        // The head must be the very same memory and length as the input, not just equal bytes. The
        // offsets below count from its size and the digest covers it as the original file.
        if (w.head.data() != document.data() || w.head.size() != document.size())
            return R::fail("The signed file would not keep the original intact, so it was not written.");

        // Both placeholders are looked for inside the signature dictionary's
        // own object only: an appearance's content may hold the same texts.
        const size_t base = w.head.size();
        std::string& tail = w.tail;
        const pdf::WrittenObject* sig_object = nullptr;
        for (const pdf::WrittenObject& o : w.objects)
            if (o.id == sig_id) sig_object = &o;
        // Offsets in the written object count from the start of the file, while tail starts at
        // base. The object has to lie wholly inside tail before base is subtracted.
        if (!sig_object || sig_object->body_offset < base || sig_object->end > base + tail.size())
            return R::fail("the signature's byte range was not written as expected");
        const std::string_view body = std::string_view(tail).substr(sig_object->body_offset - base,
                                                                    sig_object->end - sig_object->body_offset);
        const size_t body_at = sig_object->body_offset - base;
        const size_t range_in_body = body.rfind(kRangePlaceholder);
        if (range_in_body == std::string::npos) return R::fail("the signature's byte range was not written as expected");
        const size_t range_at = body_at + range_in_body;
        const size_t zeros_in_body = body.rfind(std::string(2 * room, '0'));
        const size_t zeros = zeros_in_body == std::string::npos ? std::string::npos : body_at + zeros_in_body;
        // The brackets on both sides prove that the run found is the whole Contents string,
        // exactly 2 * room digits long, and not part of a longer one.
        if (zeros == std::string::npos || zeros == 0 || tail[zeros - 1] != '<' || zeros + 2 * room >= tail.size() ||
            tail[zeros + 2 * room] != '>')
            return R::fail("the signature's contents were not written as expected");
        // b is the offset of '<' and c the one just after '>', so the gap includes both brackets.
        // With base 1000, zeros 200, room 8192 and a tail of 20000 bytes, b is 1199, c is 17585
        // and d is 3415; the gap is 16386 bytes, 2 * 8192 + 2.
        const size_t b = base + zeros - 1, c = base + zeros + 2 * room + 1;
        const size_t d = base + tail.size() - c;
        std::string range = "[0 " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d);
        if (range.size() + 1 > kRangePlaceholder.size()) return R::fail("the file is too large to sign");
        // Spaces before the closing bracket keep the array at the placeholder's length, so the
        // objects and offsets after it do not move. "[0 1199 17585 3415" has 18 characters and
        // gets 17 spaces.
        range.resize(kRangePlaceholder.size() - 1, ' ');
        range += ']';
        tail.replace(range_at, range.size(), range);

        const std::string_view t(tail);
        // The range must already be in tail, since it lies in the hashed bytes itself. The two
        // slices leave out the gap with its brackets, matching b and c.
        const std::string digest =
            signing_digest(signer.key, {w.head, t.substr(0, zeros - 1), t.substr(zeros + 2 * room + 1)});
        if (digest.empty()) return R::fail("the signed bytes could not be hashed");
        auto cms = build_cms_signed_data(digest, signer);
        if (!cms) return R::fail(cms.error());
        // A shorter CMS leaves zeros at the end of the gap. They do no harm, because the DER
        // states its own length.
        if (cms->size() > room) return R::fail("the signature is larger than the room left for it");
        static const char* hex = "0123456789ABCDEF";
        // High digit first, so byte 0x30 becomes "30". Only the gap changes here, and the digest
        // does not cover it.
        for (size_t i = 0; i < cms->size(); ++i) {
            const auto byte = static_cast<unsigned char>((*cms)[i]);
            tail[zeros + 2 * i] = hex[byte >> 4];
            tail[zeros + 2 * i + 1] = hex[byte & 15];
        }
        return R::ok(std::move(w));
    } catch (const std::exception& e) {
        return R::fail(e.what());
    }
}

}  // namespace tomel
