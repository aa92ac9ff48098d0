// Outside judges on the same files: poppler's pdfsig signs (NSS, so BER
// with indefinite lengths) and verifies; openssl cms verifies the extracted
// ranges of files signed by `openssl cms -sign`. Our verdicts must agree.
// Also the command itself, through the dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "command_harness.h"
#include "files/files.h"
#include "certs/cert_details.h"
#include "certs/certs.h"
#include "openssl_fixtures.h"
#include "verify/signed_pdf.h"
#include "verify/both_roads.h"
#include "verify/verify.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
using nlohmann::json;

namespace {

// A signer known to openssl and to an NSS database in one folder.
class Judges {
public:
    // One key pair goes to both tools: openssl keeps the PEM files, and a PKCS#12 copy is imported
    // into the NSS database that pdfsig reads. gtest's ASSERT macros return, which a constructor
    // does not allow, so a failed step here is recorded but does not stop the rest.
    Judges() {
        EXPECT_TRUE(ssl_.run("req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj '/CN=Poppler Judge' -days 2"))
            << ssl_.log();
        EXPECT_TRUE(ssl_.run("x509 -in c.pem -outform DER -out c.der")) << ssl_.log();
        // The password is repeated by pk12util -W below, and the name by pdfsig -nick when
        // signing.
        EXPECT_TRUE(ssl_.run("pkcs12 -export -inkey k.pem -in c.pem -name judge -out k.p12 -passout pass:pw")) << ssl_.log();
        const std::string nss = ssl_.path("nss");
        // The three commands are chained with &&, so status 0 means each of them worked.
        EXPECT_EQ(shell("mkdir -p " + q(nss) + " && certutil -N -d sql:" + q(nss) + " --empty-password && pk12util -i " +
                        q(ssl_.path("k.p12")) + " -d sql:" + q(nss) + " -W pw")
                      .status,
                  0);
        // Taken over the DER form, since a trusted entry is the SHA-256 of the certificate's
        // bytes; the PEM text would hash to something else.
        fingerprint = sha256_hex(ssl_.read("c.der"));
    }

    std::string pdfsig_sign(const std::string& pdf, bool etsi) {
        ssl_.write("in.pdf", pdf);
        fixture::Ran r = shell("pdfsig -add-signature " + std::string(etsi ? "-etsi " : "") + "-nssdir sql:" +
                               q(ssl_.path("nss")) + " -nick judge -reason 'Checked by a judge' " +
                               q(ssl_.path("in.pdf")) + " " + q(ssl_.path("out.pdf")));
        EXPECT_EQ(r.status, 0) << r.output;
        return ssl_.read("out.pdf");
    }

    // What pdfsig says of the file: its "Signature Validation" line and
    // whether it says the whole document is signed.
    std::pair<std::string, bool> pdfsig_verdict(const std::string& pdf) {
        ssl_.write("judged.pdf", pdf);
        fixture::Ran r = shell("pdfsig -nocert -nssdir sql:" + q(ssl_.path("nss")) + " " + q(ssl_.path("judged.pdf")));
        // The label is 22 characters long, and what follows up to the line's end is the verdict;
        // with several signatures the first one counts. Without the label the whole output is
        // returned, so a failed comparison prints what pdfsig said.
        const size_t at = r.output.find("Signature Validation: ");
        std::string line = at == std::string::npos ? r.output : r.output.substr(at + 22, r.output.find('\n', at) - at - 22);
        return {line, r.output.find("Total document signed") != std::string::npos};
    }

    std::string openssl_signed(const std::string& extra, const SigOptions& o = {}) {
        // sign_pdf calls this before it returns, so capturing by reference holds.
        return sign_pdf(unsigned_sig_pdf(o), [&](const std::string& part) {
            ssl_.write("part.bin", part);
            EXPECT_TRUE(ssl_.run("cms -sign -binary " + extra +
                                 " -in part.bin -signer c.pem -inkey k.pem -outform DER -out s.der"))
                << ssl_.log();
            return ssl_.read("s.der");
        });
    }

    // openssl's verdict on the file's own ranges and value.
    bool openssl_verifies(const std::string& pdf) {
        const size_t b = pdf.find("/Contents <") + 10;
        const size_t c = pdf.find('>', b) + 1;
        // Drops both brackets. The hole's unused zeros come along as zero bytes after the CMS, and
        // openssl reads just the one structure at the front.
        std::string hex = pdf.substr(b + 1, c - b - 2), der;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        ssl_.write("sig.der", der);
        // signed_part cuts the slices from where the value sits, not from the numbers in
        // /ByteRange.
        ssl_.write("ranges.bin", signed_part(pdf));
        return ssl_.run("cms -verify -binary -inform DER -in sig.der -content ranges.bin -noverify -out /dev/null");
    }

    std::string fingerprint;

private:
    static std::string q(const std::string& s) { return fixture::quoted(s); }
    static fixture::Ran shell(const std::string& cmd) { return fixture::run(cmd); }
    OpensslFolder ssl_;
};

// Returns a value, so it cannot use ASSERT. When no signature is there it gives back an empty
// report, and the caller's comparisons fail instead of reading past the end.
SignatureReport only(const std::string& pdf, const std::set<std::string>& trusted = {}) {
    Result<SignatureCheck> r = verify_both_roads(pdf, trusted);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && r->signatures.size() == 1);
    return r && !r->signatures.empty() ? r->signatures.back() : SignatureReport{};
}

// Its catalog has no /AcroForm: pdfsig signs this file, and later it overwrites a signed one to
// show that no signatures are found.
const std::string kPlain = fixture::classic_pdf(fixture::document("<</Type /Catalog /Pages 2 0 R>>"), "/Root 1 0 R");

}  // namespace

TEST(SignatureJudges, PdfsigSignaturesAgree) {
    Judges j;
    // This pdfsig cannot add ETSI.CAdES.detached signatures; the openssl
    // harness below makes those.
    for (bool etsi : {false}) {
        const std::string pdf = j.pdfsig_sign(kPlain, etsi);
        // 30 80 opens a SEQUENCE of indefinite length. Stopping on anything else keeps the test
        // from passing without having read BER.
        ASSERT_NE(pdf.find("/Contents <3080"), std::string::npos) << "NSS wrote DER this time";
        auto [judged, whole] = j.pdfsig_verdict(pdf);
        EXPECT_EQ(judged, "Signature is Valid.");
        EXPECT_TRUE(whole);
        SignatureReport r = only(pdf);
        EXPECT_EQ(r.kind, etsi ? "ETSI.CAdES.detached" : "adbe.pkcs7.detached");
        // No certificate is trusted in this call, so an intact signature still reads "unknown";
        // trust and integrity are reported apart.
        EXPECT_EQ(r.status, "unknown") << r.problem;
        EXPECT_EQ(r.integrity, "intact");
        EXPECT_EQ(r.signer, "Poppler Judge");
        EXPECT_EQ(r.reason, "Checked by a judge");
        EXPECT_EQ(only(pdf, {j.fingerprint}).status, "valid");

        // An appended revision: pdfsig still finds the signature good but no
        // longer over the whole file; we say "changed".
        const std::string later = fixture::append_classic(pdf, {{4, "<</Length 3>>\nstream\n0 0\nendstream"}}, 20, "/Root 1 0 R");
        auto [judged_later, whole_later] = j.pdfsig_verdict(later);
        EXPECT_EQ(judged_later, "Signature is Valid.");
        EXPECT_FALSE(whole_later);
        EXPECT_EQ(only(later).status, "changed");

        // One byte of the first range changed: both refuse it.
        std::string tampered = pdf;
        // One digit for another at the start of the page's drawing: no offset moves, and the byte
        // lies in the first slice.
        tampered[tampered.find("0 0 m 100 100 l S")] = '1';
        EXPECT_NE(j.pdfsig_verdict(tampered).first, "Signature is Valid.");
        SignatureReport t = only(tampered);
        EXPECT_EQ(t.status, "invalid");
        EXPECT_EQ(t.problem, "the document was changed after it was signed");
    }
}

TEST(SignatureJudges, OpensslSignaturesAgree) {
    Judges j;
    SigOptions etsi;
    etsi.sub_filter = "/ETSI.CAdES.detached";
    struct Case {
        const char* extra;
        SigOptions o;
        bool pdfsig_agrees;
    } cases[] = {
        {"-md sha256", {}, true},
        {"-md sha512", {}, true},
        {"-md sha384", etsi, true},
        {"-noattr", {}, true},
        // pdfsig reports "Digest Mismatch." for OpenSSL's streaming form,
        // which OpenSSL itself verifies.
        {"-stream", {}, false},
    };
    for (const Case& k : cases) {
        const char* extra = k.extra;
        const std::string pdf = j.openssl_signed(extra, k.o);
        // sign_pdf gives an empty string when the CMS does not fit in the hole.
        ASSERT_FALSE(pdf.empty());
        EXPECT_TRUE(j.openssl_verifies(pdf)) << extra;
        EXPECT_EQ(only(pdf, {j.fingerprint}).status, "valid") << extra;
        if (k.pdfsig_agrees) EXPECT_EQ(j.pdfsig_verdict(pdf).first, "Signature is Valid.") << extra;

        std::string tampered = pdf;
        tampered[tampered.find("100 100 l")] = '7';
        EXPECT_FALSE(j.openssl_verifies(tampered)) << extra;
        // Integrity is compared and not the text, which differs between signatures with and
        // without signed attributes.
        EXPECT_EQ(only(tampered, {j.fingerprint}).integrity, "altered") << extra;
    }
}

// profile is built from dir, so dir has to be declared first, and it then outlives profile on the
// way out. open() writes to the same doc.pdf each time, and the tests change or remove that file
// under an id handed out earlier.
struct SignaturesCommand : ::testing::Test {
    TempDir dir;
    Harness h;
    OwnProfile profile{dir.path()};
    std::string open(const std::string& bytes) {
        write_file(dir / "doc.pdf", bytes);
        return (*register_open_file(*h.app.state.find<Files>(), FileRef::path(dir / "doc.pdf"))).id;
    }
};

TEST_F(SignaturesCommand, ChecksTheSavedFileOnTheBlockingPoolAndFollowsTrust) {
    Judges j;
    const std::string id = open(j.openssl_signed("-md sha256"));
    // send and wait are used in place of call because the Reply also carries the name of the
    // thread that answered.
    Sent sent = h.send("signatures_check", json{{"id", id}}.dump());
    Reply reply = sent.wait();
    ASSERT_EQ(reply.answer.kind, shell::Answer::Kind::Json) << reply.answer.body;
    EXPECT_EQ(reply.thread_name, "tomel-blocking");
    json check = json::parse(reply.answer.body);
    ASSERT_EQ(check["signatures"].size(), 1u);
    EXPECT_EQ(check["signatures"][0]["status"], "unknown");
    EXPECT_EQ(check["locked"], false);

    // Trusting the reported certificate turns the next check's verdict.
    ASSERT_EQ(h.call("signer_trust", json{{"certificate", check["signatures"][0]["certificateDer"]}}.dump()).body, "null");
    // Same id and same file as before; only the trust has changed.
    json again = json::parse(h.call("signatures_check", json{{"id", id}}.dump()).body);
    EXPECT_EQ(again["signatures"][0]["status"], "valid");
    EXPECT_EQ(again["signatures"][0]["trusted"], true);

    // The file on disk is what is checked, not an earlier reading.
    write_file(dir / "doc.pdf", kPlain);
    // kPlain has no signature, and the id is the one registered while the file was still signed.
    EXPECT_EQ(json::parse(h.call("signatures_check", json{{"id", id}}.dump()).body)["signatures"].size(), 0u);
}

TEST_F(SignaturesCommand, RefusalsAreTheirTexts) {
    EXPECT_EQ(error_of(h.call("signatures_check", json{{"id", std::string(32, 'a')}}.dump())),
              err("that file was not chosen in this window"));
    // Registering goes through, as the bytes are judged only when the signatures are checked.
    const std::string id = open("not a pdf at all");
    const std::string e = error_of(h.call("signatures_check", json{{"id", id}}.dump()));
    // error_of gives the message as JSON, so it begins with a quote; only the prefix is compared,
    // since a reason follows in the parentheses.
    EXPECT_EQ(e.rfind("\"Tomel cannot read this file's structure to check its signatures (", 0), 0u) << e;
    std::filesystem::remove(dir / "doc.pdf");
    const std::string gone = error_of(h.call("signatures_check", json{{"id", id}}.dump()));
    EXPECT_EQ(gone.rfind("\"The file cannot be read (", 0), 0u) << gone;
    // The reason inside the parentheses must not start with "the file" again, which would say the
    // same thing twice.
    EXPECT_EQ(gone.find("cannot be read (the file"), std::string::npos) << gone;
}
