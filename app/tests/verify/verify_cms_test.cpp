// The CMS check by hand: the algorithm rules, the signer's certificate, the
// message digest, and the outcomes' texts. Signatures are made in-process so
// each rule is met exactly; OpenSSL's own command line signs the real-world
// shapes (DER and the BER that streaming and NSS write).
#include <gtest/gtest.h>

#include <string>

#include "verify/cms_maker.h"
#include "openssl_fixtures.h"
#include "verify/verify_cms.h"

using namespace tomel;
using namespace tomel::testing;
using Kind = CmsOutcome::Kind;

namespace {

// make_cms signs these two joined, while check() hands them over as separate parts, like the
// slices on either side of a signature value. A right verdict therefore needs the parts hashed in
// order.
const std::string kFirst = "%PDF-1.7 first part of the file ";
const std::string kSecond = " second part of the file %%EOF";

CmsOutcome check(const std::string& cms, const std::string& a = kFirst, const std::string& b = kSecond) {
    const std::vector<std::string_view> parts{a, b};
    return verify_cms_signature(cms, parts);
}

struct Signer {
    Key key;
    std::string cert;
};

// Made on first use and kept, so the tests share one slow RSA key generation.
const Signer& rsa2048() {
    static Signer s = [] {
        Key k = rsa_key(2048);
        return Signer{k, self_signed_for(k, "RSA Signer")};
    }();
    return s;
}
// The small key is what sets off the size rules: SHA-256 and SHA-512 are accepted with it, SHA-384
// and RSA-PSS are refused.
const Signer& rsa1024() {
    static Signer s = [] {
        Key k = rsa_key(1024);
        return Signer{k, self_signed_for(k, "Small RSA")};
    }();
    return s;
}
const Signer& p256() {
    static Signer s = [] {
        Key k = ec_key("P-256");
        return Signer{k, self_signed_for(k, "EC Signer")};
    }();
    return s;
}
const Signer& p384() {
    static Signer s = [] {
        Key k = ec_key("P-384");
        return Signer{k, self_signed_for(k, "EC 384 Signer")};
    }();
    return s;
}

// Fields not set here keep CmsSpec's defaults, which the plain cases below use as RSA with
// SHA-256.
CmsSpec spec(const Signer& s) {
    CmsSpec c;
    c.key = s.key;
    c.certificate = s.cert;
    return c;
}

// The digest of the content and the hash under the signature are given apart, so pairs that differ
// can be built, such as a SHA-384 message digest under ecdsa-with-SHA256.
CmsSpec ec(const Signer& s, const EVP_MD* digest_md, const std::string& digest_oid, const std::string& sig_oid,
           const EVP_MD* sig_md) {
    CmsSpec c = spec(s);
    c.digest_md = digest_md;
    c.digest_oid = digest_oid;
    c.signature_oid = sig_oid;
    c.signature_md = sig_md;
    c.pad = Pad::None;
    return c;
}

std::string signed_bytes() { return kFirst + kSecond; }

// Needs a non-empty input. Flipping one bit of the last byte leaves the lengths as they were, so
// the attributes still parse and just the digest value is wrong.
std::string flip_last_value_byte(std::string attrs) {
    attrs.back() ^= 0x01;  // inside the message digest, the last attribute
    return attrs;
}

}  // namespace

TEST(CmsCheck, AcceptedAlgorithmsVerify) {
    struct Case {
        const char* what;
        CmsSpec s;
    };
    // The OID is the name written into the CMS and pad is how the signature is made; the two have
    // to change together.
    CmsSpec pss = spec(rsa2048());
    pss.signature_oid = oid::rsa_pss;
    pss.pad = Pad::Pss;
    // Without signed attributes the signature is over the content itself, and no message digest
    // attribute exists to compare.
    CmsSpec bare = spec(rsa2048());
    bare.signed_attributes = false;
    CmsSpec by_id = spec(p256());
    by_id = ec(p256(), EVP_sha256(), oid::sha256, oid::ecdsa_sha256, EVP_sha256());
    by_id.by_key_id = true;
    // rsaEncryption names no hash, so the check has to take it from the digest algorithm.
    CmsSpec rsa_enc = spec(rsa2048());
    rsa_enc.signature_oid = oid::rsa;
    CmsSpec sha512 = spec(rsa1024());
    sha512.digest_oid = oid::sha512;
    sha512.digest_md = EVP_sha512();
    sha512.signature_md = EVP_sha512();
    Case cases[] = {
        {"RSA 2048, SHA-256", spec(rsa2048())},
        {"RSA-PSS, SHA-256", pss},
        {"RSA without signed attributes", bare},
        {"rsaEncryption as the signature algorithm", rsa_enc},
        {"RSA 1024 with SHA-256", spec(rsa1024())},
        {"RSA 1024 with SHA-512", sha512},
        {"P-256, SHA-384 digest under ecdsa-with-SHA256",
         ec(p256(), EVP_sha384(), oid::sha384, oid::ecdsa_sha256, EVP_sha256())},
        {"P-384 with ecdsa-with-SHA384", ec(p384(), EVP_sha384(), oid::sha384, oid::ecdsa_sha384, EVP_sha384())},
        {"P-384 with ecdsa-with-SHA256", ec(p384(), EVP_sha256(), oid::sha256, oid::ecdsa_sha256, EVP_sha256())},
        {"signer by subject key identifier", by_id},
    };
    for (const Case& c : cases) {
        CmsOutcome o = check(make_cms(c.s, signed_bytes()));
        EXPECT_EQ(o.kind, Kind::Verified) << c.what << ": " << o.problem;
        EXPECT_EQ(o.certificate, c.s.certificate) << c.what;
    }
}

TEST(CmsCheck, RefusalsCarryTheirTexts) {
    // Cannot means no judgement was reached, False that the signature was judged and failed. The
    // certificate flag says whether the outcome still carries the signer's certificate in spite of
    // the refusal.
    struct Case {
        const char* what;
        CmsSpec s;
        Kind kind;
        std::string problem;
        bool certificate;
    };
    // Only the name changes; the digest function stays the default, so the refusal has to come
    // from the name and not from comparing values.
    CmsSpec md5 = spec(rsa2048());
    md5.digest_oid = oid::md5;
    CmsSpec sha1 = spec(rsa2048());
    sha1.digest_oid = oid::sha1;
    sha1.digest_md = EVP_sha1();
    // The digest stays SHA-256 here; SHA-1 in the signature algorithm alone is enough to be
    // refused.
    CmsSpec sha1_rsa = spec(rsa2048());
    sha1_rsa.signature_oid = oid::sha1_rsa;
    CmsSpec no_certs = spec(rsa2048());
    no_certs.include_certificates = false;
    CmsSpec small_384 = spec(rsa1024());
    small_384.digest_oid = oid::sha384;
    small_384.digest_md = EVP_sha384();
    small_384.signature_md = EVP_sha384();
    CmsSpec short_pss = spec(rsa1024());
    short_pss.signature_oid = oid::rsa_pss;
    short_pss.pad = Pad::Pss;
    // A SHA-512 digest is 64 bytes long and the attribute holds 32, so the two can never match.
    CmsSpec wrong_length = spec(rsa2048());
    wrong_length.digest_oid = oid::sha512;  // the attribute still holds SHA-256 bytes
    // This breaks both the message digest and the signature over the attributes; the expected text
    // shows that the digest is what gets reported.
    CmsSpec tampered = spec(rsa2048());
    tampered.tamper_attributes = flip_last_value_byte;
    CmsSpec reordered = spec(rsa2048());
    reordered.tamper_attributes = +[](std::string attrs) {
        // The two attributes swapped: the message digest still matches, the
        // re-encoded SET OF no longer is what was signed.
        DerBudget b;
        DerReader r(attrs, b);
        std::string first(r.next()->whole), second(r.next()->whole);
        return second + first;
    };
    CmsSpec no_digest = spec(rsa2048());
    no_digest.message_digest_attribute = false;
    // Key type and signature algorithm disagree here, and the other way round in the next spec;
    // both end as an unsupported kind, not as a mismatch.
    CmsSpec rsa_key_ec_alg = spec(rsa2048());
    rsa_key_ec_alg.signature_oid = oid::ecdsa_sha256;
    CmsSpec ec_key_rsa_alg = ec(p256(), EVP_sha256(), oid::sha256, oid::sha256_rsa, EVP_sha256());
    CmsSpec data_type = spec(rsa2048());
    data_type.content_type = oid::data;
    CmsSpec nobody = spec(rsa2048());
    nobody.no_signer = true;
    // The extra entry is 30 03 02 01 01, a SEQUENCE holding just the INTEGER 1. The first signer
    // decides, so this one does not spoil the verdict, and in the next spec a good second signer
    // does not make up for a bad first.
    CmsSpec second_bad = spec(rsa2048());
    second_bad.extra_signer_infos = {seq(tlv(0x02, "\x01"))};
    CmsSpec first_bad = spec(rsa2048());
    first_bad.tamper_attributes = flip_last_value_byte;
    first_bad.extra_signer_infos = {signer_info(spec(rsa2048()), signed_bytes())};

    const std::string changed = "the document was changed after it was signed";
    const std::string mismatch = "the signature does not match the signer's certificate";
    const std::string unknown_key = "it uses a kind of key or signature Tomel does not check yet";
    const std::string sha1_text = "it uses SHA-1, which is no longer safe to rely on";
    Case cases[] = {
        {"MD5 digest", md5, Kind::Cannot, "it uses a digest Tomel does not know (1.2.840.113549.2.5)", true},
        {"SHA-1 digest", sha1, Kind::Cannot, sha1_text, true},
        {"sha1WithRSAEncryption", sha1_rsa, Kind::Cannot, sha1_text, true},
        {"no certificates", no_certs, Kind::Cannot, "the signer's certificate is not in the signature", false},
        {"RSA 1024 with SHA-384", small_384, Kind::False, mismatch, true},
        {"RSA-PSS with a 1024-bit key", short_pss, Kind::False, mismatch, true},
        {"SHA-256 bytes under SHA-512", wrong_length, Kind::False, changed, true},
        {"tampered signed attributes", tampered, Kind::False, changed, true},
        {"re-ordered signed attributes", reordered, Kind::False, mismatch, true},
        {"no message digest attribute", no_digest, Kind::Cannot, "its signature names no message digest", true},
        {"RSA key, ECDSA algorithm", rsa_key_ec_alg, Kind::Cannot, unknown_key, true},
        {"EC key, RSA algorithm", ec_key_rsa_alg, Kind::Cannot, unknown_key, true},
        {"id-data content", data_type, Kind::Cannot, "its signature data is not a CMS signature", false},
        {"no signer", nobody, Kind::Cannot, "it names no signer", false},
        {"first signer good, second broken", second_bad, Kind::Verified, "", true},
        {"first signer bad, second good", first_bad, Kind::False, changed, true},
    };
    for (const Case& c : cases) {
        CmsOutcome o = check(make_cms(c.s, signed_bytes()));
        EXPECT_EQ(o.kind, c.kind) << c.what << ": " << o.problem;
        EXPECT_EQ(o.problem, c.problem) << c.what;
        EXPECT_EQ(o.certificate.empty(), !c.certificate) << c.what;
    }
}

TEST(CmsCheck, AChangedByteInEitherRangeIsCaught) {
    CmsSpec with = spec(rsa2048());
    CmsSpec without = spec(rsa2048());
    without.signed_attributes = false;
    const std::string a = make_cms(with, signed_bytes()), b = make_cms(without, signed_bytes());
    std::string first = kFirst, second = kSecond;
    // 'F' becomes 'G' in the first part and 'n' becomes 'o' in the second; each pair below changes
    // one side and leaves the other as signed.
    first[3] ^= 1;
    second[5] ^= 1;
    for (const auto& [x, y] : {std::pair{first, kSecond}, std::pair{kFirst, second}}) {
        EXPECT_EQ(check(a, x, y).problem, "the document was changed after it was signed");
        // With no message digest attribute to compare, a changed document shows up only as a
        // signature that does not match.
        CmsOutcome o = check(b, x, y);
        EXPECT_EQ(o.kind, Kind::False);
        EXPECT_EQ(o.problem, "the signature does not match the signer's certificate");
    }
}

TEST(CmsCheck, UnreadableDataSaysWhy) {
    // The SEQUENCE claims three bytes of content and only two follow.
    CmsOutcome o = check("\x30\x03\x06\x01");
    EXPECT_EQ(o.kind, Kind::Cannot);
    EXPECT_EQ(o.problem, "its signature data cannot be read (a length runs past its parent)");
    std::string cms = make_cms(spec(rsa2048()), signed_bytes());
    o = check(cms.substr(0, cms.size() - 40));
    EXPECT_EQ(o.kind, Kind::Cannot);
    EXPECT_EQ(o.problem.rfind("its signature data cannot be read (", 0), 0u) << o.problem;
}

// OpenSSL's command line as the outside judge, in DER and in the streaming
// BER whose indefinite lengths NSS writes too.
TEST(CmsCheck, AgreesWithOpensslOnItsOwnSignatures) {
    OpensslFolder f;
    ASSERT_TRUE(f.run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem "
                      "-subj /CN=Judge -days 2"))
        << f.log();
    f.write("data.bin", signed_bytes());
    // Each run overwrites s.der: plain DER, streaming BER, another digest, and a signature with no
    // signed attributes.
    for (const char* extra : {"", "-stream", "-md sha384", "-nosmimecap -noattr"}) {
        ASSERT_TRUE(f.run(std::string("cms -sign -binary ") + extra +
                          " -in data.bin -signer c.pem -inkey k.pem -outform DER -out s.der"))
            << f.log();
        // OpenSSL has to accept its own output first, so a later refusal points at our check.
        // -noverify skips the chain check, which a self-signed certificate outside the trust store
        // would fail.
        ASSERT_TRUE(f.run("cms -verify -binary -inform DER -in s.der -content data.bin -noverify -out /dev/null"))
            << extra << f.log();
        const std::string cms = f.read("s.der");
        // 0x80 after the tag is the indefinite length; without this line an openssl that wrote DER
        // would leave the BER reading untested.
        if (std::string(extra) == "-stream") EXPECT_EQ(static_cast<unsigned char>(cms[1]), 0x80) << "not BER";
        CmsOutcome o = check(cms);
        EXPECT_EQ(o.kind, Kind::Verified) << extra << ": " << o.problem;
        std::string other = kSecond;
        other[0] = 'X';
        // Only "not verified" is asked for, because the text depends on whether the run had signed
        // attributes.
        EXPECT_NE(check(cms, kFirst, other).kind, Kind::Verified) << extra;
    }
}
