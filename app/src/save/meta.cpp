/*
 * Makes the bytes that, put after a PDF's own, give it a new Info dictionary and an XMP packet
 * that agrees with it. Both document_metadata_update overloads end in update(), which reads the
 * old Info and packet, queues the new objects in one IncrementalUpdate and writes that once. The
 * result is then parsed again as a whole, and just the tail is handed back. An early exit gives
 * nothing, either silently or with a reason printed by report(), so the caller can still save the
 * bytes it has.
 */
#include "save/meta.h"

#include <qpdf/QPDF.hh>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include "pdf/pdf_dict.h"
#include "pdf/pdf_update.h"
#include "pdf/mod.h"
#include "zirn/text.h"
#include "zirn/xmp.h"

namespace tomel {
namespace {


std::optional<std::string> report(const std::string& reason) {
    std::cerr << "tomel: the save's Info and XMP were not written (" << reason << "); saved as the window made it\n";
    return std::nullopt;
}

// An Info entry as text: a string object, written directly or referred to;
// none for anything else and for empty text.
std::optional<std::string> info_text(QPDF& doc, const pdf::Dict& info, std::string_view key) {
    const std::string* value = info.get(key);
    if (!value) return std::nullopt;
    std::optional<std::string> bytes = pdf::parse_string(*value);
    if (!bytes) {
        auto ref = pdf::parse_reference(*value);
        if (!ref) return std::nullopt;
        QPDFObjectHandle h = doc.getObject(*ref);
        if (!h.isString()) return std::nullopt;
        bytes = h.getStringValue();
    }
    std::string text = decode_pdf_text(*bytes);
    if (text.empty()) return std::nullopt;
    return text;
}

// The document's Info as written: through a reference or directly in the
// trailer; anything that does not lead to a dictionary counts as empty.
pdf::Dict current_info(pdf::RawReader& raw, const pdf::Dict& trailer) {
    const std::string* value = trailer.get("Info");
    if (!value) return {};
    if (auto ref = pdf::parse_reference(*value)) {
        auto found = raw.dict_object(*ref);
        return found ? found->dict : pdf::Dict{};
    }
    auto direct = pdf::parse_dict(*value);
    return direct ? *direct : pdf::Dict{};
}

// The two are filled separately. An id without bytes means that the reference exists but gave no
// readable stream: update() still reuses that object's number, while new_packet() starts afresh.
struct ExistingPacket {
    std::optional<QPDFObjGen> id;     // the catalog's /Metadata reference
    std::optional<std::string> bytes; // the stream's content
};

ExistingPacket existing_packet(QPDF& doc, const pdf::Dict* catalog) {
    ExistingPacket p;
    const std::string* value = catalog ? catalog->get("Metadata") : nullptr;
    if (!value) return p;
    p.id = pdf::parse_reference(*value);
    if (!p.id) return p;
    try {
        QPDFObjectHandle stream = doc.getObject(*p.id);
        if (!stream.isStream()) return p;
        std::shared_ptr<Buffer> data;
        try {
            // Content that the filters cannot decode is taken as stored. It may then be no text at
            // all; new_packet() tests for UTF-8 before it patches.
            data = stream.getStreamData(qpdf_dl_all);
        } catch (const std::exception&) {
            data = stream.getRawStreamData();
        }
        p.bytes.emplace(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    } catch (const std::exception&) {
        // An unreadable stream is no packet; a fresh one takes its place.
    }
    return p;
}

std::string new_packet(QPDF& doc, const pdf::Dict& info, const ExistingPacket& old, const SaveIdentity& who,
                       const std::string& save_time) {
    // Patching comes first since it keeps the file's own packet; bytes that are not UTF-8, or a
    // packet that rewrite_xmp_packet gives up on, fall through to a new one.
    if (old.bytes && zirn::is_valid_utf8(*old.bytes))
        if (auto patched = zirn::rewrite_xmp_packet(*old.bytes, who.software, save_time, who.author)) return *patched;

    std::optional<std::string> created;
    if (auto text = info_text(doc, info, "CreationDate"))
        if (auto seconds = parse_pdf_date(*text)) created = format_unix_time(*seconds);
    zirn::XmpDocumentTexts texts{info_text(doc, info, "Creator"), info_text(doc, info, "Title"),
                                 info_text(doc, info, "Author")};
    std::string fresh = zirn::build_xmp_packet(who.software, save_time, texts, who.author, created);
    // A packet we could not patch still holds claims (PDF/A identification
    // and the rest) that replacing it must not drop.
    return old.bytes ? zirn::keep_xmp_claims(fresh, *old.bytes) : fresh;
}

std::optional<std::string> update(std::string_view pdf, const SaveIdentity& who, std::int64_t when) {
    const std::string save_time = format_unix_time(std::max<std::int64_t>(when, 0));
    auto parsed = pdf::parse_without_repair(pdf);
    if (!parsed) {
        if (parsed.error() == pdf::kNeedsPassword) return std::nullopt;
        return report(parsed.error());
    }
    QPDF& doc = **parsed;
    // A file with an empty user password opens without asking, so encryption must be looked for
    // here too; the objects below are written unencrypted and would not fit such a file.
    if (doc.getTrailer().hasKey("/Encrypt")) return std::nullopt;
    if (docmdp_permission(doc)) return std::nullopt;

    // The Info date is derived from the same text the packet gets, so ModDate and the XMP time
    // cannot drift apart.
    const auto pdf_date = zirn::w3cdtf_to_pdf_date(save_time);
    if (!pdf_date) return report(save_time + " is not a W3CDTF time");
    QPDFObjectHandle root = doc.getTrailer().getKey("/Root");
    if (!root.isIndirect()) return report("the file has no document catalog");

    auto begun = pdf::IncrementalUpdate::begin(pdf, doc);
    if (!begun) return report(begun.error());
    pdf::IncrementalUpdate& u = *begun;
    pdf::RawReader raw(pdf, doc);

    pdf::Dict info = current_info(raw, u.trailer());
    // A failure here is not reported yet: existing_packet() then gets null and gives no id, so
    // control reaches the catalog check in the else branch below.
    auto catalog = raw.dict_object(root.getObjGen());
    const ExistingPacket old = existing_packet(doc, catalog ? &catalog->dict : nullptr);
    const std::string packet = new_packet(doc, info, old, who, save_time);

    info.set("Producer", pdf_text_string(who.software));
    info.set("ModDate", pdf_text_string(*pdf_date));
    // Added as a new object, not replaced, so the trailer has to be pointed at it; the id is kept
    // for the check at the end.
    const QPDFObjGen info_id = u.add(info.text());
    u.trailer().set("Info", pdf::reference_text(info_id));

    pdf::Dict stream;
    stream.set("Type", "/Metadata");
    stream.set("Subtype", "/XML");
    std::string stream_body = pdf::stream_text(stream, packet);
    if (old.id) {
        // Under the old object's number the catalog's reference stays right, so the catalog need
        // not be rewritten.
        u.replace(*old.id, std::move(stream_body));
    } else {
        if (!catalog) return report(catalog.error());
        const QPDFObjGen packet_id = u.add(std::move(stream_body));
        catalog->dict.set("Metadata", pdf::reference_text(packet_id));
        u.replace(catalog->id, catalog->dict.text());
    }

    auto written = u.write();
    if (!written) return report(written.error());
    // The head must be the caller's own memory, with the same start and length, since only the
    // tail is returned, to be added to those bytes.
    if (written->head.data() != pdf.data() || written->head.size() != pdf.size())
        return report("the update did not keep the file's bytes");

    auto again = pdf::parse_without_repair(pdf, written->tail);
    if (!again) return report(again.error());
    QPDFObjectHandle new_info = (*again)->getTrailer().getKey("/Info");
    if (!new_info.isIndirect() || new_info.getObjGen() != info_id)
        return report("the new Info is not the one the file points at");
    return std::move(written->tail);
}

}  // namespace

std::optional<std::string> document_metadata_update(std::string_view pdf, const SaveIdentity& who) {
    using namespace std::chrono;
    return document_metadata_update(pdf, who, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::optional<std::string> document_metadata_update(std::string_view pdf, const SaveIdentity& who,
                                                    std::int64_t save_time) {
    try {
        return update(pdf, who, save_time);
    } catch (const std::exception& e) {
        return report(e.what());
    }
}

std::string pdf_text_string(std::string_view text) {
    // Empty text passes this test and becomes an empty literal; a tab or line break does not, and
    // goes the UTF-16 way.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
        return pdf::literal_string_text(text);
    std::string utf16 = "\xFE\xFF";
    for (char32_t c : zirn::utf8_decode_lossy(text)) {
        auto unit = [&](char32_t u) {
            utf16 += static_cast<char>(u >> 8);
            utf16 += static_cast<char>(u & 0xFF);
        };
        // Beyond U+FFFF a character takes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper bits give D83D and whose low ten bits give DE00.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return pdf::hex_string_text(utf16);
}

}  // namespace tomel
