// Key files: ours judged by `openssl pkcs12`, other programs' files (made by
// openssl, and by a small generator here for what its command line cannot
// write) read or refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <variant>

#include "certs/key_file.h"
#include "certs/key_policy.h"
#include "openssl_fixtures.h"
#include "certs/p12_maker.h"

using namespace tomel;
using namespace tomel::testing;

namespace {
// The `generated` helper takes no password argument, yet its files are read with this one, so both
// names must keep referring to the same string.
const std::string& kPassword = kMadePassword;
}  // namespace

namespace {

// Makes one P-256 key and two certificates with openssl once for the whole suite, as every test
// can share them. Tests must treat the statics as read-only and pick file names in the shared
// folder that do not clash with leaf or ca. Both certificates are self-signed, so {cert, ca} tests
// the order of a chain and not whether one signed the other.
class KeyFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        f = new OpensslFolder;
        key = f->key("leaf", kEcP256);
        cert = f->self_signed("leaf", "/O=Acme/CN=Jane Roe");
        f->key("ca", kEcP256);
        ca = f->self_signed("ca", "/CN=Some CA");
    }
    static void TearDownTestSuite() {
        delete f;
        f = nullptr;
    }
    static OpensslFolder* f;
    static std::string key, cert, ca;

    // A failed write is recorded as a test failure and gives an empty string, so the caller
    // carries on and fails at its own checks instead of throwing from std::get.
    static std::string written(const std::vector<std::string>& chain) {
        auto r = write_key_file(key, chain, kPassword);
        if (auto* e = std::get_if<KeyFileError>(&r)) ADD_FAILURE() << e->reason;
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string();
    }
};
OpensslFolder* KeyFile::f = nullptr;
std::string KeyFile::key, KeyFile::cert, KeyFile::ca;

// Copies by length, because salts and IVs are random and may contain zero bytes that would cut a C
// string short.
std::string octets(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

// Salt and IV of a PBES2 protection.
void pbes2_salt_iv(const X509_ALGOR* alg, std::vector<std::string>& out) {
    // Unpacking allocates new structures, which is why the octets are copied out before both are
    // freed at the end.
    auto* p2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    ASSERT_TRUE(p2);
    auto* k = static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p2->keyfunc->parameter));
    ASSERT_TRUE(k);
    out.push_back(octets(k->salt->value.octet_string));
    // For AES in CBC mode the cipher's parameter is the IV itself, as a bare octet string.
    out.push_back(octets(p2->encryption->parameter->value.octet_string));
    PBKDF2PARAM_free(k);
    PBE2PARAM_free(p2);
}

// MAC salt, certificates' salt and IV, key's salt and IV of one of our files.
std::vector<std::string> randoms_of(const std::string& file) {
    std::vector<std::string> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    // An unreadable file gives an empty list, which the caller's check for five entries reports
    // before it indexes any of them.
    if (!p12) return out;
    const ASN1_OCTET_STRING* salt = nullptr;
    // A get0 call lends a pointer into `p12`, so the salt is not freed here and must be copied
    // while `p12` still lives.
    PKCS12_get0_mac(nullptr, nullptr, &salt, nullptr, p12);
    out.push_back(octets(salt));
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    // The fixed positions rely on our writer's layout: the encrypted certificates come first and
    // the plain safe holding the encrypted key bag second. Another program's file may order them
    // differently.
    pbes2_salt_iv(sk_PKCS7_value(safes, 0)->d.encrypted->enc_data->algorithm, out);
    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(sk_PKCS7_value(safes, 1));
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags, 0)), &alg, nullptr);
    pbes2_salt_iv(alg, out);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    return out;
}

}  // namespace

TEST_F(KeyFile, OursIsTheProfileAsOpensslSeesIt) {
    f->write("ours.p12", written({cert, ca}));
    // The command goes through a shell, hence the single quotes around the password; a password
    // containing such a quote would break the line.
    ASSERT_TRUE(f->run("pkcs12 -info -noout -in ours.p12 -passin 'pass:" + kPassword + "' -out info.txt")) << f->log();
    // With -info, openssl prints the protection details to its error stream and not to the -out
    // file, so they are read from the log.
    std::string info = f->log();
    expect_our_key_file_profile(info);
    EXPECT_NE(info.find("salt length: 8"), std::string::npos) << info;
    // Attributes: the key's friendlyName and localKeyID, the leaf's localKeyID.
    ASSERT_TRUE(f->run("pkcs12 -in ours.p12 -passin 'pass:" + kPassword + "' -nodes -out dump.pem")) << f->log();
    std::string dump = f->read("dump.pem");
    EXPECT_NE(dump.find("friendlyName: Jane Roe"), std::string::npos) << dump;
    size_t first = dump.find("localKeyID:");
    ASSERT_NE(first, std::string::npos) << dump;
    // The whole line, value included, is taken from its first appearance and searched for again
    // one character further on. A second hit means that two bags carry the same identifier, which
    // is how readers match a key to its certificate.
    std::string id_line = dump.substr(first, dump.find('\n', first) - first);
    EXPECT_NE(dump.find(id_line, first + 1), std::string::npos) << "key and leaf share one localKeyID\n" << dump;
    EXPECT_NE(dump.find("subject=O = Acme, CN = Jane Roe"), std::string::npos) << dump;
    EXPECT_NE(dump.find("subject=CN = Some CA"), std::string::npos) << dump;
}

TEST_F(KeyFile, EveryWriteDrawsItsOwnSaltsAndIvs) {
    std::vector<std::string> a = randoms_of(written({cert})), b = randoms_of(written({cert}));
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(b.size(), 5u);
    // In the order of randoms_of: the MAC salt of 8 bytes, then for the certificates and again for
    // the key a 32-byte salt and a 16-byte IV, the size of an AES block.
    const size_t lengths[] = {8, 32, 16, 32, 16};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(a[i].size(), lengths[i]) << i;
        EXPECT_NE(a[i], b[i]) << i;
    }
    // Entries 1 and 3 are the certificates' salt and the key's salt within one file. With the same
    // password, a shared salt could give both encryptions the same derived key.
    EXPECT_NE(a[1], a[3]) << "the two encryptions share a salt";
}

TEST_F(KeyFile, OursReadsBackWithItsKeyAndChain) {
    Result<std::vector<KeyFileEntry>> r = read_key_file(written({cert, ca}), kPassword);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const KeyFileEntry& e = (*r)[0];
    ASSERT_TRUE(e.key);
    EXPECT_EQ(e.key->view(), key);
    // The leaf comes first and the other certificate after it, in the order they were handed to
    // the writer.
    EXPECT_EQ(e.chain, (std::vector<std::string>{cert, ca}));
    // No name was passed to the writer; it took the common name from the leaf's subject,
    // /O=Acme/CN=Jane Roe.
    EXPECT_EQ(e.friendly_name, "Jane Roe");
    EXPECT_TRUE(classify_signing_key(e.key->view()));

    Result<std::vector<KeyFileEntry>> wrong = read_key_file(written({cert}), "not it");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("MAC"), std::string::npos) << wrong.error();
    EXPECT_NE(wrong.error().find("password"), std::string::npos) << wrong.error();
}

TEST_F(KeyFile, WriterFailuresSayWhichStep) {
    auto fault_of = [](const std::string& k, const std::vector<std::string>& chain) {
        auto r = write_key_file(k, chain, kPassword);
        EXPECT_TRUE(std::holds_alternative<KeyFileError>(r));
        // If the write wrongly succeeds there is no fault to return, so CannotEncrypt stands in:
        // none of the cases below expects it, and the comparison fails as well.
        return std::holds_alternative<KeyFileError>(r) ? std::get<KeyFileError>(r).fault : KeyFileFault::CannotEncrypt;
    };
    EXPECT_EQ(fault_of("junk", {cert}), KeyFileFault::KeyUnreadable);
    // The first certificate is good, so this shows that later ones in the chain are parsed too. An
    // empty chain, below, is reported with the same fault.
    EXPECT_EQ(fault_of(key, {cert, "junk"}), KeyFileFault::CertificateUnreadable);
    EXPECT_EQ(fault_of(key, {}), KeyFileFault::CertificateUnreadable);
}

TEST_F(KeyFile, OtherProgramsFilesReadOrRefused) {
    // pkcs12 -export is given PEM input here, while the fixture's certificates are DER. The text
    // reaches a shell, so the mv after && runs as a command of its own.
    ASSERT_TRUE(f->run("x509 -inform DER -in leaf.cer -out leaf.crt && mv leaf.crt leaf.cer.pem")) << f->log();
    ASSERT_TRUE(f->run("x509 -inform DER -in ca.cer -out ca.pem.crt")) << f->log();
    const std::string pem_in =
        "-inkey leaf.pem -in leaf.cer.pem -certfile ca.pem.crt -passout 'pass:" + kPassword + "'";
    struct Row {
        std::string name, options;
        bool readable;
        std::string reason;
    } rows[] = {
        {"default", "", true, ""},
        {"legacy", "-legacy", true, ""},  // RC2-40 certificates, 3DES key, SHA-1 MAC
        {"tripledes", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1", true, ""},
        {"aes128", "-keypbe AES-128-CBC -certpbe AES-128-CBC -macalg sha512", true, ""},
        {"iter-cap", "-iter 1000000", true, ""},
        {"iter-over", "-iter 1000001", false, "1,000,000"},
        {"nomac", "-nomac", false, "MAC"},
    };
    // The iteration limit is inclusive: 1,000,000 is read and 1,000,001 refused. For a refused row
    // `reason` is the part of the message that must appear, so a file turned away for some other
    // cause fails the test.
    for (const Row& r : rows) {
        ASSERT_TRUE(f->run("pkcs12 -export " + pem_in + " " + r.options + " -out " + r.name + ".p12")) << f->log();
        Result<std::vector<KeyFileEntry>> got = read_key_file(f->read(r.name + ".p12"), kPassword);
        EXPECT_EQ(static_cast<bool>(got), r.readable) << r.name << ": " << got.error();
        if (got) {
            ASSERT_EQ(got->size(), 1u) << r.name;
            ASSERT_TRUE((*got)[0].key) << r.name;
            EXPECT_EQ((*got)[0].key->view(), key) << r.name;
            EXPECT_EQ((*got)[0].chain, (std::vector<std::string>{cert, ca})) << r.name;
        } else {
            EXPECT_NE(got.error().find(r.reason), std::string::npos) << r.name << ": " << got.error();
        }
    }
}

TEST_F(KeyFile, GeneratedProtectionsOutsideTheRules) {
    Result<std::vector<KeyFileEntry>> sha256 = read_key_file(generated(key, cert, NID_hmacWithSHA256, 2048), kPassword);
    ASSERT_TRUE(sha256) << sha256.error();  // the generator itself makes readable files

    // What is refused is SHA-1 as the PBKDF2 function of the newer protection. The older SHA-1
    // schemes and SHA-1 MACs in the table above are still read, so the two must not be treated as
    // one rule.
    Result<std::vector<KeyFileEntry>> sha1 = read_key_file(generated(key, cert, NID_hmacWithSHA1, 2048), kPassword);
    ASSERT_FALSE(sha1);
    EXPECT_NE(sha1.error().find("hmacWithSHA1"), std::string::npos) << sha1.error();

    // The fourth argument is the MAC's iteration count, one above the limit; the next two, used
    // below, are each key bag's count and the number of key bags.
    Result<std::vector<KeyFileEntry>> mac = read_key_file(generated(key, cert, NID_hmacWithSHA256, 1000001), kPassword);
    ASSERT_FALSE(mac);
    EXPECT_NE(mac.error().find("1,000,000"), std::string::npos) << mac.error();

    // Each key bag within the rule, the file's derivations together beyond
    // what a certificate with its key needs: refused before any of them.
    Result<std::vector<KeyFileEntry>> many =
        read_key_file(generated(key, cert, NID_hmacWithSHA256, 2048, 1000000, 5), kPassword);
    ASSERT_FALSE(many);
    EXPECT_NE(many.error().find("more key derivation work"), std::string::npos) << many.error();
    // Four key bags at 2,048 iterations come to only 8,192, so the total work decides and not the
    // number of keys. Each bag becomes an entry of its own.
    Result<std::vector<KeyFileEntry>> four_keys =
        read_key_file(generated(key, cert, NID_hmacWithSHA256, 2048, 2048, 4), kPassword);
    ASSERT_TRUE(four_keys) << four_keys.error();
    EXPECT_EQ(four_keys->size(), 4u);

    EXPECT_FALSE(read_key_file("not pkcs12", kPassword));
}

// Under a MAC that the password opens, a key bag that does not decrypt to a
// key is a damaged file, never a wrong password; a wrong password is told
// by the MAC alone.
TEST_F(KeyFile, AKeyBagOfBytesThatAreNoKeyIsNoWrongPassword) {
    // The last argument replaces the key inside the bag. The file is still encrypted and MACed
    // with the right password, so only the decrypted content is bad.
    const std::string made = generated(key, cert, NID_hmacWithSHA256, 2048, 2048, 1, "\x30\x03\x02\x01\x07 no key");
    Result<std::vector<KeyFileEntry>> got = read_key_file(made, kPassword);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kKeyNotAKey);
    // The same damaged file with another password must report the password, which shows that the
    // MAC is checked before the key bag's content is judged.
    Result<std::vector<KeyFileEntry>> wrong = read_key_file(made, "another pass");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), kWrongPasswordReason);
}
