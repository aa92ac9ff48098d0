// A bounded reader of ASN.1 DER, and of the BER that NSS-based signers
// write (indefinite lengths), for the signature checker and the CMS writer
// to share. Every element's length is checked against its parent's before
// anything is read; nesting and the number of elements met are limited, so
// hostile bytes cost at most a bounded walk.
//
// Elements are views into the caller's bytes, which must outlive them.
// Failures are short lower-case reasons ("the length runs past its parent").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tomel {

// Shared by every reader made from one parse: once spent, reading fails.
struct DerBudget {
    size_t elements = 1 << 20;
    int depth = 64;
};

struct DerElement {
    uint8_t tag = 0;          // the identifier octet (low tag numbers only)
    bool indefinite = false;  // BER: ended by two zero octets
    std::string_view whole;   // identifier, length, contents and any end-of-contents
    std::string_view content;
    bool constructed() const { return (tag & 0x20) != 0; }
};

class DerReader {
public:
    DerReader(std::string_view bytes, DerBudget& budget, int depth = 0) : rest_(bytes), budget_(&budget), depth_(depth) {}

    bool done() const { return rest_.empty(); }
    // The next element's identifier octet, or -1 at the end.
    int peek() const { return rest_.empty() ? -1 : static_cast<unsigned char>(rest_[0]); }
    Result<DerElement> next();
    // The next element, which must carry this identifier octet.
    Result<DerElement> expect(uint8_t tag, const char* what);
    // A reader of a constructed element's children.
    Result<DerReader> enter(const DerElement& e) const;
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
    DerBudget* budget_;
    int depth_;
};

// One element at the start of bytes; what follows it is not looked at.
Result<DerElement> der_first(std::string_view bytes, DerBudget& budget);

// The element in DER: definite, shortest lengths throughout, under a new
// identifier octet when one is given (a [0] IMPLICIT SET OF read back as
// the SET OF 0x31 that was signed).
Result<std::string> der_reencode(const DerElement& e, DerBudget& budget, int tag = -1);

// An identifier's content octets in dotted decimal; "" when they are not a
// well-formed identifier.
std::string der_oid_text(std::string_view content);

// Writing: the DER of a length, and of one element from its contents.
void der_append_length(std::string& out, size_t length);
std::string der_tlv(uint8_t tag, std::string_view content);

}  // namespace tomel
