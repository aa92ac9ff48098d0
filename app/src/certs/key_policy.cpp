/*
 * Decides whether a PKCS#8 private key may sign and turns an accepted one into an OpenSSL key
 * pair. classify_signing_key opens the outer structure and branches on its algorithm. An EC key is
 * split by the small DER reader into views of its parts, and ec_key recomputes the public point
 * from the scalar before building the pair; an RSA key is decoded by OpenSSL and then measured.
 * The views point into the decoded PKCS#8 object, which has to stay alive until the pair is built.
 */
#include "certs/key_policy.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

namespace tomel {

namespace {

struct Der {
    unsigned char tag = 0;
    std::string_view content;
};

// One DER element at the front of `in` (definite lengths only), which then
// holds what follows it.
std::optional<Der> take(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    Der d;
    d.tag = static_cast<unsigned char>(in[0]);
    size_t len = static_cast<unsigned char>(in[1]);
    size_t head = 2;
    // With the high bit set, the low seven bits count the length bytes that follow: 82 01 00 gives
    // n = 2, len = 256 and head = 4. A count of zero is the indefinite form. More than four bytes
    // are refused, so len cannot overflow.
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
        head += n;
    }
    // head is at most in.size() here, so the subtraction cannot wrap, whatever length the element
    // claims.
    if (in.size() - head < len) return std::nullopt;
    d.content = in.substr(head, len);
    in.remove_prefix(head + len);
    return d;
}

struct Bn {
    // Owned. BN_clear_free zeroes the number before freeing it and accepts null.
    BIGNUM* p = nullptr;
    ~Bn() { BN_clear_free(p); }
};

// Views into the encoded key, valid only as long as its bytes are.
struct EcParts {
    std::string_view scalar;
    std::optional<std::string_view> curve_der;  // the [0] parameters, when given
    std::optional<std::string_view> public_key;  // the BIT STRING's point bytes
};

// ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING,
// [0] parameters OPTIONAL, [1] publicKey BIT STRING OPTIONAL }
std::optional<EcParts> read_ec_private_key(std::string_view in) {
    auto seq = take(in);
    if (!seq || seq->tag != 0x30 || !in.empty()) return std::nullopt;
    std::string_view body = seq->content;
    auto version = take(body);
    if (!version || version->tag != 0x02 || version->content != std::string_view("\x01", 1)) return std::nullopt;
    auto priv = take(body);
    if (!priv || priv->tag != 0x04) return std::nullopt;
    EcParts parts{priv->content, std::nullopt, std::nullopt};
    // The optional parts are told apart by tag and taken in this order. A [1] placed before a [0]
    // leaves bytes in body, which refuses the key at the end.
    if (!body.empty() && static_cast<unsigned char>(body[0]) == 0xA0) {
        auto params = take(body);
        if (!params) return std::nullopt;
        parts.curve_der = params->content;
    }
    if (!body.empty() && static_cast<unsigned char>(body[0]) == 0xA1) {
        auto wrapped = take(body);
        if (!wrapped) return std::nullopt;
        std::string_view w = wrapped->content;
        auto bits = take(w);
        // The first content byte of a BIT STRING counts the unused bits of its last byte. A point
        // is whole bytes, so only 0 is accepted, and that byte is cut off below.
        if (!bits || bits->tag != 0x03 || !w.empty() || bits->content.empty() || bits->content[0] != 0)
            return std::nullopt;
        parts.public_key = bits->content.substr(1);
    }
    if (!body.empty()) return std::nullopt;
    return parts;
}

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// The key pair from its scalar, when the scalar and any public point given
// agree; `loose` admits the P-256 forms other programs write.
std::shared_ptr<EVP_PKEY> ec_key(int curve_nid, const EcParts& parts, bool loose) {
    const size_t field = curve_nid == NID_secp384r1 ? 48 : 32;
    size_t n = parts.scalar.size();
    // A strict scalar has exactly field bytes. A loose one may be shorter, since it is the same
    // big-endian number with its leading zero bytes left off.
    if (loose ? (n < 24 || n > field) : n != field) return nullptr;
    if (!loose && !parts.public_key) return nullptr;

    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(curve_nid), EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    if (!group || !ctx) return nullptr;
    Bn priv;
    // Secure memory, so the parameters built from it are kept there too.
    priv.p = BN_secure_new();
    if (!priv.p || !BN_bin2bn(reinterpret_cast<const unsigned char*>(parts.scalar.data()), static_cast<int>(n), priv.p))
        return nullptr;
    BN_set_flags(priv.p, BN_FLG_CONSTTIME);
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // A valid scalar lies between 1 and order - 1; zero would give the point at infinity.
    if (BN_is_zero(priv.p) || BN_cmp(priv.p, order) >= 0) return nullptr;

    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    // With no second point passed, this multiplies the curve's generator by the scalar, which
    // gives the public point.
    if (!point || !EC_POINT_mul(group.get(), point.get(), priv.p, nullptr, nullptr, ctx.get())) return nullptr;
    // Room for an uncompressed P-384 point, 1 + 2 * 48 = 97 bytes; P-256 fills 65 of them.
    unsigned char pub[1 + 2 * 48];
    size_t pub_len =
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, ctx.get());
    if (pub_len == 0) return nullptr;

    // The computed point is written in the form of the given one and the bytes are compared, so
    // the given point is never decoded. A compressed P-256 point has 33 bytes, and its 02 or 03
    // must match too.
    if (parts.public_key) {
        std::string_view given = *parts.public_key;
        if (given.empty()) return nullptr;
        unsigned char first = static_cast<unsigned char>(given[0]);
        point_conversion_form_t form;
        if (first == 0x04)
            form = POINT_CONVERSION_UNCOMPRESSED;
        else if (loose && (first == 0x02 || first == 0x03))
            form = POINT_CONVERSION_COMPRESSED;
        else
            return nullptr;
        unsigned char same[1 + 2 * 48];
        size_t same_len = EC_POINT_point2oct(group.get(), point.get(), form, same, sizeof same, ctx.get());
        if (same_len != given.size() || CRYPTO_memcmp(same, given.data(), same_len) != 0) return nullptr;
    }

    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    const char* group_name = OBJ_nid2sn(curve_nid);
    // The builder keeps pointers to the number and the buffers, not copies, so priv and pub must
    // live until OSSL_PARAM_BLD_to_param has run.
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.p) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len))
        return nullptr;
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
    if (!params) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // The outcome is kept in a flag so that params is freed on failure as well.
    bool made = kctx && EVP_PKEY_fromdata_init(kctx.get()) > 0 &&
                EVP_PKEY_fromdata(kctx.get(), &key, EVP_PKEY_KEYPAIR, params) > 0;
    OSSL_PARAM_free(params);  // the secure part is wiped as it is freed
    return made ? own(key) : nullptr;
}

// Bit length of one number of the key, or -1 when it cannot be read. OpenSSL allocates b because
// it starts as null; it may be a secret prime, hence the clearing free.
int bits_of(EVP_PKEY* k, const char* name) {
    BIGNUM* b = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &b)) return -1;
    int bits = BN_num_bits(b);
    BN_clear_free(b);
    return bits;
}

bool rsa_acceptable(EVP_PKEY* k) {
    int n = bits_of(k, OSSL_PKEY_PARAM_RSA_N);
    if (n < 2048 || n > 4096) return false;
    int half = (n + 1) / 2;
    // 3072 bits give a half of 1536, which is 3 * 512; 2560 bits give 1280 and are refused.
    if (half % 512 != 0) return false;
    // Both primes need exactly half the bits. An unreadable prime gives -1, so a key without its
    // factors fails here too.
    if (bits_of(k, OSSL_PKEY_PARAM_RSA_FACTOR1) != half || bits_of(k, OSSL_PKEY_PARAM_RSA_FACTOR2) != half)
        return false;
    BIGNUM* e = nullptr;
    if (!EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e)) return false;
    // BN_get_word returns its largest value when e does not fit a word, so a big exponent passes,
    // while 3 or 17 is refused.
    bool ok = BN_get_word(e) >= 65537 || BN_num_bits(e) > 64;
    BN_free(e);
    return ok;
}

}  // namespace

Result<SigningKey> classify_signing_key(std::string_view der) {
    auto refuse = [] {
        ERR_clear_error();
        return Result<SigningKey>::fail(kKeyPolicyRefusal);
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
    // The decoder moves p past what it read, so p short of the end means trailing bytes.
    if (!p8 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return refuse();
    const ASN1_OBJECT* alg = nullptr;
    const unsigned char* inner = nullptr;
    int inner_len = 0;
    const X509_ALGOR* algor = nullptr;
    if (!PKCS8_pkey_get0(&alg, &inner, &inner_len, &algor, p8.get())) return refuse();
    std::string_view inner_der(reinterpret_cast<const char*>(inner), static_cast<size_t>(inner_len));

    int alg_nid = OBJ_obj2nid(alg);
    if (alg_nid == NID_X9_62_id_ecPublicKey) {
        int ptype = 0;
        const void* pval = nullptr;
        X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
        // Only a curve named by its object identifier is taken; curve parameters spelled out in
        // full have another type.
        if (ptype != V_ASN1_OBJECT || !pval) return refuse();
        const ASN1_OBJECT* curve_oid = static_cast<const ASN1_OBJECT*>(pval);
        int curve = OBJ_obj2nid(curve_oid);
        if (curve != NID_X9_62_prime256v1 && curve != NID_secp384r1) return refuse();
        std::optional<EcParts> parts = read_ec_private_key(inner_der);
        if (!parts) return refuse();
        if (parts->curve_der) {
            // Parameters inside the ECPrivateKey must name the same curve.
            std::string_view c = *parts->curve_der;
            auto oid = take(c);
            unsigned char* want = nullptr;
            // Allocates want. The two bytes skipped below are its tag and length: P-256 has 8
            // identifier bytes, so want_len is 10. If encoding fails, the want_len test stops
            // before want is read.
            int want_len = i2d_ASN1_OBJECT(curve_oid, &want);
            bool same = oid && oid->tag == 0x06 && c.empty() && want_len > 2 &&
                        oid->content == std::string_view(reinterpret_cast<char*>(want) + 2, static_cast<size_t>(want_len - 2));
            OPENSSL_free(want);
            if (!same) return refuse();
        }
        auto kind = curve == NID_secp384r1 ? SigningKey::Kind::EcdsaP384 : SigningKey::Kind::EcdsaP256;
        std::shared_ptr<EVP_PKEY> key = ec_key(curve, *parts, false);
        // Only P-256 gets a second, loose try. A 32-byte scalar without a public point fails the
        // first and can pass this one.
        if (!key && curve == NID_X9_62_prime256v1) key = ec_key(curve, *parts, true);
        if (!key) return refuse();
        ERR_clear_error();
        return Result<SigningKey>::ok({kind, key});
    }
    if (alg_nid == NID_rsaEncryption) {
        std::shared_ptr<EVP_PKEY> key = own(EVP_PKCS82PKEY(p8.get()));
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || !rsa_acceptable(key.get())) return refuse();
        ERR_clear_error();
        return Result<SigningKey>::ok({SigningKey::Kind::Rsa, key});
    }
    return refuse();
}

}  // namespace tomel
