// The terminal fields of a PDF's interactive form, flat, in the order of a
// depth-first walk of AcroForm's Fields: what the signer looks a field up
// in and what the checker matches signatures to.
//
// The walk only reads the parsed document and never fails. Hostile forms
// cost little: each field object is entered once however many parents list
// it (a cycle or a diamond gives one record, at its first place), the walk
// stops 32 levels below Fields, and it looks at no more than a fixed number
// of array elements in all.
#pragma once

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QPDF;

namespace tomel {

struct FormField {
    std::string name;                       // partial names joined with "."
    std::optional<QPDFObjectHandle> value;  // own V, unless null
    std::vector<QPDFObjGen> widgets;        // in Kids order; the field itself when it has no Kids
    QPDFObjGen reference;
    bool is_signature = false;  // own or inherited FT is /Sig
    bool lock = false;          // own Lock present
    bool seed_required = false; // own SV dictionary with a non-zero integer Ff
};

inline constexpr int kFieldDepthLimit = 32;
inline constexpr size_t kFieldElementBudget = 1 << 20;

std::vector<FormField> collect_signature_fields(QPDF& pdf, size_t element_budget = kFieldElementBudget);

// A Kids element that is a reference to a dictionary with T: a child field
// rather than a bare widget.
bool kid_is_field(QPDFObjectHandle kid);

}  // namespace tomel
