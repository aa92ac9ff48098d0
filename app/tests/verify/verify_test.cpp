// Checking every signature of a PDF: the report's fields, the verdict table,
// the byte range and value rules, and the two mends (NSS's BER, NUL in the
// hex) on files signed at test time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

#include "certs/cert_details.h"
#include "verify/cms_maker.h"
#include "openssl_fixtures.h"
#include "verify/signed_pdf.h"
#include "certs/trusted.h"
#include "verify/both_roads.h"
#include "verify/verify.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// A test identity whose key, self-signed certificate and fingerprint feed the helpers below: cms()
// signs with it, and checked() puts its fingerprint in the trusted set. The initialisers run in
// declaration order and each uses the member before it, so cert must stay after key and
// fingerprint after cert.
struct Signer {
    Key key = rsa_key(2048);
    std::string cert = self_signed_for(key, "Ada Signer");
    std::string fingerprint = sha256_hex(cert);

    // Callers may preset other fields of the spec; key and certificate are always overwritten with
    // this signer's. The lambda holds its own copy of the spec, so the returned function does not
    // depend on this object staying alive.
    CmsSigner cms(CmsSpec base = {}) const {
        base.key = key;
        base.certificate = cert;
        return [base](const std::string& part) { return make_cms(base, part); };
    }
};

// Built on first use and shared by every test, so the RSA key is generated once per process. The
// sharing also matters for correctness: a fresh signer per call would have another fingerprint,
// and the files signed earlier would no longer be trusted.
const Signer& signer() {
    static Signer s;
    return s;
}

std::string signed_pdf(const SigOptions& o = {}) { return sign_pdf(unsigned_sig_pdf(o), signer().cms()); }

// Runs the check with a trusted set that holds either the signer's fingerprint or nothing. A
// failed check is recorded as a test failure and gives an empty result, because the fatal ASSERT
// macros cannot be used in a function that returns a value.
SignatureCheck checked(const std::string& pdf, bool trusted = true) {
    std::set<std::string> set;
    if (trusted) set.insert(signer().fingerprint);
    Result<SignatureCheck> r = verify_both_roads(pdf, set);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SignatureCheck{};
}

// For files expected to hold exactly one signature. Any other count fails the test, yet a report
// still comes back: the first one, or a default one when there is none, so the caller's
// comparisons stay well defined.
SignatureReport only(const std::string& pdf, bool trusted = true) {
    SignatureCheck c = checked(pdf, trusted);
    EXPECT_EQ(c.signatures.size(), 1u);
    return c.signatures.empty() ? SignatureReport{} : c.signatures.front();
}

// The three report fields that together say how a signature fared, compared as one value so that a
// table row can state its whole expected outcome.
struct Verdict {
    std::string status, integrity, problem;
    bool operator==(const Verdict&) const = default;
};
// Lets GoogleTest print a failed comparison in readable form, for example valid/intact "".
std::ostream& operator<<(std::ostream& o, const Verdict& v) {
    return o << v.status << "/" << v.integrity << " \"" << v.problem << "\"";
}
Verdict verdict(const SignatureReport& r) { return {r.status, r.integrity, r.problem}; }

// The rows shared by the tables below. kIntact assumes a trusted certificate; without trust the
// same file gives "unknown" with the other two fields unchanged.
const Verdict kIntact{"valid", "intact", ""};
const Verdict kChanged{"changed", "changed", ""};
const Verdict kBadRange{"invalid", "altered", "its byte range does not describe the file"};
const Verdict kUnreadable{"cannot", "cannot", "its signature data cannot be read"};

// Replaces the first `from` after `after` with `to` of the same length.
std::string patched(std::string pdf, const std::string& from, const std::string& to, size_t after = 0) {
    // Equal lengths keep every later byte at its offset, so the cross-reference table and the
    // numbers in the byte range still fit the patched file. A missing pattern fails the test
    // instead of quietly checking an unpatched file.
    EXPECT_EQ(from.size(), to.size());
    const size_t at = pdf.find(from, after);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) pdf.replace(at, from.size(), to);
    return pdf;
}

// Returns the array as it stands in the file, from its opening bracket: "/ByteRange " is 11
// characters long. The width is that of the hole the range was written into, so a replacement
// padded to this size fits exactly.
std::string range_of(const std::string& pdf) {
    const size_t at = pdf.find("/ByteRange [");
    return pdf.substr(at + 11, kRangeHole.size());
}

// Fills with spaces, which PDF syntax ignores between tokens. s must not be longer than n, since
// resize would cut it.
std::string padded(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

}  // namespace

TEST(PdfSignatures, OneSignatureWithEveryDetail) {
    const std::string pdf = signed_pdf();
    SignatureReport r = only(pdf);
    EXPECT_EQ(verdict(r), kIntact);
    EXPECT_EQ(r.field, "Signature1");
    EXPECT_EQ(r.page, 1u);
    EXPECT_TRUE(r.visible);
    EXPECT_EQ(r.signer, "Ada Signer");  // the certificate's name wins over /Name
    EXPECT_EQ(r.signed_at, "2026-10-27T11:30:00Z");
    EXPECT_EQ(r.reason, "Approval");
    EXPECT_EQ(r.location, "Bonn");
    EXPECT_EQ(r.kind, "adbe.pkcs7.detached");
    EXPECT_TRUE(r.trusted);
    EXPECT_TRUE(r.covers_whole);
    EXPECT_EQ(r.order, 1u);
    EXPECT_EQ(r.certificate_der, signer().cert);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(r.certificate);
    EXPECT_EQ(r.certificate->fingerprint, signer().fingerprint);

    // Trust turns only "valid" into "unknown".
    EXPECT_EQ(verdict(only(pdf, false)), (Verdict{"unknown", "intact", ""}));
    EXPECT_FALSE(only(pdf, false).trusted);

    // The answer's keys in their fixed order, base64 of the DER.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(signature_check_json(checked(pdf)));
    std::vector<std::string> keys;
    for (auto& [k, v] : j["signatures"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"field", "page", "visible", "signer", "signedAt", "reason", "location",
                                              "kind", "status", "integrity", "trusted", "problem", "coversWhole",
                                              "order", "certificate", "certificateDer"}));
    std::vector<std::string> cert_keys;
    for (auto& [k, v] : j["signatures"][0]["certificate"].items()) cert_keys.push_back(k);
    EXPECT_EQ(cert_keys, (std::vector<std::string>{"name", "organisation", "email", "issuer", "issuerOrganisation",
                                                   "subject", "issuerDn", "serial", "selfSigned", "notBefore",
                                                   "notAfter", "keyType", "fingerprint"}));
    EXPECT_EQ(decode_base64_strict(j["signatures"][0]["certificateDer"].get<std::string>()), signer().cert);
    EXPECT_EQ(j["locked"], false);
}

TEST(PdfSignatures, ByteRangeRules) {
    const std::string pdf = signed_pdf();
    const std::string range = range_of(pdf);
    // Skips the opening bracket so that the four numbers can be read as plain integers. The first
    // signed part is bytes 0 to b, the second starts at c and is d bytes long, and the gap between
    // them holds the hex with its angle brackets.
    std::istringstream in(range.substr(1));
    long long a, b, c, d;
    in >> a >> b >> c >> d;
    // Rewrites the range after signing. The range text is itself among the signed bytes, so the
    // digest breaks as well; the rows that expect kBadRange thus also show that a malformed range
    // is reported ahead of a digest mismatch.
    auto with_range = [&](const std::string& r) { return patched(pdf, range, padded(r, range.size())); };
    auto nums = [](long long w, long long x, long long y, long long z) {
        return "[" + std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) +
               "]";
    };
    // Most bad rows break one rule at a time. Moving c back by one, for instance, also raises d by
    // one, so that c + d still equals the file size and only the position of ">" is wrong.
    struct Case {
        const char* what;
        std::string file;
        Verdict want;
    } cases[] = {
        {"as signed", pdf, kIntact},
        {"reals cut toward zero", sign_pdf(unsigned_sig_pdf(), signer().cms(),
                                           [&](const std::string&) {
                                               // Written while signing, not patched in afterwards,
                                               // so the digest covers this spelling. Cut toward
                                               // zero, 0.9 becomes 0 and the fractions on b and d
                                               // vanish, which gives back the true range.
                                               return "[0.9 " + std::to_string(b) + ".7 " + std::to_string(c) + " " +
                                                      std::to_string(d) + ".2]";
                                           }),
         kIntact},
        {"a not 0", with_range(nums(1, b, c, d)), kBadRange},
        {"three numbers", with_range("[0 " + std::to_string(b) + " " + std::to_string(c) + "]"), kBadRange},
        {"five numbers", with_range("[0 " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d) + " 0]"),
         kBadRange},
        {"empty", with_range("[]"), kBadRange},
        {"null", patched(pdf, "/ByteRange " + range, "/ByteRange " + padded("null", range.size())), kBadRange},
        {"past the end", with_range(nums(0, b, c, d + 1)), kBadRange},
        {"b not at <", with_range(nums(0, b + 1, c, d)), kBadRange},
        {"c - 1 not at >", with_range(nums(0, b, c - 1, d + 1)), kBadRange},
        {"b after c", with_range(nums(0, c, b, d)), kBadRange},
        {"negative", with_range(nums(0, b, c, -1)), kBadRange},
        {"the file goes on", with_range(nums(0, b, c, d - 20)), {"invalid", "altered",
                                                                "the document was changed after it was signed"}},
        {"bytes added at the end", pdf + "\n", kChanged},
    };
    // The last two rows differ in what was touched. Shortening d edits signed bytes, so the result
    // is "altered"; an appended newline leaves the signed bytes as they were and only makes the
    // file longer, so the result is "changed".
    for (const Case& k : cases) EXPECT_EQ(verdict(only(k.file)), k.want) << k.what;

    // Written as a reference to an array, the range is refused too.
    std::string by_ref = patched(pdf, "/ByteRange " + range, padded("/ByteRange 9 0 R", range.size() + 11));
    by_ref.insert(by_ref.rfind("xref"), "9 0 obj\n" + range + "\nendobj\n");
    EXPECT_EQ(verdict(only(by_ref)), kBadRange);
}

TEST(PdfSignatures, ValueIsReadFromTheFileBetweenTheRanges) {
    const std::string pdf = signed_pdf();
    // "/Contents <" is 11 characters long, so this is the offset of the first hex digit.
    const size_t hex_at = pdf.find("/Contents <") + 11;
    // Looks for four zeros within the last 200 characters before the closing bracket, where the
    // hole's zero padding lies. Patches made there leave the CMS object itself alone, so a row's
    // verdict depends only on how the hex is read.
    const size_t pad_at = pdf.find("0000", pdf.find_first_not_of("0123456789ABCDEF", hex_at) - 200);
    // Makes sure the zeros found belong to the hex string and not to something after it.
    ASSERT_LT(pad_at, pdf.find('>', hex_at));
    struct Case {
        const char* what;
        std::string file;
        Verdict want;
    } cases[] = {
        {"a letter outside hex", patched(pdf, "0000", "00G0", pad_at), kUnreadable},
        {"white space in the hex", patched(pdf, "0000", " \r\n\t", pad_at), kIntact},
        // NUL is white space in PDF syntax.
        {"NUL in the hex", patched(pdf, "0000", std::string("\0\0\0\0", 4), pad_at), kIntact},
        {"lower case digits", [&] {
             std::string p = pdf;
             // Changing the case of the digits cannot upset the digest, because the hex lies in
             // the gap that the byte range leaves out.
             for (size_t i = hex_at; p[i] != '>'; ++i) p[i] = static_cast<char>(std::tolower(p[i]));
             return p;
         }(),
         kIntact},
        {"not one DER object", patched(pdf, "/Contents <30", "/Contents <31"), kUnreadable},
    };
    for (const Case& k : cases) EXPECT_EQ(verdict(only(k.file)), k.want) << k.what;

    // White space is skipped and an odd last digit is completed with 0, as PDF hex strings
    // require: 4A is J, 4b is K, and the lone 5 becomes 50.
    EXPECT_EQ(signature_value_from_gap("<4A 4b\n5>", 0, 9), "JK\x50");
    // One character that is neither hex nor white space voids the whole value, not just its own
    // byte.
    EXPECT_EQ(signature_value_from_gap("<4A?>", 0, 5), "");
    // Tag 31 is a SET, while a CMS object has to begin with a SEQUENCE, tag 30. The explicit
    // lengths here and below keep the NUL bytes in the strings.
    EXPECT_FALSE(leading_cms_object(std::string("\x31\x00", 2)));
    // Length 01 makes the object three bytes long, and the zeros after it are dropped as padding.
    EXPECT_EQ(leading_cms_object(std::string("\x30\x01\x05\x00\x00", 5)), std::string("\x30\x01\x05", 3));
    // Length 80 is the indefinite form, closed by 00 00. The content 05 00 is a complete NULL
    // element, so the end mark is the next two bytes and the object is six bytes long. Searching
    // for the first pair of zeros would cut it one byte short.
    EXPECT_EQ(leading_cms_object(std::string("\x30\x80\x05\x00\x00\x00\x00", 7)),
              std::string("\x30\x80\x05\x00\x00\x00", 6));
}

TEST(PdfSignatures, KindsTakeTheirRows) {
    // An empty problem marks a kind that is checked and found valid; every other row expects
    // "cannot".
    struct Case {
        std::string sub_filter;
        std::string kind, problem;
    } cases[] = {
        {"/ETSI.RFC3161", "ETSI.RFC3161", "it is a document timestamp, which Tomel does not check yet"},
        {"/adbe.pkcs7.sha1", "adbe.pkcs7.sha1", "it uses SHA-1, which is no longer safe to rely on"},
        {"/adbe.x509.rsa_sha1", "adbe.x509.rsa_sha1",
         "it is an old kind of signature (adbe.x509.rsa_sha1) that Tomel does not check"},
        {"/Made.Up", "Made.Up", "it is a kind of signature Tomel does not know (Made.Up)"},
        {"(adbe.pkcs7.detached)", "", "it is a kind of signature Tomel does not know ()"},
        {"/ETSI.CAdES.detached", "ETSI.CAdES.detached", ""},
    };
    for (const Case& k : cases) {
        // All rows carry the same sound CMS data, so /SubFilter alone decides the outcome. The row
        // that writes it as a string instead of a name gets an empty kind.
        SigOptions o;
        o.sub_filter = k.sub_filter;
        SignatureReport r = only(sign_pdf(unsigned_sig_pdf(o), signer().cms()));
        EXPECT_EQ(r.kind, k.kind) << k.sub_filter;
        EXPECT_EQ(r.problem, k.problem) << k.sub_filter;
        EXPECT_EQ(r.status, k.problem.empty() ? "valid" : "cannot") << k.sub_filter;
    }
}

TEST(PdfSignatures, PlacesAndOrder) {
    // An orphan: no field refers to it.
    SignatureReport orphan = only(sign_pdf(patched(unsigned_sig_pdf(), "/V 6 0 R", "        "), signer().cms()));
    // The field's /V is blanked out before signing, so the digest covers the file as it is checked
    // and the status stays valid without any field or page.
    EXPECT_EQ(orphan.field, "");
    EXPECT_EQ(orphan.page, std::nullopt);
    EXPECT_FALSE(orphan.visible);
    EXPECT_EQ(orphan.status, "valid");

    // A width of 0.9 counts as invisible and a width of exactly 1 as visible. An array of five
    // numbers is no rectangle, so it is invisible whatever its size.
    for (auto [rect, visible] : {std::pair{"[10 10 10.9 50]", false}, std::pair{"[10 10 11 50]", true},
                                 std::pair{"[0 0 0 0]", false}, std::pair{"[10 10 11 50 7]", false}}) {
        SigOptions o;
        o.rect = rect;
        EXPECT_EQ(only(signed_pdf(o)).visible, visible) << rect;
    }

    // A second signer signs an incremental update: the first signature now
    // reads "changed", the second covers the whole file; ordered by range end.
    const std::string first = signed_pdf();
    // The update redefines the catalog to list both fields and adds a new field and signature
    // dictionary. Its 12000 zeros leave room for 6000 bytes of CMS data.
    const std::string second = sign_pdf(
        fixture::append_classic(
            first,
            {{1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R 7 0 R] /SigFlags 3>>>>"},
             {7, "<</Type /Annot /Subtype /Widget /FT /Sig /T (Second) /Rect [0 0 0 0] /P 3 0 R /V 8 0 R>>"},
             {8, "<</Type /Sig /SubFilter /ETSI.CAdES.detached /ByteRange " + kRangeHole + " /Contents <" +
                     std::string(12000, '0') + "> /M (D:20261028090000+01'00')>>"}},
            9, "/Root 1 0 R"),
        signer().cms());  // the first hole is filled already: this signs the new one
    // Signing the update must leave the first file as an untouched prefix; otherwise the first
    // signature could fail for a reason other than the added bytes.
    ASSERT_EQ(second.compare(0, first.size(), first), 0);
    SignatureCheck c = checked(second);
    ASSERT_EQ(c.signatures.size(), 2u);
    EXPECT_EQ(c.signatures[0].field, "Signature1");
    EXPECT_EQ(verdict(c.signatures[0]), kChanged);
    EXPECT_FALSE(c.signatures[0].covers_whole);
    EXPECT_EQ(c.signatures[1].field, "Second");
    EXPECT_EQ(verdict(c.signatures[1]), kIntact);
    EXPECT_EQ(c.signatures[1].kind, "ETSI.CAdES.detached");
    // 09:00 at +01'00' is 08:00 in UTC.
    EXPECT_EQ(c.signatures[1].signed_at, "2026-10-28T08:00:00Z");
    EXPECT_EQ(c.signatures[1].order, 2u);
    EXPECT_EQ(verdict(checked(second, false).signatures[0]), kChanged);  // whether trusted or not
}

TEST(PdfSignatures, SameRangeEndKeepsObjectOrder) {
    // Three dictionaries whose ranges end alike, written out of number order.
    const std::string range = "/ByteRange [0 10 20 5] /Contents <00>";
    // Objects 6, 7 and 8 have ranges ending at 20 + 5 = 25 and so tie, which leaves the object
    // number to decide: A, B, C. Object 9 ends at 2 + 3 = 5 and comes first despite its higher
    // number.
    const std::string pdf = fixture::classic_pdf(
        fixture::document("<</Type /Catalog /Pages 2 0 R>>", {{8, "<<" + range + " /SubFilter /C>>"},
                                                              {6, "<<" + range + " /SubFilter /A>>"},
                                                              {7, "<<" + range + " /SubFilter /B>>"},
                                                              {9, "<</ByteRange [0 1 2 3] /Contents <00> /SubFilter /First>>"}}),
        "/Root 1 0 R");
    std::vector<std::string> kinds;
    // The loop's hidden reference binds to a member of the temporary result, which keeps the whole
    // result alive until the loop ends. A getter returning a reference would not.
    for (const SignatureReport& r : checked(pdf).signatures) kinds.push_back(r.kind + " " + std::to_string(r.order));
    EXPECT_EQ(kinds, (std::vector<std::string>{"First 1", "A 2", "B 3", "C 4"}));
}

TEST(PdfSignatures, CertifiedNoChangesIsLockedAndNoPdfIsAnError) {
    SigOptions o;
    // Object 6 is the signature dictionary that the field's /V refers to. In its DocMDP
    // parameters, /P 1 means that no changes to the document are permitted.
    o.catalog_extra = "/Perms <</DocMDP 6 0 R>>";
    o.sig_extra = "/Reference [<</TransformMethod /DocMDP /TransformParams <</P 1 /V /1.2>>>>]";
    EXPECT_TRUE(checked(signed_pdf(o)).locked);
    EXPECT_FALSE(checked(signed_pdf()).locked);
    // A readable PDF without signatures is a success with an empty list, unlike the unreadable
    // input below.
    EXPECT_TRUE(checked(fixture::classic_pdf(fixture::document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R"))
                    .signatures.empty());

    // Called directly because checked() would count the expected error as a test failure.
    Result<SignatureCheck> r = verify_all_signatures("this is no PDF", {});
    ASSERT_FALSE(r);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // detail in the parentheses open.
    EXPECT_EQ(r.error().rfind("Tomel cannot read this file's structure to check its signatures (", 0), 0u) << r.error();
    EXPECT_EQ(r.error().back(), '.');
}

// NSS writes SignedData with indefinite lengths; OpenSSL's streaming mode
// does too. Those are genuine signatures, not unreadable ones.
TEST(PdfSignatures, BerSignaturesAreRead) {
    OpensslFolder f;
    f.write("k.der", [] {
        // Given a null pointer, i2d_PrivateKey allocates the buffer itself, so the bytes are
        // copied out before OPENSSL_free releases it.
        unsigned char* der = nullptr;
        int n = i2d_PrivateKey(signer().key.get(), &der);
        std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        return out;
    }());
    f.write("c.der", signer().cert);
    ASSERT_TRUE(f.run("x509 -inform DER -in c.der -out c.pem") && f.run("pkey -inform DER -in k.der -out k.pem"))
        << f.log();
    // The signing callback receives the bytes the range covers, hands them to the openssl tool
    // through a file and returns the resulting CMS data.
    const std::string pdf = sign_pdf(unsigned_sig_pdf(), [&](const std::string& part) {
        f.write("part.bin", part);
        // -binary keeps the tool from converting line ends, which would change the digest, and
        // -stream brings about the indefinite lengths. The signature is detached, as the tool does
        // by default.
        EXPECT_TRUE(f.run("cms -sign -binary -stream -in part.bin -signer c.pem -inkey k.pem -outform DER -out s.der"))
            << f.log();
        return f.read("s.der");
    });
    // 30 80 is a SEQUENCE of indefinite length. Without this check the test would still pass if
    // the tool wrote plain DER, and would prove nothing about BER.
    ASSERT_NE(pdf.find("/Contents <3080"), std::string::npos);
    EXPECT_EQ(verdict(only(pdf)), kIntact);
}

// A file checked where it lies that another program cuts short or extends
// while its ranges are read gives a clear error, never a verdict on bytes
// that are no longer there (nor a fault, as a mapping of it would).
TEST(PdfSignatures, AFileChangedWhileCheckedIsAnError) {
    const std::string pdf = signed_pdf();
    // One way of disturbing the file, applied by path while the check holds its own descriptor.
    struct Change {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const Change changes[] = {
        {"cut short", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), pdf.size() / 2), 0); }},
        {"cut to nothing", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
        {"grown", [&](const std::string& p) { write_file(p, pdf + "% more\n"); }},
    };
    for (const Change& change : changes) {
        // A fresh folder and file for each change, so none of them starts from what the previous
        // one left behind.
        TempDir dir;
        const std::string path = dir / "signed.pdf";
        write_file(path, pdf);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The callback makes the change in the middle of the check, after the descriptor was
        // opened on the intact file. The descriptor is closed before the assertions, since a fatal
        // one would leave the test early.
        Result<SignatureCheck> r = verify_signatures_of_file(fd, {signer().fingerprint}, [&] { change.apply(path); });
        ::close(fd);
        ASSERT_FALSE(r) << change.name;
        // Growth too must give this error and not the "changed" verdict, which is kept for files
        // that already had added bytes when the check began.
        EXPECT_EQ(r.error(), "The file changed while its signatures were being checked. Check them again.") << change.name;
    }
}
