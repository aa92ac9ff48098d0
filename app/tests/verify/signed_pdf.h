// Signed PDFs made at test time around a ByteRange placeholder: a one-page
// document whose signature field's value is a /Sig dictionary with room for
// the CMS, its range written in after layout, and the CMS made over the two
// slices by whichever signer the test hands in (in-process or the openssl
// command line). Later revisions are appended as editors write them.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pdf_fixture.h"

namespace tomel::testing {

inline const std::string kRangeHole = "[0 0000000000 0000000000 0000000000]";

struct SigOptions {
    std::string sub_filter = "/adbe.pkcs7.detached";
    size_t hex_digits = 12000;  // room for the CMS, in hex digits
    std::string hex;            // written into the hole as it stands, when not empty
    std::string catalog_extra;  // e.g. a /Perms entry
    std::string sig_extra = "/M (D:20261027113000Z) /Name (Dict Name) /Reason (Approval) /Location (Bonn)";
    std::string rect = "[10 10 110 60]";
};

// Objects: 1 catalog, 2 pages, 3 page, 4 content, 5 field and widget, 6 signature.
inline std::string unsigned_sig_pdf(const SigOptions& o = {}) {
    const std::string hex = o.hex.empty() && o.hex_digits ? std::string(o.hex_digits, '0') : o.hex;
    return fixture::classic_pdf(
        {
            {1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R] /SigFlags 3>> " + o.catalog_extra + ">>"},
            {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
            {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots [5 0 R]>>"},
            {4, "<</Length 18>>\nstream\n0 0 m 100 100 l S\nendstream"},
            {5, "<</Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect " + o.rect +
                    " /F 132 /P 3 0 R /V 6 0 R>>"},
            {6, "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter " + o.sub_filter + " /ByteRange " + kRangeHole +
                    " /Contents <" + hex + "> " + o.sig_extra + ">>"},
        },
        "/Root 1 0 R");
}

struct Hole {
    size_t b, c;  // the hex string's "<" and one past its ">"
};

// Writes the ByteRange of the first hole into the file; the signed slices
// are then [0, b) and [c, end).
inline Hole fill_range(std::string& pdf) {
    const size_t range_at = pdf.find(kRangeHole);
    const size_t b = pdf.find('<', range_at + kRangeHole.size());  // the value after the range, however named
    const size_t c = pdf.find('>', b) + 1;
    std::string range = "[0 " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(pdf.size() - c) + "]";
    range.resize(kRangeHole.size(), ' ');
    pdf.replace(range_at, range.size(), range);
    return {b, c};
}

inline std::string to_hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : bytes) out += d[ch >> 4], out += d[ch & 15];
    return out;
}

using CmsSigner = std::function<std::string(const std::string& signed_part)>;

// `range_text` may rewrite the filled range before signing (same length).
inline std::string sign_pdf(std::string pdf, const CmsSigner& signer,
                            const std::function<std::string(const std::string&)>& range_text = nullptr) {
    const size_t range_at = pdf.find(kRangeHole);
    Hole h = fill_range(pdf);
    if (range_text) {
        std::string r = range_text(pdf.substr(range_at, kRangeHole.size()));
        r.resize(kRangeHole.size(), ' ');
        pdf.replace(range_at, r.size(), r);
    }
    const std::string hex = to_hex(signer(pdf.substr(0, h.b) + pdf.substr(h.c)));
    if (hex.size() > h.c - h.b - 2) return {};  // does not fit
    pdf.replace(h.b + 1, hex.size(), hex);
    return pdf;
}

// The two signed slices of a filled range, joined: what a judge verifies.
inline std::string signed_part(const std::string& pdf) {
    Hole h{pdf.find("/Contents <") + 10, 0};
    h.c = pdf.find('>', h.b) + 1;
    return pdf.substr(0, h.b) + pdf.substr(h.c);
}

// One more revision with a cross-reference stream.
inline std::string append_xref_stream(std::string base, const std::vector<fixture::Obj>& objs, int size,
                                      const std::string& trailer) {
    const size_t prev = fixture::last_startxref(base);
    std::map<int, size_t> offsets;
    for (const fixture::Obj& o : objs) fixture::place(base, o, offsets);
    const int self = size;
    const size_t xref = base.size();
    offsets[self] = xref;
    std::string rows, index;
    for (auto& [n, at] : offsets) {
        index += std::to_string(n) + " 1 ";
        rows += '\x01';
        for (int i = 3; i >= 0; --i) rows += static_cast<char>((at >> (8 * i)) & 0xFF);
        rows += '\0';
    }
    base += std::to_string(self) + " 0 obj\n<</Type /XRef /Size " + std::to_string(self + 1) + " /W [1 4 1] /Index [" +
            index + "] " + trailer + " /Prev " + std::to_string(prev) + " /Length " + std::to_string(rows.size()) +
            ">>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return base;
}

}  // namespace tomel::testing
