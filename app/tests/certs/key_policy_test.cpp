// The signing-key policy against keys openssl makes, and hand-edited DER for
// the forms it does not write.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "certs/key_policy.h"
#include "openssl_fixtures.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

std::string der(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 128) {
        out += static_cast<char>(n);
    } else if (n < 256) {
        out += '\x81';
        out += static_cast<char>(n);
    } else {
        out += '\x82';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

const std::string kEcAlgorithm = der(0x30, der(0x06, "\x2A\x86\x48\xCE\x3D\x02\x01") +      // id-ecPublicKey
                                               der(0x06, "\x2A\x86\x48\xCE\x3D\x03\x01\x07"));  // prime256v1

// PKCS#8 around an ECPrivateKey with this scalar and, when given, public point.
std::string p256_pkcs8(const std::string& scalar, const std::string& point = "") {
    std::string ec = der(0x02, std::string("\x01", 1)) + der(0x04, scalar);
    if (!point.empty()) ec += der(0xA1, der(0x03, std::string(1, '\0') + point));
    return der(0x30, der(0x02, std::string(1, '\0')) + kEcAlgorithm + der(0x04, der(0x30, ec)));
}

// The 32-byte scalar and 65-byte public point of an openssl P-256 key in
// PKCS#8 DER as openssl writes it (the point last).
std::string scalar_of(const std::string& pkcs8) {
    size_t at = pkcs8.find(std::string("\x02\x01\x01\x04\x20", 5));
    return at == std::string::npos ? "" : pkcs8.substr(at + 5, 32);
}
std::string point_of(const std::string& pkcs8) { return pkcs8.substr(pkcs8.size() - 65); }

// The key signs and its own public half verifies: the pair is whole.
bool signs(const SigningKey& k) {
    unsigned char sig[1024];
    size_t sig_len = sizeof sig;
    const unsigned char msg[] = "tomel";
    EVP_MD_CTX* s = EVP_MD_CTX_new();
    bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, k.key.get()) > 0 &&
              EVP_DigestSign(s, sig, &sig_len, msg, sizeof msg) > 0;
    EVP_MD_CTX_free(s);
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    ok = ok && EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, k.key.get()) > 0 &&
         EVP_DigestVerify(v, sig, sig_len, msg, sizeof msg) == 1;
    EVP_MD_CTX_free(v);
    return ok;
}

class KeyPolicy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = new OpensslFolder; }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }
    static OpensslFolder* keys;
};
OpensslFolder* KeyPolicy::keys = nullptr;

}  // namespace

TEST_F(KeyPolicy, GeneratedKeysByKind) {
    using K = SigningKey::Kind;
    struct Row {
        std::string name, options;
        std::optional<K> kind;
    } rows[] = {
        {"p256", kEcP256, K::EcdsaP256},
        {"p384", kEcP384, K::EcdsaP384},
        {"rsa2048", rsa_bits(2048), K::Rsa},
        {"rsa3072", rsa_bits(3072), K::Rsa},
        {"rsa4096", rsa_bits(4096), K::Rsa},
        {"rsa1024", rsa_bits(1024), std::nullopt},
        {"rsa2560", rsa_bits(2560), std::nullopt},
        {"rsa8192", rsa_bits(8192), std::nullopt},
        {"rsa2048e3", rsa_bits(2048) + " -pkeyopt rsa_keygen_pubexp:3", std::nullopt},
        {"ed25519", "-algorithm ED25519", std::nullopt},
        {"k256", "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", std::nullopt},
        {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", std::nullopt},
    };
    for (const Row& r : rows) {
        Result<SigningKey> k = classify_signing_key(keys->key(r.name, r.options));
        if (r.kind) {
            ASSERT_TRUE(k) << r.name << ": " << k.error();
            EXPECT_EQ(k->kind, *r.kind) << r.name;
            EXPECT_TRUE(signs(*k)) << r.name;
        } else {
            EXPECT_FALSE(k) << r.name;
            if (!k) EXPECT_EQ(k.error(), kKeyPolicyRefusal) << r.name;
        }
    }
}

TEST_F(KeyPolicy, LooseP256FormsAgreeingWithTheirScalar) {
    std::string full = keys->key("loose", kEcP256);
    std::string scalar = scalar_of(full), point = point_of(full);
    ASSERT_EQ(scalar.size(), 32u);
    ASSERT_EQ(point[0], '\x04');

    // openssl's own form without the public key.
    ASSERT_TRUE(keys->run("ec -in loose.pem -no_public -out nopub.pem")) << keys->log();
    ASSERT_TRUE(keys->run("pkcs8 -topk8 -nocrypt -in nopub.pem -outform DER -out nopub.der")) << keys->log();
    std::string nopub = keys->read("nopub.der");
    ASSERT_EQ(nopub.find(point), std::string::npos);

    std::string other_point = point_of(keys->key("other", kEcP256));
    // The compressed point: 02 or 03 by the parity of y, then x.
    std::string compressed = std::string(1, (point[64] & 1) ? '\x03' : '\x02') + point.substr(1, 32);
    std::string wrong_parity = std::string(1, (point[64] & 1) ? '\x02' : '\x03') + point.substr(1, 32);
    std::string hybrid = std::string(1, '\x06') + point.substr(1);

    struct Row {
        const char* what;
        std::string der;
        bool accepted;
    } rows[] = {
        {"no public key (openssl)", nopub, true},
        {"hand-made, no public key", p256_pkcs8(scalar), true},
        {"31-byte scalar", p256_pkcs8(scalar.substr(1)), true},
        {"24-byte scalar", p256_pkcs8(scalar.substr(8)), true},
        {"23-byte scalar", p256_pkcs8(scalar.substr(9)), false},
        {"compressed point", p256_pkcs8(scalar, compressed), true},
        {"compressed, wrong parity", p256_pkcs8(scalar, wrong_parity), false},
        {"another key's point", p256_pkcs8(scalar, other_point), false},
        {"point in another encoding", p256_pkcs8(scalar, hybrid), false},
        {"zero scalar", p256_pkcs8(std::string(32, '\0')), false},
        {"scalar at the group order",
         p256_pkcs8("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                    "\xBC\xE6\xFA\xAD\xA7\x17\x9E\x84\xF3\xB9\xCA\xC2\xFC\x63\x25\x51"),
         false},
    };
    for (const Row& r : rows) {
        Result<SigningKey> k = classify_signing_key(r.der);
        EXPECT_EQ(static_cast<bool>(k), r.accepted) << r.what;
        if (k) {
            EXPECT_EQ(k->kind, SigningKey::Kind::EcdsaP256) << r.what;
            EXPECT_TRUE(signs(*k)) << r.what;
        } else {
            EXPECT_EQ(k.error(), kKeyPolicyRefusal) << r.what;
        }
    }

    // openssl's full form with the point of another key swapped in.
    std::string swapped = full.substr(0, full.size() - 65) + other_point;
    EXPECT_FALSE(classify_signing_key(swapped));
}

TEST_F(KeyPolicy, NotAKeyIsRefusedWithThePolicySentence) {
    for (std::string bytes : {std::string(), std::string("not a key"), keys->key("trail", kEcP256) + "x"}) {
        Result<SigningKey> k = classify_signing_key(bytes);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error(), kKeyPolicyRefusal);
    }
}
