// PAdES signing as the outside judges see it: every fixture signed with
// every key kind, checked by qpdf, pdfsig, mutool, openssl and our checker;
// a second signature over a signed copy; the refusals and their texts.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "save/pdf_update.h"
#include "signing/pades.h"
#include "signing/pades_fixture.h"
#include "signing/signer_fixture.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

std::string signed_bytes(const std::string& pdf, const SignRequest& request, const UnlockedSigner& signer) {
    auto w = pades_sign(pdf, request, signer, 1'800'000'000, "Kestrune Tomel 0.8.0");
    EXPECT_TRUE(w) << w.error();
    return w ? w->joined() : std::string();
}

// The newest signature covers the whole file and is whole; every earlier one
// still verifies over its own revision.
void expect_every_judge_agrees(Judges& judges, const std::string& pdf) {
    fixture::Ran q = judges.qpdf_check(pdf);
    EXPECT_EQ(q.status, 0) << q.output;

    const std::string sig = judges.pdfsig(pdf);
    size_t blocks = 0;
    for (size_t at = sig.find("Signature #"); at != std::string::npos; at = sig.find("Signature #", at + 1)) {
        ++blocks;
        const size_t end = sig.find("Signature #", at + 1);
        const std::string block = sig.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_NE(block.find("Signature Validation: Signature is Valid."), std::string::npos) << sig;
        EXPECT_EQ(block.find("Total document signed") != std::string::npos, end == std::string::npos) << sig;
    }
    const size_t last = sig.rfind("Signature #");
    ASSERT_NE(last, std::string::npos) << sig;
    EXPECT_NE(sig.find("ETSI.CAdES.detached", last), std::string::npos) << sig;

    fixture::Ran m = judges.mutool_verify(pdf);
    EXPECT_EQ(m.status, 0) << m.output;
    size_t verified = 0, edited = 0;
    for (size_t at = m.output.find("The document is unchanged since signing."); at != std::string::npos;
         at = m.output.find("The document is unchanged since signing.", at + 1))
        ++verified;
    for (size_t at = m.output.find("The signature is valid but there have been edits since signing.");
         at != std::string::npos; at = m.output.find("The signature is valid but there have been edits", at + 1))
        ++edited;
    EXPECT_EQ(verified, 1u) << m.output;
    EXPECT_EQ(edited + 1, blocks) << m.output;

    EXPECT_TRUE(judges.openssl_verifies_last(pdf)) << judges.log();

    auto check = verify_all_signatures(pdf, {});
    ASSERT_TRUE(check) << check.error();
    ASSERT_EQ(check->signatures.size(), blocks);
    for (const SignatureReport& r : check->signatures) {
        EXPECT_EQ(r.problem, "") << r.field;
        EXPECT_EQ(r.integrity, r.covers_whole ? "intact" : "changed") << r.field;
    }
    EXPECT_EQ(std::count_if(check->signatures.begin(), check->signatures.end(),
                            [](const SignatureReport& r) { return r.covers_whole; }),
              1);
}

struct Fixture {
    const char* name;
    std::function<std::string()> make;
    SignRequest request;
};

TEST(PadesSign, EveryFixtureAndKeyKindPassesEveryJudge) {
    OpensslSigned first;
    SigOptions certified;
    docmdp_options(certified, 2);
    SignRequest into_field;
    into_field.field = "Approval";
    const std::vector<Fixture> fixtures = {
        {"classic cross-reference table", plain_pdf, {}},
        {"cross-reference stream and object streams", packed_pdf, {}},
        {"an existing empty field", empty_field_pdf, into_field},
        {"certified, signing allowed", [&] { return first.sign(certified); }, {}},
        {"already signed", [&] { return first.sign(); }, {}},
    };
    Judges judges;
    for (const Fixture& f : fixtures) {
        const std::string original = f.make();
        for (const KindRow& k : kKinds) {
            SCOPED_TRACE(std::string(f.name) + ", " + k.name);
            const std::string pdf = signed_bytes(original, f.request, make_signer(k.kind));
            ASSERT_FALSE(pdf.empty());
            EXPECT_EQ(pdf.compare(0, original.size(), original), 0);

            expect_every_judge_agrees(judges, pdf);
        }
    }
}

TEST(PadesSign, ASecondSignatureKeepsTheFirstWhole) {
    Judges judges;
    const std::string once = signed_bytes(packed_pdf(), {}, make_signer(SigningKey::Kind::EcdsaP256, "First"));
    SignRequest visible;
    visible.page = 1;
    visible.rect = Rect{120, 150, 20, 110};
    visible.appearance = Appearance{{0, 0, 100, 40}, "0 0 0 rg 0 0 100 40 re f", {}};
    visible.reason = "  Approved ";
    const std::string twice = signed_bytes(once, visible, make_signer(SigningKey::Kind::Rsa, "Second"));
    ASSERT_FALSE(twice.empty());
    EXPECT_EQ(twice.compare(0, once.size(), once), 0);
    expect_every_judge_agrees(judges, twice);
    auto check = verify_all_signatures(twice, {});
    ASSERT_TRUE(check);
    ASSERT_EQ(check->signatures.size(), 2u);
    EXPECT_EQ(check->signatures[0].field, "Signature1");
    EXPECT_EQ(check->signatures[1].field, "Signature2");
    EXPECT_EQ(check->signatures[1].reason, "Approved");
    EXPECT_EQ(check->signatures[1].signer, "Second");
}

}  // namespace
