// The attack corpus, one file per class, made here from one good signed
// file: none may read "intact", and each gets the reason its class calls
// for. Classes the rules answer only as "changed" (the later revision is
// not judged for what it did) say so in their expectation.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "certs/cert_details.h"
#include "verify/cms_maker.h"
#include "verify/signed_pdf.h"
#include "verify/both_roads.h"
#include "verify/verify.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// One P-256 key and a self-signed certificate made from it, so the two members must stay in this
// order. cms() overwrites the key, certificate, signature algorithm and padding of the spec it is
// given; a case can vary just the other fields, such as the digest.
struct Signer {
    Key key = ec_key("P-256");
    std::string cert = self_signed_for(key, "Corpus Signer");
    CmsSigner cms(CmsSpec s = {}) const {
        s.key = key;
        s.certificate = cert;
        s.signature_oid = oid::ecdsa_sha256;
        s.pad = Pad::None;
        return [s](const std::string& part) { return make_cms(s, part); };
    }
};

// Built once and shared: corpus() signs with this certificate and the test trusts its fingerprint,
// so a fresh signer per call would not match the trusted set.
const Signer& signer() {
    static Signer s;
    return s;
}

// sign_pdf returns an empty string when the CMS is larger than the hole, so the options must leave
// enough hex digits; the default 12000 hold 6000 bytes.
std::string good(const SigOptions& o = {}) { return sign_pdf(unsigned_sig_pdf(o), signer().cms()); }

// Both texts must be equally long, because the ByteRange numbers and the cross-reference offsets
// are absolute. A text not found, or a different length, puts a message in the file's place, so an
// unmodified file cannot pass for a changed one.
std::string replace_once(std::string pdf, const std::string& from, const std::string& to) {
    const size_t at = pdf.find(from);
    if (at == std::string::npos || from.size() != to.size()) return "fixture mistake: " + from;
    return pdf.replace(at, from.size(), to);
}

// Pads with spaces, which PDF reads as white space between tokens; a text longer than n would be
// cut.
std::string same_length(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

// A revision written by hand: its objects and its cross-reference rows.
std::string append_raw(std::string base, const std::string& objects_at_end, const std::string& rows_for,
                       int size) {
    // Read while the earlier revision's startxref is still the last one; once the new trailer is
    // added, /Prev would point at this table itself.
    const size_t prev = fixture::last_startxref(base);
    base += objects_at_end;
    const size_t xref = base.size();
    base += "xref\n" + rows_for + "trailer\n<</Size " + std::to_string(size) + " /Root 1 0 R /Prev " +
            std::to_string(prev) + ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return base;
}

// A classic entry is exactly 20 bytes, CR LF included, because readers find rows by multiplying.
// For 'n' the first number is a byte offset; for 'f' it is the next free object, so row(4, 65535,
// 'f') leads on to object 4.
std::string row(size_t offset, int gen, char kind) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu %05d %c\r\n", offset, gen, kind);
    return line;
}

const std::string kNewContent = "<</Length 18>>\nstream\n0 0 m 200 200 l S\nendstream";

// One file with the report expected for it. An empty problem asks for an empty text, except under
// status "invalid", where whatever non-empty text comes is accepted.
struct Attack {
    const char* name;
    std::string file;
    std::string status, integrity, problem;
    bool listed = true;  // false: no signature is reported at all
};

std::vector<Attack> corpus() {
    const std::string base = good();
    // Ten characters into the match is the "<" itself, and c is one past the ">", so hex below
    // includes both brackets and the signed slices are [0, b) and [c, end).
    const size_t b = base.find("/Contents <") + 10;
    const size_t c = base.find('>', b) + 1;
    const std::string hex = base.substr(b, c - b);
    const std::string range = base.substr(base.find("/ByteRange [") + 11, kRangeHole.size());
    const std::string bad_range = "its byte range does not describe the file";
    const std::string unreadable = "its signature data cannot be read";

    std::vector<Attack> out;
    // Universal forgery: the value or its range taken away or emptied.
    out.push_back({"Contents missing", sign_pdf(replace_once(unsigned_sig_pdf(), "/Contents <", "/Contentx <"),
                                                signer().cms()),
                   "cannot", "cannot", unreadable});
    out.push_back({"ByteRange missing", replace_once(base, "/ByteRange", "/ByteRangx"), "invalid", "altered", bad_range});
    out.push_back({"ByteRange null", replace_once(base, range, same_length("null", range.size())), "invalid", "altered",
                   bad_range});
    out.push_back({"Contents null", replace_once(base, hex, same_length("null", hex.size())), "invalid", "altered",
                   bad_range});
    out.push_back({"ByteRange empty", replace_once(base, range, same_length("[]", range.size())), "invalid", "altered",
                   bad_range});
    {
        // With no digits the value is "<>" and c is b + 2. fill_range still writes a correct
        // range, so the empty value alone has to cause the refusal.
        SigOptions o;
        o.hex_digits = 0;
        std::string empty = unsigned_sig_pdf(o);
        fill_range(empty);
        out.push_back({"Contents empty", empty, "cannot", "cannot", unreadable});
        // PDF takes a missing last digit as 0, so "308" stands for the bytes 30 80: the header of
        // an indefinite-length SEQUENCE with nothing after it.
        o.hex = "308";
        std::string odd = unsigned_sig_pdf(o);
        fill_range(odd);
        out.push_back({"Contents of odd length", odd, "cannot", "cannot", unreadable});
    }
    out.push_back({"ByteRange of three numbers",
                   replace_once(base, range, same_length("[0 " + std::to_string(b) + " " + std::to_string(c) + "]", range.size())),
                   "invalid", "altered", bad_range});
    // A true last number is the file size less c; giving the full size makes the second slice end
    // c bytes past the end of the file.
    out.push_back({"ByteRange out of the file",
                   replace_once(base, range, same_length("[0 " + std::to_string(b) + " " + std::to_string(c) + " " +
                                                             std::to_string(base.size()) + "]",
                                                         range.size())),
                   "invalid", "altered", bad_range});
    // Incremental saving: content changed in an appended revision.
    out.push_back({"content changed in an appended revision", fixture::append_classic(base, {{4, kNewContent}}, 7, "/Root 1 0 R"),
                   "changed", "changed", ""});
    // Wrapping: attacker bytes in the gap, or after the signed range.
    {
        std::string gap = base;
        // Searching back from c finds the last 16 unused zeros before the ">", at c - 17. The
        // replacement is 16 characters too, so no offset moves.
        const size_t pad = gap.rfind("0000000000000000", c);
        gap.replace(pad, 16, " 9 0 obj (x) en ");
        // The changed bytes lie outside both slices, so the digest still matches; the refusal has
        // to come from reading the hex value itself.
        out.push_back({"attacker bytes in the gap", gap, "cannot", "cannot", unreadable});
        out.push_back({"attacker objects after the signed range",
                       fixture::append_classic(base, {{3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] "
                                                          "/Contents 7 0 R /Annots [5 0 R]>>"},
                                                      {7, kNewContent}},
                                               8, "/Root 1 0 R"),
                       "changed", "changed", ""});
    }
    // Certified files changed afterwards: the rules see a later revision,
    // not whether its change was allowed.
    {
        // /P 2 lets later revisions fill in forms and sign, and /P 1 permits no change. Both
        // additions below go past their level, yet "changed" is expected, as for an uncertified
        // file.
        SigOptions p2;
        p2.catalog_extra = "/Perms <</DocMDP 6 0 R>>";
        p2.sig_extra = "/Reference [<</TransformMethod /DocMDP /TransformParams <</P 2 /V /1.2>>>>]";
        const std::string certified = good(p2);
        out.push_back({"certified P2, annotation overlay added",
                       fixture::append_classic(certified,
                                               {{3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                                                    "/Annots [5 0 R 7 0 R]>>"},
                                                {7, "<</Type /Annot /Subtype /Square /Rect [0 0 200 200] /IC [1 1 1]>>"}},
                                               8, "/Root 1 0 R"),
                       "changed", "changed", ""});
        SigOptions p1 = p2;
        p1.sig_extra = "/Reference [<</TransformMethod /DocMDP /TransformParams <</P 1 /V /1.2>>>>]";
        // A later object replaces the earlier one whole, so the new catalog has to repeat /Perms
        // or the file would no longer be marked as certified.
        out.push_back({"certified P1, new signature field added",
                       fixture::append_classic(good(p1),
                                               {{1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R 7 0 R] "
                                                    "/SigFlags 3>> /Perms <</DocMDP 6 0 R>>>>"},
                                                {7, "<</FT /Sig /T (Extra) /Rect [0 0 50 50] /Subtype /Widget /P 3 0 R>>"}},
                                               8, "/Root 1 0 R"),
                       "changed", "changed", ""});
    }
    // Shadow attacks: an object of the signed revision re-pointed later.
    out.push_back({"shadow replace by a later table",
                   fixture::append_classic(base, {{5, "<</Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) "
                                                      "/Rect [0 0 200 200] /F 132 /P 3 0 R /V 6 0 R>>"}},
                                           7, "/Root 1 0 R"),
                   "changed", "changed", ""});
    out.push_back({"shadow replace inside a new xref stream",
                   append_xref_stream(base, {{4, kNewContent}}, 7, "/Root 1 0 R"), "changed", "changed", ""});
    {
        // Object 4 freed, then its number used again with generation 1.
        std::string freed = append_raw(base, "", "0 1\n" + row(4, 65535, 'f') + "4 1\n" + row(0, 1, 'f'), 7);
        // append_raw puts its objects right at the end of the file, so the first one starts here.
        const size_t at = freed.size();
        // Page 3 now points at 4 1 R, written at the offset the table names.
        const std::string page = "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 1 R "
                                 "/Annots [5 0 R]>>\nendobj\n";
        // Object 4 takes 65 bytes and is padded with newlines to 200, which puts the page at
        // exactly at + 200 as its row says; a body over 200 bytes would be cut.
        std::string body = "4 1 obj\n" + kNewContent + "\nendobj\n";
        body.resize(200, '\n');
        const std::string recycled = append_raw(freed, body + page, "3 2\n" + row(at + 200, 0, 'n') + row(at, 1, 'n'), 7);
        out.push_back({"freed and recycled object numbers", recycled, "changed", "changed", ""});
    }
    // The CMS itself.
    CmsSpec reordered;
    reordered.tamper_attributes = +[](std::string attrs) {
        DerBudget budget;
        DerReader r(attrs, budget);
        std::string first(r.next()->whole), second(r.next()->whole);
        return second + first;
    };
    // The message digest attribute keeps its value, so the document still matches; only the
    // signature over the attributes, now in another order, fails.
    out.push_back({"tampered signed attributes", sign_pdf(unsigned_sig_pdf(), signer().cms(reordered)), "invalid",
                   "altered", "the signature does not match the signer's certificate"});
    CmsSpec sha1;
    sha1.digest_oid = oid::sha1;
    sha1.digest_md = EVP_sha1();
    out.push_back({"SHA-1 digest", sign_pdf(unsigned_sig_pdf(), signer().cms(sha1)), "cannot", "cannot",
                   "it uses SHA-1, which is no longer safe to rely on"});
    CmsSpec md5;
    md5.digest_oid = oid::md5;
    md5.digest_md = EVP_md5();
    out.push_back({"MD5 digest", sign_pdf(unsigned_sig_pdf(), signer().cms(md5)), "cannot", "cannot",
                   "it uses a digest Tomel does not know (1.2.840.113549.2.5)"});
    // A stale /Sig: the file was rewritten whole, so its range points elsewhere.
    {
        fixture::Folder f;
        const std::string in = f.write("in.pdf", base);
        fixture::Ran r = fixture::run("qpdf --object-streams=disable " + fixture::quoted(in) + " " +
                                      fixture::quoted(f.path() + "/out.pdf"));
        out.push_back({"stale ByteRange after a rewrite", r.status == 0 ? tomel::testing::read_file(f.path() + "/out.pdf") : r.output,
                       "invalid", "altered", ""});
    }
    // A widget that looks signed but holds no signature value.
    out.push_back({"signed-looking widget without a value",
                   fixture::classic_pdf(
                       fixture::document("<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R] /SigFlags 3>>>>",
                                         {{5, "<</Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 99 40] "
                                              "/AP <</N 6 0 R>>>>"},
                                          {6, "<</Type /XObject /Subtype /Form /BBox [0 0 99 40] /Length 27>>\nstream\n"
                                              "BT /F1 9 Tf (Signed: Ada) Tj ET\nendstream"}}),
                       "/Root 1 0 R"),
                   "", "", "", false});
    return out;
}

}  // namespace

// The untouched file has to read "valid" first; otherwise a broken signer or fixture could make
// cases below pass for the wrong reason.
TEST(SignatureAttacks, NoneReadsIntactAndEachGetsItsReason) {
    const std::set<std::string> trusted = {sha256_hex(signer().cert)};
    const std::string base = good();
    Result<SignatureCheck> sound = verify_all_signatures(base, trusted);
    ASSERT_TRUE(sound);
    ASSERT_EQ(sound->signatures.size(), 1u);
    ASSERT_EQ(sound->signatures[0].status, "valid") << sound->signatures[0].problem;

    for (const Attack& a : corpus()) {
        Result<SignatureCheck> r = verify_both_roads(a.file, trusted);
        ASSERT_TRUE(r) << a.name << ": " << r.error();
        if (!a.listed) {
            EXPECT_TRUE(r->signatures.empty()) << a.name;
            continue;
        }
        ASSERT_EQ(r->signatures.size(), 1u) << a.name;
        const SignatureReport& s = r->signatures[0];
        // Checked apart from the table, so a wrong entry in corpus() cannot let "intact" through.
        EXPECT_NE(s.integrity, "intact") << a.name;
        EXPECT_EQ(s.status, a.status) << a.name << ": " << s.problem;
        EXPECT_EQ(s.integrity, a.integrity) << a.name;
        // For "changed" and "cannot" the text must match even when it is empty; the else branch
        // serves only "invalid" cases that name no text.
        if (!a.problem.empty() || a.status != "invalid") EXPECT_EQ(s.problem, a.problem) << a.name;
        else EXPECT_FALSE(s.problem.empty()) << a.name;
        // A later revision adds bytes after the second slice, so the signature cannot cover the
        // whole file.
        if (a.status == "changed") EXPECT_FALSE(s.covers_whole) << a.name;
    }
}
