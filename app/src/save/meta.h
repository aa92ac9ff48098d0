// The metadata step of saving a PDF: one more incremental update after the
// bytes the page made, with a new Info dictionary (the document's entries in
// their order, Producer and ModDate set) and an XMP packet kept in step with
// it (the file's packet patched, else a fresh one that keeps the old
// packet's other claims). The page's bytes are never altered, only extended.
//
// Failure: document_metadata_update never throws. It gives nothing when the
// caller must save the given bytes as they are: silently for encrypted files
// and files certified with no changes allowed; for anything else (a file qpdf
// cannot read without repairing it, no catalog, a failed self-check) after
// one line on standard error that begins "tomel: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tomel {

// Who saves: the software text (e.g. "Kestrune Tomel 0.8.0") and the author
// name to record, if any. The save command fills it from identity_for_save.
struct SaveIdentity {
    std::string software;
    std::optional<std::string> author;
};

// What to append to the given bytes for the metadata update, saved at the
// system clock's time; or nothing (see above). The bytes are only read, and
// the file to write is they followed by the answer.
std::optional<std::string> document_metadata_update(std::string_view pdf, const SaveIdentity& who);

// The same at a given time, in seconds since the Unix epoch (earlier times
// count as 0).
std::optional<std::string> document_metadata_update(std::string_view pdf, const SaveIdentity& who,
                                                    std::int64_t save_time);

// A PDF string object for a UTF-8 text: a literal string when every
// character is printable ASCII, else UTF-16BE after FE FF as a hexadecimal
// string. Invalid UTF-8 becomes U+FFFD.
std::string pdf_text_string(std::string_view text);

}  // namespace tomel
