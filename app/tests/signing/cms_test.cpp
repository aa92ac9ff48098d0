// The PAdES CMS object: what openssl and our own checker say of it, and the
// fields a CAdES signature must and must not carry.
#include <gtest/gtest.h>

#include "signing/cms.h"
#include "verify/der.h"
#include "openssl_fixtures.h"
#include "signing/signer_fixture.h"
#include "verify/verify_cms.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// Builds CMS signatures with generated signers and checks them two ways: openssl and
// verify_cms_signature judge whether they verify, while attribute_types and plain byte searches
// look at the layout. The tests hand build_cms_signed_data a finished digest and get back either
// the DER or an error text. Object identifiers are kept as content bytes alone, without tag and
// length, so they compare equal to what a DerReader yields and can be searched for in raw output.
const std::string kSigningTime("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x05", 9);
const std::string kSigningCertV2("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x2F", 11);

// The signed attributes' type identifiers in the order they stand.
std::vector<std::string> attribute_types(const std::string& cms) {
    DerBudget budget;
    std::vector<std::string> out;
    auto info = der_first(cms, budget);
    auto r = DerReader(info->content, budget);
    r.next();                                        // contentType
    auto content = r.next();                         // [0]
    auto sd = DerReader(content->content, budget).next();
    DerReader body(sd->content, budget);
    // Skipping exactly four works only while no revocation lists are written: crls would stand
    // between certificates and signerInfos and be taken for the latter.
    for (int i = 0; i < 4; ++i) body.next();         // version, digests, encap, certificates
    auto infos = body.next();
    auto signer = DerReader(infos->content, budget).next();
    DerReader si(signer->content, budget);
    si.next(), si.next(), si.next();                 // version, sid, digestAlgorithm
    auto attrs = si.next();
    // 0xA0 is the implicit [0] tag that stands in place of the SET's own 0x31; the content is the
    // attributes back to back.
    EXPECT_EQ(attrs->tag, 0xA0);
    DerReader a(attrs->content, budget);
    while (!a.done()) {
        auto attr = a.next();
        auto type = DerReader(attr->content, budget).next();
        out.push_back(std::string(type->content));
    }
    return out;
}

TEST(CmsSignedData, EveryKeyKindVerifiesInOpensslAndInOurChecker) {
    const std::string data = "%PDF the signed ranges, joined";
    for (const KindRow& k : kKinds) {
        SCOPED_TRACE(k.name);
        UnlockedSigner s = make_signer(k.kind);
        // The digest over two pieces has to equal the digest over their concatenation, since the
        // checkers below get the data whole.
        const std::string digest = signing_digest(s.key, {data.substr(0, 10), data.substr(10)});
        ASSERT_EQ(digest.size(), k.kind == SigningKey::Kind::EcdsaP384 ? 48u : 32u);
        auto cms = build_cms_signed_data(digest, s);
        ASSERT_TRUE(cms) << cms.error();

        CmsOutcome ours = verify_cms_signature(*cms, {data});
        EXPECT_EQ(ours.kind, CmsOutcome::Kind::Verified) << ours.problem;
        EXPECT_EQ(ours.certificate, s.chain.front());
        // One more byte changes the content's digest, so the outcome has to be False, not merely
        // something other than Verified.
        EXPECT_EQ(verify_cms_signature(*cms, {data + "x"}).kind, CmsOutcome::Kind::False);

        OpensslFolder ssl;
        ssl.write("sig.der", *cms);
        ssl.write("data.bin", data);
        // -noverify skips the certificate chain, while digest and signature are still checked;
        // -binary keeps openssl from translating line ends in the content.
        EXPECT_TRUE(ssl.run("cms -verify -binary -inform DER -in sig.der -content data.bin -noverify -out /dev/null"))
            << ssl.log();
        ASSERT_TRUE(ssl.run("cms -cmsout -print -inform DER -in sig.der -out printed.txt")) << ssl.log();
        const std::string printed = ssl.read("printed.txt");
        EXPECT_NE(printed.find(k.kind == SigningKey::Kind::EcdsaP384 ? "algorithm: sha384" : "algorithm: sha256"),
                  std::string::npos)
            << printed;
        const char* signature = k.kind == SigningKey::Kind::Rsa         ? "sha256WithRSAEncryption"
                                : k.kind == SigningKey::Kind::EcdsaP256 ? "ecdsa-with-SHA256"
                                                                        : "ecdsa-with-SHA384";
        EXPECT_NE(printed.find(signature), std::string::npos) << printed;
        EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos) << printed;
        EXPECT_NE(printed.find("crls:\n      <ABSENT>"), std::string::npos) << printed;
        EXPECT_NE(printed.find("unsignedAttrs:\n          <ABSENT>"), std::string::npos) << printed;
        // A PAdES signature states its time in the PDF dictionary's /M, so the signing-time
        // attribute must be absent.
        EXPECT_EQ(cms->find(kSigningTime), std::string::npos);
    }
}

// DER sorts a SET OF by encoded bytes. Each attribute starts with 0x30, so the length byte
// decides: 0x18 for the content type, 0x37 for the signing certificate, and for the message digest
// 0x2F with a 32-byte hash but 0x3F with a 48-byte one, which moves it to the end.
TEST(CmsSignedData, SignedAttributesStandInDerOrder) {
    const std::string content_type("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03", 9);
    const std::string message_digest("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9);
    UnlockedSigner p256 = make_signer(SigningKey::Kind::EcdsaP256);
    auto short_one = build_cms_signed_data(std::string(32, '\x11'), p256);
    ASSERT_TRUE(short_one);
    EXPECT_EQ(attribute_types(*short_one), (std::vector<std::string>{content_type, message_digest, kSigningCertV2}));
    UnlockedSigner p384 = make_signer(SigningKey::Kind::EcdsaP384);
    auto long_one = build_cms_signed_data(std::string(48, '\x11'), p384);
    ASSERT_TRUE(long_one);
    EXPECT_EQ(attribute_types(*long_one), (std::vector<std::string>{content_type, kSigningCertV2, message_digest}));
}

TEST(CmsSignedData, SigningCertificateV2HoldsOnlyTheHash) {
    const std::string cert = make_signer(SigningKey::Kind::Rsa).chain.front();
    const std::string attr = signing_certificate_v2(cert);
    // SEQUENCE { OID, SET { 40-byte value } }
    const std::string value = attr.substr(attr.size() - 40);
    // The nested lengths 38, 36 and 34 leave room for just the 32-byte hash: no algorithm
    // identifier, because SHA-256 is the default and DER omits defaults, and no issuer and serial
    // number.
    EXPECT_EQ(value.substr(0, 8), std::string("\x30\x26\x30\x24\x30\x22\x04\x20", 8));
    EXPECT_EQ(value.substr(8), digest(EVP_sha256(), cert));
    EXPECT_EQ(attr, make_attribute(kSigningCertV2, value));
}

TEST(CmsSignedData, CertificatesGoInDerOrderAndTwiceIsRefused) {
    UnlockedSigner s = make_signer(SigningKey::Kind::EcdsaP256, "Leaf");
    const std::string b = make_signer(SigningKey::Kind::EcdsaP256, "Intermediate").chain.front();
    const std::string c = make_signer(SigningKey::Kind::EcdsaP256, "Root").chain.front();
    s.chain = {s.chain.front(), b, c};
    auto cms = build_cms_signed_data(std::string(32, '\0'), s);
    ASSERT_TRUE(cms) << cms.error();
    std::vector<std::string> sorted = s.chain;
    std::sort(sorted.begin(), sorted.end());
    std::vector<size_t> at;
    for (const std::string& cert : sorted) at.push_back(cms->find(cert));
    // npos is the largest size_t, so a missing certificate at the end of the list would still pass
    // the order check below.
    for (size_t p : at) EXPECT_NE(p, std::string::npos);
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

    s.chain.push_back(b);
    EXPECT_FALSE(build_cms_signed_data(std::string(32, '\0'), s));
    s.chain = {"not a certificate"};
    EXPECT_FALSE(build_cms_signed_data(std::string(32, '\0'), s));
}

TEST(CmsSignedData, AKeyThatCannotSignSaysSo) {
    UnlockedSigner s = make_signer(SigningKey::Kind::EcdsaP256);
    // A public key alone: the primitive refuses.
    EVP_PKEY* pub = nullptr;
    {
        const std::string cert = s.chain.front();
        const auto* p = reinterpret_cast<const unsigned char*>(cert.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
        // X509_get_pubkey returns a reference of its own, so pub outlives X509_free and is
        // released by the deleter given to Key.
        pub = X509_get_pubkey(x);
        X509_free(x);
    }
    s.key.key = Key(pub, EVP_PKEY_free);
    auto cms = build_cms_signed_data(std::string(32, '\0'), s);
    ASSERT_FALSE(cms);
    EXPECT_EQ(cms.error(), kKeyCouldNotSign);
}

}  // namespace
