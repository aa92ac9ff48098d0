// Certificate details from certificates openssl makes.
#include <gtest/gtest.h>

#include <algorithm>

#include "certs/cert_details.h"
#include "certs/cert_maker.h"
#include "openssl_fixtures.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// Reads certificates back through read_certificate_details and compares the fields with known
// values. One OpensslFolder is created before the suite's first test and deleted after its last,
// so the tests share a folder and each uses leaf names of its own. made() creates a key,
// self-signs a certificate with it and returns the details in one step; the tests that need an
// issuer of its own or spoiled bytes do those steps themselves. String types that openssl's
// command line would not write come from certificates built in-process.
class Details : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new OpensslFolder; }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    static OpensslFolder* certs;

    // A self-signed certificate for a fresh key.
    static SignerCertificate made(const std::string& leaf, const std::string& options, const std::string& subject,
                                  const std::string& extra = "") {
        // The key comes first: self_signed() is told only the leaf name and signs with the key of
        // that name.
        certs->key(leaf, options);
        Result<SignerCertificate> d = read_certificate_details(certs->self_signed(leaf, subject, extra));
        // EXPECT rather than ASSERT, as gtest's ASSERT needs a void function. On failure the
        // caller gets an empty certificate, so its comparisons fail instead of reading a result
        // that holds nothing.
        EXPECT_TRUE(d) << d.error();
        return d ? *d : SignerCertificate{};
    }
};
OpensslFolder* Details::certs = nullptr;

}  // namespace

TEST_F(Details, KeyTypesByAlgorithm) {
    // Only P-256 and P-384 are named; another EC curve is plain "ECDSA", and an algorithm that is
    // neither EC nor RSA shows its OID. RSA sizes count whole bytes: 2047 bits need 256 bytes, and
    // 256 * 8 gives 2048.
    struct Row {
        std::string leaf, options, key_type;
    } rows[] = {
        {"p256", kEcP256, "ECDSA P-256"},
        {"p384", kEcP384, "ECDSA P-384"},
        {"k256", "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", "ECDSA"},
        {"ed25519", "-algorithm ED25519", "1.3.101.112"},
        {"rsa3072", rsa_bits(3072), "RSA 3072-bit"},
        {"rsa2047", rsa_bits(2047), "RSA 2048-bit"},
    };
    for (const Row& r : rows) EXPECT_EQ(made(r.leaf, r.options, "/CN=" + r.leaf).key_type, r.key_type) << r.leaf;
}

TEST_F(Details, NamesAndTheirRfc4514Text) {
    SignerCertificate c = made("names", kEcP256, "/C=DE/O=Acme\\+Co/OU=#1/CN= Doe, John <x> ",
                               "-addext 'subjectAltName=DNS:x.example,email:alt@example.com'");
    EXPECT_EQ(c.name, " Doe, John <x> ");
    EXPECT_EQ(c.organisation, "Acme+Co");
    EXPECT_EQ(c.email, "alt@example.com");
    // The text runs backwards through the encoded order, so C, encoded first, comes last. The
    // leading and the trailing space, the comma, the angle brackets, the plus and a leading "#"
    // are escaped, while c.name above keeps the bare value.
    EXPECT_EQ(c.subject, "CN=\\ Doe\\, John \\<x\\>\\ ,OU=\\#1,O=Acme\\+Co,C=DE");
    EXPECT_EQ(c.issuer_dn, c.subject);
    EXPECT_EQ(c.issuer, c.name);
    EXPECT_TRUE(c.self_signed);

    // emailAddress wins over subjectAltName and, having no short name, is
    // written as its OID and DER: IA5String "a@b".
    SignerCertificate e = made("email", kEcP256, "/CN=Ann/emailAddress=a@b",
                               "-addext 'subjectAltName=email:alt@example.com'");
    EXPECT_EQ(e.email, "a@b");
    // After "#" the DER is in hex: 16 is the IA5String tag, 03 the length, and 61 40 62 are the
    // three characters.
    EXPECT_EQ(e.subject, "1.2.840.113549.1.9.1=#1603614062,CN=Ann");

    // A multi-valued RDN joins with "+" in its encoded order.
    SignerCertificate m = made("multi", kEcP256, "/O=Org/CN=A+OU=B", "-multivalue-rdn");
    EXPECT_EQ(m.subject, "CN=A+OU=B,O=Org");
}

TEST_F(Details, NameFallbacks) {
    // Without a commonName the organisation serves as the name. Country and locality never do, so
    // the next certificate has an empty name but still a subject.
    EXPECT_EQ(made("org", kEcP256, "/C=DE/O=Only Org").name, "Only Org");
    SignerCertificate none = made("none", kEcP256, "/C=DE/L=Berlin");
    EXPECT_EQ(none.name, "");
    EXPECT_EQ(none.organisation, "");
    EXPECT_EQ(none.email, "");
    EXPECT_EQ(none.subject, "L=Berlin,C=DE");
}

TEST_F(Details, IssuedCertificateSerialValidityFingerprint) {
    certs->key("ca", kEcP256);
    certs->self_signed("ca", "/O=Issuing Org/CN=Issuing CA");
    certs->key("leaf", kEcP256);
    ASSERT_TRUE(certs->run("req -new -key leaf.pem -subj '/CN=Leaf' -out leaf.csr")) << certs->log();
    // DER integers are signed, so 0x80 is encoded as 00 80. The serial expected below keeps that
    // leading zero byte.
    ASSERT_TRUE(certs->run("x509 -req -in leaf.csr -CA ca.cer -CAform DER -CAkey ca.pem -set_serial 0x80 -days 10 "
                           "-outform DER -out leaf.cer"))
        << certs->log();
    std::string der = certs->read("leaf.cer");
    Result<SignerCertificate> c = read_certificate_details(der);
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->self_signed);
    EXPECT_EQ(c->issuer, "Issuing CA");
    EXPECT_EQ(c->issuer_organisation, "Issuing Org");
    EXPECT_EQ(c->issuer_dn, "CN=Issuing CA,O=Issuing Org");
    EXPECT_EQ(c->serial, "0080");
    EXPECT_EQ(c->not_after - c->not_before, 10 * 86400);
    // The difference above would also hold if both times were shifted alike, so one of them needs
    // a bound of its own.
    EXPECT_GT(c->not_before, 1700000000);

    ASSERT_TRUE(certs->run("x509 -inform DER -in leaf.cer -noout -fingerprint -sha256 -out fp.txt")) << certs->log();
    std::string fp = certs->read("fp.txt");
    // openssl prints a label, "=", then upper-case pairs joined by colons and a newline; what
    // remains after these steps is bare lower-case hex.
    fp = fp.substr(fp.find('=') + 1);
    fp.erase(std::remove_if(fp.begin(), fp.end(), [](char ch) { return ch == ':' || ch == '\n'; }), fp.end());
    std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(c->fingerprint, fp);
}

TEST_F(Details, BytesThatAreNoCertificate) {
    certs->key("bad", kEcP256);
    std::string good = certs->self_signed("bad", "/CN=x");
    // The last two are a sound certificate one byte short and one byte too long, so the reader
    // must use up its input exactly and not stop at the end of the first structure.
    for (std::string bytes :
         {std::string(), std::string("hello"), good.substr(0, good.size() - 1), good + std::string(1, '\0')}) {
        Result<SignerCertificate> c = read_certificate_details(bytes);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().rfind("the certificate cannot be read (", 0), 0u) << c.error();
        EXPECT_EQ(c.error().back(), ')');
    }
}

TEST(DetailsStrings, ValuesDecodeByTheirStringType) {
    using namespace std::string_literals;
    // The "s" literals keep the zero bytes inside a BMPString. Its units 004A, 00E9 and 20AC
    // decode to J, é and € for the name, while the subject shows OID and DER: tag 1e, length 06,
    // then the six bytes. In the last row the name keeps its control characters, the subject
    // writes them as hex escapes, and "#" stays bare because it is not at the start.
    struct Row {
        const char* what;
        RawAttribute cn;
        std::string name, subject;
    } rows[] = {
        // OpenSSL's parser refuses names whose BMPStrings hold surrogates or
        // an odd byte, and invalid UTF-8, so only those reach the decoder.
        {"BMPString", {NID_commonName, V_ASN1_BMPSTRING, "\0J\0\xE9\x20\xAC"s}, "J\xC3\xA9\xE2\x82\xAC",
         "2.5.4.3=#1e06004a00e920ac"},
        {"TeletexString byte E9", {NID_commonName, V_ASN1_T61STRING, "Ren\xE9"s}, "Ren\xC3\xA9", "CN=Ren\xC3\xA9"},
        {"PrintableString byte E9", {NID_commonName, V_ASN1_PRINTABLESTRING, "\xE9"s}, "\xC3\xA9", "CN=\xC3\xA9"},
        {"control characters", {NID_commonName, V_ASN1_UTF8STRING, "a\x01\x7F#"s}, "a\x01\x7F#", "CN=a\\01\\7f#"},
    };
    for (const Row& r : rows) {
        Result<SignerCertificate> c = read_certificate_details(make_certificate_named({r.cn}));
        ASSERT_TRUE(c) << r.what << ": " << c.error();
        EXPECT_EQ(c->name, r.name) << r.what;
        EXPECT_EQ(c->subject, r.subject) << r.what;
    }
}
