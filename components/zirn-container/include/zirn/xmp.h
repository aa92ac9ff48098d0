// The XMP packet a saved document carries. A packet already in the file is
// patched in its text at the places an XML scan finds, so everything of it
// that we do not set stays byte for byte;
// only when that fails is a fresh packet built, and then the old packet's
// other claims (PDF/A identification and the rest) are carried into it.
// All texts are UTF-8. Nothing here throws or logs: a packet that cannot be
// handled gives nothing, and the caller decides what follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zirn {

inline constexpr std::string_view kPdfNamespace = "http://ns.adobe.com/pdf/1.3/";
inline constexpr std::string_view kXmpNamespace = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view kDcNamespace = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view kXmpMMNamespace = "http://ns.adobe.com/xap/1.0/mm/";
inline constexpr std::string_view kStEvtNamespace = "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#";
inline constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// The application's own namespace (prefix "zirn"): the makers' site, a build
// setting, followed by "/ns/meta/1.0/".
std::string_view zirn_namespace();

// "&", "<" and ">" escaped, nothing else: quotes stay as they are.
std::string xml_escape(std::string_view text);

// Properties are found by namespace URI and local name, whatever prefix the
// packet binds to the namespace (a default namespace too), among the
// statements of the rdf:Descriptions directly inside rdf:RDF: attributes of
// a description and elements directly inside one. The qualified name only
// names what is added where the property is missing.
//
// Sets a property such as "xmp:ModifyDate": its first statement gets the
// value (an element's text, or an attribute's value between its quotes) and
// every further statement of it is removed; with none, a new element with
// its own namespace declaration goes at the end of the first description
// that has an end tag. Nothing when the packet is not namespace well-formed
// XML, has no description, or has nowhere to add the element.
std::optional<std::string> set_xmp_property(std::string_view packet, std::string_view name,
                                            std::string_view namespace_uri, std::string_view value);

// An existing packet with pdf:Producer set to the software text, xmp:ModifyDate
// and xmp:MetadataDate to the save time, every zirn:lastSavedBy removed and,
// for an author that is not blank, one new zirn:lastSavedBy; every other byte
// stays. Nothing when any step cannot be done (see set_xmp_property).
std::optional<std::string> rewrite_xmp_packet(std::string_view packet, std::string_view software,
                                              std::string_view save_time,
                                              const std::optional<std::string>& author);

// The document's own texts a fresh packet repeats; none or empty leaves the
// property out.
struct XmpDocumentTexts {
    std::optional<std::string> creator;  // Info /Creator
    std::optional<std::string> title;    // Info /Title
    std::optional<std::string> author;   // Info /Author
};

// A fresh packet in one line: producer, creator tool, modify and metadata
// dates, creation date (when `created` is a W3CDTF time), title, creator and,
// for a non-empty `saved_by`, a save event and zirn:lastSavedBy.
std::string build_xmp_packet(std::string_view software, std::string_view save_time,
                             const XmpDocumentTexts& document,
                             const std::optional<std::string>& saved_by,
                             const std::optional<std::string>& created);

// The fresh packet with one more rdf:Description holding every property of
// the old packet that the fresh one does not state, so a packet we could not
// patch still leaves its claims in the file. The old packet may be in any
// encoding XML allows and may be damaged: what its XML reader recovers is
// kept. The fresh packet unchanged when nothing is left to carry.
std::string keep_xmp_claims(std::string_view fresh_packet, std::string_view old_packet);

// A W3C date-time ("2024-02-29", "2024-02-29T13:05:09.25+01:00") as a PDF
// date ("D:20240229", "D:20240229130509+01'00'"). Nothing for a year alone, a
// year and month, a time without seconds or without a zone.
std::optional<std::string> w3cdtf_to_pdf_date(std::string_view text);

}  // namespace zirn
