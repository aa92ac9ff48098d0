// PAdES signing as the outside judges see it: every fixture signed with
// every key kind, checked by qpdf, pdfsig, mutool, openssl and our checker;
// a second signature over a signed copy; the refusals and their texts.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pdf/pdf_update.h"
#include "signing/pades.h"
#include "signing/pades_fixture.h"
#include "signing/signer_fixture.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// Signs small generated PDFs through pades_sign and examines the result from outside, through the
// Judges' tools, and from inside, by parsing the copy with Parsed or searching its bytes.
// signed_bytes serves the tests that expect success and gives an empty string after a failure;
// refusal serves those that compare error texts. Both sign at one fixed time, so the written date
// can be compared exactly. Much rests on signing being an incremental update: the original bytes
// stay as a prefix, and a later signature leaves the ranges of an earlier one untouched.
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
    // Cuts the output into one block per signature, each running up to the next heading or to the
    // end of the text. The count in blocks is what the other tools' results are measured against
    // below.
    for (size_t at = sig.find("Signature #"); at != std::string::npos; at = sig.find("Signature #", at + 1)) {
        ++blocks;
        const size_t end = sig.find("Signature #", at + 1);
        const std::string block = sig.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_NE(block.find("Signature Validation: Signature is Valid."), std::string::npos) << sig;
        // Only the last block, the one with no heading after it, may claim the whole file; an
        // earlier signature covers a shorter revision.
        EXPECT_EQ(block.find("Total document signed") != std::string::npos, end == std::string::npos) << sig;
    }
    // Without this stop, output holding no signature would pass the loop above unexamined.
    const size_t last = sig.rfind("Signature #");
    ASSERT_NE(last, std::string::npos) << sig;
    // Only the newest signature is sure to come from pades_sign; a fixture may bring an earlier
    // one made with openssl.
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
    // With two signatures mutool has to report one unchanged and one edited since signing; with a
    // single signature, one and none.
    EXPECT_EQ(verified, 1u) << m.output;
    EXPECT_EQ(edited + 1, blocks) << m.output;

    EXPECT_TRUE(judges.openssl_verifies_last(pdf)) << judges.log();

    auto check = verify_all_signatures(pdf, {});
    ASSERT_TRUE(check) << check.error();
    ASSERT_EQ(check->signatures.size(), blocks);
    for (const SignatureReport& r : check->signatures) {
        EXPECT_EQ(r.problem, "") << r.field;
        // An earlier signature reads "changed" because bytes were appended after its range, not
        // because it fails: its problem text must still be empty.
        EXPECT_EQ(r.integrity, r.covers_whole ? "intact" : "changed") << r.field;
    }
    EXPECT_EQ(std::count_if(check->signatures.begin(), check->signatures.end(),
                            [](const SignatureReport& r) { return r.covers_whole; }),
              1);
}

// make is a function so that a fixture is built only when its turn comes; the signed ones run
// openssl through the captured signer, which must outlive the list.
struct Fixture {
    const char* name;
    std::function<std::string()> make;
    SignRequest request;
};

TEST(PadesSign, EveryFixtureAndKeyKindPassesEveryJudge) {
    OpensslSigned first;
    SigOptions certified;
    // Permission 2 allows filling in forms and signing, so a further signature is legitimate here;
    // the refusal test uses 1, which allows no changes.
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
        // Built once per fixture, so every key kind signs the same bytes.
        const std::string original = f.make();
        for (const KindRow& k : kKinds) {
            SCOPED_TRACE(std::string(f.name) + ", " + k.name);
            const std::string pdf = signed_bytes(original, f.request, make_signer(k.kind));
            ASSERT_FALSE(pdf.empty());
            // The original must survive byte for byte as the start of the new file, or an earlier
            // signature's ranges would no longer match.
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
    // The corners are given upper right first. From 120 to 20 and from 150 to 110 they span 100 by
    // 40, the size of the appearance's box.
    visible.rect = Rect{120, 150, 20, 110};
    visible.appearance = Appearance{{0, 0, 100, 40}, "0 0 0 rg 0 0 100 40 re f", {}};
    // The surrounding blanks are there to be trimmed: the report below must read "Approved".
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

namespace {

// Success yields "(signed)", so one table can hold refusals beside the near misses that must go
// through.
std::string refusal(const std::string& pdf, const SignRequest& request) {
    auto w = pades_sign(pdf, request, make_signer(SigningKey::Kind::EcdsaP256), 1'800'000'000, "Tomel");
    return w ? "(signed)" : w.error();
}

// A form with one of each kind of field the signer must refuse or accept.
std::string form_pdf() {
    // Alice and Bob carry no /FT and inherit it from Parent. Signed has a /V pointing at an object
    // not defined here, and that reference alone must count as signed. Locked has both a /Lock and
    // a required seed value, to show which is reported first.
    return fixture::classic_pdf(
        {
            {1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R 6 0 R 7 0 R 8 0 R 9 0 R 10 0 R 13 0 R 14 0 R]>>>>"},
            {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
            {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R>>"},
            {4, "<</Length 18>>\nstream\n0 0 m 100 100 l S\nendstream"},
            {5, "<</FT /Tx /T (Signature2) /Rect [0 0 10 10]>>"},
            {6, "<</FT /Sig /T (Signed) /V 99 0 R /Rect [0 0 10 10]>>"},
            {7, "<</FT /Sig /T (Locked) /Lock <</Action /All>> /SV <</Ff 1>> /Rect [0 0 10 10]>>"},
            {8, "<</FT /Sig /T (Seeded) /SV 15 0 R /Rect [0 0 10 10]>>"},
            {9, "<</FT /Sig /T (Parent) /Kids [11 0 R 12 0 R]>>"},
            {10, "<</FT /Sig /T (Nowhere) /Kids [<</Subtype /Widget>>]>>"},
            {11, "<</T (Alice) /Parent 9 0 R /Rect [0 0 10 10]>>"},
            {12, "<</T (Bob) /Parent 9 0 R /Rect [0 0 10 10]>>"},
            {13, "<</FT /Sig /T (Shapeless) /Rect [0 0 10]>>"},
            {14, "<</FT /Sig /T (Relaxed) /SV <</Ff 0>> /Rect [0 0 10 10]>>"},
            {15, "<</Ff 1>>"},
        },
        "/Root 1 0 R");
}

TEST(PadesSign, RefusalsAndTheirTexts) {
    OpensslSigned first;
    SigOptions no_changes;
    docmdp_options(no_changes, 1);
    const std::string certified = first.sign(no_changes);
    Judges judges;
    judges.write("plain.pdf", plain_pdf());
    judges.write("certified.pdf", certified);
    // Each call overwrites the same e.pdf, so the bytes are read back before the next one. An
    // empty user password gives a file that opens without asking yet is still encrypted.
    auto encrypted = [&](const std::string& leaf, const std::string& user) {
        fixture::Ran r = fixture::run("qpdf --encrypt '" + user + "' owner 256 -- " + fixture::quoted(judges.path(leaf)) +
                                      " " + fixture::quoted(judges.path("e.pdf")));
        EXPECT_EQ(r.status, 0) << r.output;
        return read_file(judges.path("e.pdf"));
    };
    const std::string encrypted_open = encrypted("plain.pdf", "");
    const std::string encrypted_locked = encrypted("plain.pdf", "user");
    const std::string encrypted_certified = encrypted("certified.pdf", "");

    auto named = [](std::string field, std::optional<Appearance> a = std::nullopt) {
        SignRequest r;
        r.field = std::move(field);
        r.appearance = std::move(a);
        return r;
    };
    auto on_page = [](uint32_t page) {
        SignRequest r;
        r.page = page;
        r.rect = Rect{0, 0, 10, 10};
        r.appearance = Appearance{{0, 0, 1, 1}, "", {}};
        return r;
    };
    SignRequest bad_image = on_page(1);
    bad_image.appearance->images = {{"a-b", 1, 1, "AAAA", std::nullopt}};
    // Paired with the field Shapeless, whose /Rect has three numbers: drawing needs a rectangle
    // and is refused, while the same field without an appearance can be signed.
    const Appearance drawn{{0, 0, 10, 10}, "", {}};
    // The UTF-8 bytes of the opening and closing curly quotation marks that surround field names
    // in the messages.
    const std::string q = "\xE2\x80\x9C", p = "\xE2\x80\x9D";

    // Where a document gives two grounds for refusal, the expected text also fixes the order of
    // the checks: encryption before certification, and a lock before a seed value.
    struct Row {
        const char* name;
        std::string pdf;
        SignRequest request;
        std::string text;
    } rows[] = {
        {"encrypted", encrypted_open, {}, kEncryptedRefusal},
        {"encrypted under a user password", encrypted_locked, {}, kEncryptedRefusal},
        {"encrypted and certified: encryption first", encrypted_certified, {}, kEncryptedRefusal},
        {"certified, no changes", certified, {}, kCertifiedRefusal},
        {"no catalog reference",
         fixture::classic_pdf({{2, "<</Type /Pages /Kids [] /Count 0>>"}}, "/Root <</Type /Catalog /Pages 2 0 R>>"), {},
         "This PDF has no document catalog."},
        {"no such field", form_pdf(), named("Missing"), "There is no field named " + q + "Missing" + p + "."},
        {"a parent is no field", form_pdf(), named("Parent"), "There is no field named " + q + "Parent" + p + "."},
        {"a text field", form_pdf(), named("Signature2"), q + "Signature2" + p + " is not a signature field."},
        {"signed already", form_pdf(), named("Signed"), q + "Signed" + p + " is signed already."},
        {"lock before seed value", form_pdf(), named("Locked"),
         q + "Locked" + p + " asks for other fields to be locked when it is signed, which Tomel cannot do yet."},
        {"seed value one reference away", form_pdf(), named("Seeded"),
         q + "Seeded" + p + " requires signing settings Tomel does not offer yet."},
        {"no widget", form_pdf(), named("Nowhere"), "The signature field has no place on a page."},
        {"no usable rectangle", form_pdf(), named("Shapeless", drawn), "The signature field has no rectangle."},
        {"a seed value with Ff 0 is fine", form_pdf(), named("Relaxed"), "(signed)"},
        {"a kid of a parent is a field", form_pdf(), named("Parent.Alice", drawn), "(signed)"},
        {"no rectangle needed without an appearance", form_pdf(), named("Shapeless"), "(signed)"},
        {"page 7 of 1", plain_pdf(), on_page(7), "This PDF has no page 7."},
        {"page 0", plain_pdf(), on_page(0), "This PDF has no page 0."},
        {"an image that is not usable", plain_pdf(), bad_image, "the signature's image is not usable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refusal(row.pdf, row.request), row.text);
    }
    const std::string unreadable = refusal("%PDF-1.7\nnothing here\n", {});
    // rfind with position 0 tests for a prefix. The reason inside the parentheses is left open;
    // only the frame around it is fixed.
    EXPECT_EQ(unreadable.rfind("Tomel cannot read this file's structure well enough to sign it (", 0), 0u) << unreadable;
    EXPECT_EQ(unreadable.substr(unreadable.size() - 2), ").");
}

// The parsed signed copy, for looking at what the update wrote.
struct Parsed {
    // Kept beside the parsed document because the order of dictionary keys can be checked only in
    // the raw bytes.
    std::string bytes;
    std::unique_ptr<QPDF> doc;
    explicit Parsed(std::string b) : bytes(std::move(b)) {
        auto d = pdf::parse_without_repair(bytes);
        EXPECT_TRUE(d) << d.error();
        if (d) doc = std::move(*d);
    }
    // Compares /T of the entries directly in /Fields and does not descend into kids, so a field
    // such as Parent.Alice is not found. A miss gives a null object, which fails isDictionary.
    QPDFObjectHandle field(const std::string& name) {
        QPDFObjectHandle fields = doc->getRoot().getKey("/AcroForm").getKey("/Fields");
        for (QPDFObjectHandle& f : fields.getArrayAsVector())
            if (f.getKey("/T").isString() && f.getKey("/T").getStringValue() == name) return f;
        return QPDFObjectHandle::newNull();
    }
};

TEST(PadesSign, AnInvisibleSignatureIsANewFieldOnPageOneWithAZeroRectangle) {
    SignRequest request;
    request.page = 1;
    request.rect = Rect{10, 10, 50, 50};  // without an appearance: still invisible
    Parsed p(signed_bytes(form_pdf(), request, make_signer(SigningKey::Kind::Rsa)));
    // Eight signature fields already (Parent's two kids count): the ninth.
    QPDFObjectHandle w = p.field("Signature9");
    ASSERT_TRUE(w.isDictionary());
    EXPECT_EQ(w.getKey("/Rect").unparse(), "[ 0 0 0 0 ]");
    // 132 is 4 + 128, the annotation flags Print and Locked.
    EXPECT_EQ(w.getKey("/F").getIntValue(), 132);
    EXPECT_FALSE(w.hasKey("/AP"));
    EXPECT_EQ(w.getKey("/P").getObjGen(), p.doc->getAllPages().front().getObjGen());
    QPDFObjectHandle page = p.doc->getAllPages().front();
    QPDFObjectHandle annots = page.getKey("/Annots");
    ASSERT_TRUE(annots.isArray());
    // The widget has to be listed in the page's /Annots as well as in the form; form_pdf's page
    // has no such array, so signing creates it.
    EXPECT_EQ(annots.getArrayItem(annots.getArrayNItems() - 1).getObjGen(), w.getObjGen());
    // 3 is 1 + 2: signatures exist, and the file may only be appended to.
    EXPECT_EQ(p.doc->getRoot().getKey("/AcroForm").getKey("/SigFlags").getIntValue(), 3);

    QPDFObjectHandle sig = w.getKey("/V");
    EXPECT_EQ(sig.getKey("/SubFilter").getName(), "/ETSI.CAdES.detached");
    // 1,800,000,000 seconds is 20,833 days and 8 hours after the epoch, which is 08:00 UTC on 15
    // January 2027.
    EXPECT_EQ(sig.getKey("/M").getStringValue(), "D:20270115080000+00'00'");
    EXPECT_EQ(sig.getKey("/Name").getStringValue(), "Test Signer");
    EXPECT_EQ(sig.getKey("/Prop_Build").getKey("/App").getKey("/Name").getStringValue(), "Kestrune Tomel 0.8.0");
    // The request gave no reason, so the key is left out rather than written empty.
    EXPECT_FALSE(sig.hasKey("/Reason"));
    // The signature dictionary's keys stand in their fixed order.
    const size_t at = p.bytes.rfind("/Type /Sig");
    ASSERT_NE(at, std::string::npos);
    size_t last = at;
    // Each key's first occurrence after /Type /Sig must lie beyond the previous key's. /Prop_Build
    // holds a /Name of its own, but as it stands last the search meets the signature's /Name
    // first.
    for (const char* key : {"/Filter", "/SubFilter", "/M", "/Name", "/ByteRange", "/Contents", "/Prop_Build"}) {
        const size_t k = p.bytes.find(key, at);
        EXPECT_GT(k, last) << key;
        last = k;
    }
}

// Counting starts one past the number of signature fields. With Mine as the only one, the first
// candidate is Signature2; a text field already has that name, so the new field becomes
// Signature3. A document without a form starts at Signature1.
TEST(PadesSign, ANewFieldTakesTheFirstFreeNumberAfterTheSignatureFields) {
    const std::string one_and_a_text_field = fixture::classic_pdf(
        fixture::document("<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R 6 0 R]>>>>",
                          {{5, "<</FT /Sig /T (Mine) /Rect [0 0 1 1]>>"}, {6, "<</FT /Tx /T (Signature2)>>"}}),
        "/Root 1 0 R");
    EXPECT_TRUE(Parsed(signed_bytes(one_and_a_text_field, {}, make_signer(SigningKey::Kind::Rsa))).field("Signature3").isDictionary());
    EXPECT_TRUE(Parsed(signed_bytes(plain_pdf(), {}, make_signer(SigningKey::Kind::Rsa))).field("Signature1").isDictionary());
}

TEST(PadesSign, AnExistingFieldTakesTheValueAndItsFirstWidgetTheAppearance) {
    const std::string pdf = fixture::classic_pdf(
        fixture::document("<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R 8 0 R]>>>>",
                          {{5, "<</FT /Sig /T (Kidded) /Kids [6 0 R 7 0 R]>>"},
                           {6, "<</Type /Annot /Subtype /Widget /Parent 5 0 R /Rect [10 10 60 30] /F 132 /P 3 0 R>>"},
                           {7, "<</Type /Annot /Subtype /Widget /Parent 5 0 R /Rect [100 10 150 30] /P 3 0 R>>"},
                           {8, "<</FT /Sig /T (Plain) /Rect [0 0 10 10] /F 132>>"}}),
        "/Root 1 0 R");
    SignRequest drawn;
    drawn.field = "Kidded";
    drawn.appearance = Appearance{{0, 0, 10, 10}, "", {}};
    Parsed with(signed_bytes(pdf, drawn, make_signer(SigningKey::Kind::EcdsaP256)));
    QPDFObjectHandle field = with.doc->getObjectByID(5, 0), first = with.doc->getObjectByID(6, 0),
                     second = with.doc->getObjectByID(7, 0);
    // The value belongs to the field, object 5, while the appearance goes to its first widget,
    // object 6; the second widget stays undrawn.
    EXPECT_EQ(field.getKey("/V").getKey("/Type").getName(), "/Sig");
    EXPECT_TRUE(first.getKey("/AP").getKey("/N").isStream());
    // Drawing turns 132 into 4: the Locked flag goes and Print stays. The field signed without an
    // appearance below keeps its 132.
    EXPECT_EQ(first.getKey("/F").getIntValue(), 4);
    EXPECT_FALSE(second.hasKey("/AP"));
    EXPECT_EQ(with.doc->getRoot().getKey("/AcroForm").getKey("/SigFlags").getIntValue(), 3);

    SignRequest plain;
    plain.field = "Plain";
    Parsed without(signed_bytes(pdf, plain, make_signer(SigningKey::Kind::EcdsaP256)));
    QPDFObjectHandle own = without.doc->getObjectByID(8, 0);
    EXPECT_TRUE(own.getKey("/V").isDictionary());
    EXPECT_FALSE(own.hasKey("/AP"));
    EXPECT_EQ(own.getKey("/F").getIntValue(), 132);
}

TEST(PadesSign, TheByteRangeIsWrittenInPlaceAndPaddedToItsPlaceholder) {
    const std::string original = plain_pdf();
    const std::string pdf = signed_bytes(original, {}, make_signer(SigningKey::Kind::EcdsaP384));
    const size_t range_at = pdf.rfind("/ByteRange");
    ASSERT_NE(range_at, std::string::npos);
    // 11 skips "/ByteRange" and the blank after it. The value must take up exactly the
    // placeholder's length, since any other length would shift the offsets it states.
    const std::string range = pdf.substr(range_at + 11, kRangePlaceholder.size());
    // b is the offset of "<" and c the one just past ">", so the gap between the two signed ranges
    // includes both brackets.
    const size_t b = pdf.rfind("/Contents <") + 10, c = pdf.find('>', b) + 1;
    std::string expected = "[0 " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(pdf.size() - c);
    // The blanks go between the last number and the closing bracket, so the bracket keeps the
    // placeholder's last position.
    expected.resize(kRangePlaceholder.size() - 1, ' ');
    EXPECT_EQ(range, expected + "]");
    // 8192 bytes are reserved, at two hex digits each, plus the two brackets: 16386 characters.
    EXPECT_EQ(c - b, 2 * 8192 + 2);
    EXPECT_GE(b, original.size());
    // Upper-case hex from just after "<", zeros after it.
    const std::string hex = pdf.substr(b + 1, c - b - 2);
    // 30 is the tag of the DER SEQUENCE that opens the CMS; the trailing zeros are the part of the
    // reserved room it did not use.
    EXPECT_EQ(hex.substr(0, 2), "30");
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(hex.substr(hex.size() - 100), std::string(100, '0'));
}

// The placeholders' texts may stand in an appearance too, after the
// signature dictionary: only the dictionary's own are filled.
TEST(PadesSign, PlaceholderTextsInTheAppearanceAreLeftAlone) {
    SignRequest visible;
    visible.page = 1;
    visible.rect = Rect{10, 10, 110, 60};
    // Imitates both placeholders: a hex string of 16384 zeros, as long as the reserved /Contents,
    // and the text of the empty byte range.
    visible.appearance = Appearance{{0, 0, 100, 50},
                                    "BT /Helv 1 Tf <" + std::string(2 * 8192, '0') + "> Tj " +
                                        std::string(kRangePlaceholder) + " pop ET",
                                    {}};
    const std::string pdf = signed_bytes(plain_pdf(), visible, make_signer(SigningKey::Kind::EcdsaP256));
    ASSERT_FALSE(pdf.empty());
    // The dictionary's own placeholder has been overwritten by now, so the one still found is the
    // appearance's. This relies on the appearance being written uncompressed.
    EXPECT_NE(pdf.find(std::string(kRangePlaceholder)), std::string::npos);
    auto check = verify_all_signatures(pdf, {});
    ASSERT_TRUE(check);
    ASSERT_EQ(check->signatures.size(), 1u);
    EXPECT_EQ(check->signatures[0].integrity, "intact") << check->signatures[0].problem;
}

TEST(PadesSign, RoomForTheSignatureFollowsTheChain) {
    // The rows fit the chain's size plus 4096, rounded up to a multiple of 1024 and at least 8192.
    // 4096 gives exactly 8192; 4097 gives 8193 and so 9216; 9000 gives 13096 and so 13312.
    struct Row {
        size_t chain;
        size_t room;
    } rows[] = {{3000, 8192}, {4096, 8192}, {4097, 9216}, {5000, 9216}, {9000, 13312}};
    for (const Row& row : rows) {
        UnlockedSigner s;
        // Two certificates share the size, so the room must follow their sum. Filler bytes will do
        // because only the lengths matter.
        s.chain = {std::string(row.chain / 2, 'a'), std::string(row.chain - row.chain / 2, 'b')};
        EXPECT_EQ(signature_room(s), row.room) << row.chain;
    }
}

TEST(PadesSign, TextsAreAsciiOrUtf16) {
    EXPECT_EQ(encode_pdf_text("Ann (B)"), "(Ann \\(B\\))");
    // One character outside ASCII turns the whole text into big-endian UTF-16 behind the mark FE
    // FF. The explicit length 10 is needed because the string holds zero bytes, which would
    // otherwise end it early.
    EXPECT_EQ(encode_pdf_text("Ren\xC3\xA9"), pdf::literal_string_text(std::string("\xFE\xFF\0R\0e\0n\0\xE9", 10)));
    // U+1F58A lies beyond 16 bits and becomes a surrogate pair: less 0x10000 it is 0xF58A, whose
    // upper bits 0x3D give D83D and lower ten bits 0x18A give DD8A.
    EXPECT_EQ(encode_pdf_text("\xF0\x9F\x96\x8A"), pdf::literal_string_text("\xFE\xFF\xD8\x3D\xDD\x8A"));
}

}  // namespace
