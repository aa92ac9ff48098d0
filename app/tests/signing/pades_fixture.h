// The documents the signing tests sign, and the outside judges of what was
// written: qpdf --check, poppler's pdfsig, mutool, openssl cms on the
// extracted ranges, and our own checker.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pdf_fixture.h"
#include "openssl_fixtures.h"
#include "verify/signed_pdf.h"
#include "verify/verify.h"

namespace tomel::testing {

inline std::string plain_pdf() {
    return fixture::classic_pdf(fixture::document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");
}

// Catalog, page tree and page in a compressed object stream, a
// cross-reference stream.
inline std::string packed_pdf() {
    return fixture::xref_stream_pdf(
        {{4, "<</Length 18>>\nstream\n0 0 m 100 100 l S\nendstream"}, {5, "<</Producer (Packed)>>"}},
        {{1, "<</Type /Catalog /Pages 2 0 R>>"},
         {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
         {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R>>"}},
        "/Root 1 0 R /Info 5 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]");
}

// An empty signature field "Approval" at [20 20 180 70], field and widget one
// object; the form's Fields and the page's Annots are objects of their own.
inline std::string empty_field_pdf() {
    return fixture::classic_pdf(
        {
            {1, "<</Type /Catalog /Pages 2 0 R /AcroForm 6 0 R>>"},
            {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
            {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots 7 0 R>>"},
            {4, "<</Length 18>>\nstream\n0 0 m 100 100 l S\nendstream"},
            {5, "<</Type /Annot /Subtype /Widget /FT /Sig /T (Approval) /Rect [20 20 180 70] /F 4 /P 3 0 R>>"},
            {6, "<</Fields 8 0 R>>"},
            {7, "[5 0 R]"},
            {8, "[5 0 R]"},
        },
        "/Root 1 0 R");
}

// Signed with openssl by a key of the folder's own.
class OpensslSigned {
public:
    OpensslSigned() {
        EXPECT_TRUE(ssl.run("req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj '/CN=First Signer' -days 2"))
            << ssl.log();
    }
    std::string sign(const SigOptions& o = {}) {
        return sign_pdf(unsigned_sig_pdf(o), [&](const std::string& part) {
            ssl.write("part.bin", part);
            EXPECT_TRUE(ssl.run("cms -sign -binary -in part.bin -signer c.pem -inkey k.pem -outform DER -out s.der"))
                << ssl.log();
            return ssl.read("s.der");
        });
    }
    OpensslFolder ssl;
};

inline void docmdp_options(SigOptions& o, int p) {
    o.catalog_extra = "/Perms <</DocMDP 6 0 R>>";
    o.sig_extra += " /Reference [<</Type /SigRef /TransformMethod /DocMDP /TransformParams <</Type /TransformParams /P " +
                   std::to_string(p) + " /V /1.2>>>>]";
}

class Judges {
public:
    std::string path(const std::string& leaf) { return ssl_.path(leaf); }
    void write(const std::string& leaf, const std::string& bytes) { ssl_.write(leaf, bytes); }

    fixture::Ran qpdf_check(const std::string& pdf) {
        ssl_.write("q.pdf", pdf);
        return fixture::run("qpdf --check " + fixture::quoted(ssl_.path("q.pdf")));
    }

    // pdfsig's output, one block per signature.
    std::string pdfsig(const std::string& pdf) {
        ssl_.write("p.pdf", pdf);
        fixture::Ran r = fixture::run("mkdir -p " + fixture::quoted(ssl_.path("nss")) + " && (test -e " +
                                      fixture::quoted(ssl_.path("nss/cert9.db")) + " || certutil -N -d sql:" +
                                      fixture::quoted(ssl_.path("nss")) + " --empty-password) && pdfsig -nocert -nssdir sql:" +
                                      fixture::quoted(ssl_.path("nss")) + " " + fixture::quoted(ssl_.path("p.pdf")));
        return r.output;
    }

    fixture::Ran mutool_verify(const std::string& pdf) {
        ssl_.write("m.pdf", pdf);
        return fixture::run("mutool sign -v " + fixture::quoted(ssl_.path("m.pdf")));
    }

    // openssl on the last signature's own ranges and value.
    bool openssl_verifies_last(const std::string& pdf) {
        const size_t b = pdf.rfind("/Contents <") + 10;
        const size_t c = pdf.find('>', b) + 1;
        const std::string hex = pdf.substr(b + 1, c - b - 2);
        std::string der;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        ssl_.write("sig.der", der);
        ssl_.write("ranges.bin", pdf.substr(0, b) + pdf.substr(c));
        return ssl_.run("cms -verify -binary -inform DER -in sig.der -content ranges.bin -noverify -out /dev/null");
    }

    std::string log() { return ssl_.log(); }

private:
    OpensslFolder ssl_;
};

// Every signature's status and integrity by our checker.
inline std::vector<std::pair<std::string, std::string>> our_verdicts(const std::string& pdf) {
    std::vector<std::pair<std::string, std::string>> out;
    auto check = verify_all_signatures(pdf, {});
    EXPECT_TRUE(check) << check.error();
    if (check)
        for (const SignatureReport& r : check->signatures) out.emplace_back(r.field, r.integrity + (r.problem.empty() ? "" : " " + r.problem));
    return out;
}

}  // namespace tomel::testing
