// PDF dictionaries as the file spells them. qpdf's object model sorts keys and
// re-spells values, so what an incremental update copies from earlier
// revisions is read here as raw text with qpdf's tokenizer and written back
// byte for byte, entries in their order. Also the few value spellings an
// update writes itself.
//
// Nothing here throws: reading fails with a Result whose text says what was
// not found where. Texts borrowed as string_view must outlive the call only.
#pragma once

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

class QPDF;

namespace tomel::pdf {

// One entry: the key's name (without "/", "#xx" escapes undone), the key as
// written, and the value as written ("12 0 R" stays a reference).
struct DictEntry {
    std::string key;
    std::string written_key;
    std::string value;
};

// An ordered dictionary of value texts.
class Dict {
public:
    const std::vector<DictEntry>& entries() const { return entries_; }
    // The value text under a key, or null.
    const std::string* get(std::string_view key) const;
    // An existing entry keeps its place and takes the new value; a new one is
    // appended.
    void set(std::string_view key, std::string value_text);
    void append(DictEntry entry) { entries_.push_back(std::move(entry)); }
    // "<</Key value/Key2 value2>>".
    std::string text() const;

private:
    std::vector<DictEntry> entries_;
};

// Value spellings.
std::string name_text(std::string_view name);               // "/Name", "#xx" where a name needs it
std::string reference_text(QPDFObjGen id);                   // "12 0 R"
std::string literal_string_text(std::string_view bytes);     // "(…)" with "\\", "(" and ")" escaped
std::string hex_string_text(std::string_view bytes);         // "<…>", upper-case digits
// A single-precision real in fixed notation, trailing zeros dropped ("12.5", "0").
std::string real_text(double value);
// "<<dict>>\nstream\n" + data + "\nendstream", /Length set to the data's size.
std::string stream_text(Dict dict, std::string_view data);

// The reference a value text holds, when it is exactly "n g R".
std::optional<QPDFObjGen> parse_reference(std::string_view value_text);
// The bytes of a value text that is one string object.
std::optional<std::string> parse_string(std::string_view value_text);
// A dictionary written as text ("<<…>>").
Result<Dict> parse_dict(std::string_view text);

// Reads objects of a parsed document as their file spells them. `bytes` are
// the bytes `doc` was parsed from; both are borrowed and must outlive the
// reader.
class RawReader {
public:
    RawReader(std::string_view bytes, QPDF& doc) : bytes_(bytes), doc_(doc) {}

    // The value text of an indirect object, found through the document's
    // cross-reference table, in the file or inside an object stream.
    Result<std::string> object_text(QPDFObjGen id);

    // The dictionary an object holds, references followed to their end (a
    // cycle fails), with the number and generation of the object that holds
    // it.
    struct Found {
        QPDFObjGen id;
        Dict dict;
    };
    Result<Found> dict_object(QPDFObjGen id);

private:
    std::string_view bytes_;
    QPDF& doc_;
    std::optional<std::map<QPDFObjGen, QPDFXRefEntry>> xref_;
};

// The dictionary written at an offset of the bytes: "<<…>>", or an object
// "n g obj <<…>>" (a cross-reference stream's dictionary).
Result<Dict> dict_at(std::string_view bytes, std::size_t offset);

// True when the bytes at `offset` begin with "n g obj" for exactly this id.
bool object_header_at(std::string_view bytes, std::size_t offset, QPDFObjGen id);

}  // namespace tomel::pdf
