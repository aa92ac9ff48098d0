// Our incremental-update writer: one more revision appended after a PDF's
// bytes (ISO 32000-1 7.5.6), the earlier bytes never touched. qpdf reads the
// document; it can neither append an update nor keep dictionary keys in their
// order, so the objects, the cross-reference section and the trailer are
// written here. The new section takes the form of the file's last one: a
// classic table after a table, a cross-reference stream after a stream.
//
// The saving step writes metadata with it and the signing step its signature;
// both need to know where each written object landed, so writing answers the
// offsets.
//
// Ownership: an IncrementalUpdate borrows the bytes it was begun over and the
// parsed document; both must outlive it. Object bodies are given as PDF text
// and written as given. Failures are Results whose text says why (qpdf's own
// message, or a sentence naming the damaged part); nothing throws.
#pragma once

#include <qpdf/QPDF.hh>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/pdf_dict.h"
#include "base/result.h"

namespace tomel::pdf {

// Parses a PDF from memory with qpdf's repair turned off and its warnings kept
// quiet, so a damaged file fails here instead of being read from a
// reconstructed guess. The bytes are borrowed and must outlive the document.
// Fails with qpdf's message, or with exactly kNeedsPassword for a file
// encrypted under a user password.
Result<std::unique_ptr<QPDF>> parse_without_repair(std::string_view bytes);
// The same over a file held as two pieces, head then tail (a written update).
Result<std::unique_ptr<QPDF>> parse_without_repair(std::string_view head, std::string_view tail);
inline constexpr std::string_view kNeedsPassword = "the file needs a password";

enum class XrefForm { Table, Stream };

// Where a file's newest revision ends: the cross-reference section its last
// "startxref" names, that section's form and its trailer (for a stream, the
// stream's dictionary), as written.
struct LastRevision {
    std::size_t startxref = 0;
    XrefForm form = XrefForm::Table;
    Dict trailer;
};
Result<LastRevision> read_last_revision(std::string_view bytes);

// One object of a written update: where its "n g obj" line begins, where the
// body that was given begins, and the offset just after its "endobj" line.
struct WrittenObject {
    QPDFObjGen id;
    std::size_t offset = 0;
    std::size_t body_offset = 0;
    std::size_t end = 0;
};

// The file is head then tail: the given bytes stay where they are (a large
// document is never held twice) and every offset counts from the start of head.
struct WrittenUpdate {
    std::string_view head;               // the given bytes, borrowed from the update's caller
    std::string tail;                    // what is appended: a line feed if needed, then the update
    std::size_t update_offset = 0;       // where the appended part's objects begin
    std::vector<WrittenObject> objects;  // the given objects, in the order given
    std::size_t xref_offset = 0;         // the new section: the new "startxref" value
    XrefForm form = XrefForm::Table;

    std::string joined() const;  // head and tail as one string
};

class IncrementalUpdate {
public:
    // Starts an update over the bytes `doc` was parsed from. Refuses an
    // encrypted document (new objects would have to be encrypted), a file
    // whose last "startxref" does not name a cross-reference section, and a
    // cross-reference table with an entry that does not point at its object.
    static Result<IncrementalUpdate> begin(std::string_view bytes, QPDF& doc);

    // A new object under the next free number, generation 0.
    QPDFObjGen add(std::string body);
    // An object of an earlier revision written anew under its number and
    // generation; replacing the same object again keeps the last body.
    void replace(QPDFObjGen id, std::string body);

    // The new trailer, in the order it is written. It starts as /Size, then
    // /Root, /Info and /ID copied from the last trailer where present, then
    // /Prev; /Size and /Prev get their values when the update is written.
    // Entries may be set or appended.
    Dict& trailer() { return trailer_; }
    XrefForm form() const { return form_; }

    // After the given bytes: a line feed unless they end with one, the objects,
    // the cross-reference section, the trailer, "startxref" and "%%EOF". Fails
    // only for an object numbered 0 or a generation beyond 65535.
    Result<WrittenUpdate> write() const;

private:
    IncrementalUpdate() = default;

    std::string_view bytes_;
    std::size_t prev_ = 0;
    XrefForm form_ = XrefForm::Table;
    int next_number_ = 1;
    std::vector<std::pair<QPDFObjGen, std::string>> objects_;
    Dict trailer_;
};

}  // namespace tomel::pdf
