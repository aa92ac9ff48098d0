/*
 * Turns a digest and an unlocked signer into the DER bytes of a CMS signature, building each
 * structure as strings nested from the inside out. build_cms_signed_data puts the digest into the
 * signed attributes, has sign_with_key sign those attributes rather than the digest, and wraps the
 * result together with the chain's certificates. The key's kind picks the hash in signing_digest
 * and sign_with_key alike, so the digest passed in must come from signing_digest with the same
 * key. Nothing is kept between calls.
 */
#include "signing/cms.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "verify/der.h"

namespace tomel {
namespace {

// Object identifiers as DER contents only; oid() adds the tag and the length. Each count must
// equal the bytes in its literal, or the identifier is cut short or read past its end.
const std::string kSignedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
const std::string kData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);
const std::string kContentType("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03", 9);
const std::string kMessageDigest("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9);
const std::string kSigningCertificateV2("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x2F", 11);
const std::string kSha256("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
const std::string kSha384("\x60\x86\x48\x01\x65\x03\x04\x02\x02", 9);
const std::string kSha256Rsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 9);
const std::string kEcdsaSha256("\x2A\x86\x48\xCE\x3D\x04\x03\x02", 8);
const std::string kEcdsaSha384("\x2A\x86\x48\xCE\x3D\x04\x03\x03", 8);

std::string seq(std::string_view content) { return der_tlv(0x30, content); }
std::string oid(std::string_view content) { return der_tlv(0x06, content); }

// A SET OF's contents in DER order: the encodings compared as byte strings
// (std::string compares as unsigned bytes).
std::string sorted_concatenation(std::vector<std::string> elements) {
    // DER allows a set one encoding only. Without the sort, a reader that encodes the attributes
    // again before checking the signature could get other bytes than those signed.
    std::sort(elements.begin(), elements.end());
    std::string content;
    for (const std::string& e : elements) content += e;
    return content;
}

// The algorithm identifiers in build_cms_signed_data follow the same uses_sha384 choice. Changing
// one side alone gives a signature that names a hash it was not made with.
const EVP_MD* hash_of(const SigningKey& key) { return uses_sha384(key) ? EVP_sha384() : EVP_sha256(); }

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

Result<X509Ptr> decode_certificate(std::string_view der) {
    // d2i_X509 moves p past what it has read, so p must stop exactly at the end of the input:
    // bytes after a valid certificate are refused too. X509_free accepts null, so one branch
    // serves both failures.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(x);
        return Result<X509Ptr>::fail("a certificate of the chain is not DER X.509");
    }
    return Result<X509Ptr>::ok(X509Ptr(x, X509_free));
}

template <class T, class Encode>
std::string encoded(const T* value, Encode encode) {
    // With out null, the encoder allocates the buffer itself, which is freed here once copied. A
    // failed encoding gives an empty string, which build_cms_signed_data treats as an error.
    unsigned char* out = nullptr;
    const int n = encode(value, &out);
    std::string s(n > 0 ? reinterpret_cast<char*>(out) : "", static_cast<size_t>(std::max(n, 0)));
    OPENSSL_free(out);
    return s;
}

}  // namespace

bool uses_sha384(const SigningKey& key) { return key.kind == SigningKey::Kind::EcdsaP384; }

std::string signing_digest(const SigningKey& key, const std::vector<std::string_view>& pieces) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // An OpenSSL failure gives an empty string, and pades_sign refuses on it. The pieces are fed
    // in order as one message, so "ab" and "c" hash like "abc"; the caller can leave out a gap
    // without copying the file.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), hash_of(key), nullptr) != 1) return {};
    for (std::string_view p : pieces)
        if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return {};
    if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), n);
}

Result<std::string> sign_with_key(const SigningKey& key, std::string_view message) {
    using R = Result<std::string>;
    if (!key.key) return R::fail(kKeyCouldNotSign);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, hash_of(key), nullptr, key.key.get()) != 1) return R::fail(kKeyCouldNotSign);
    // The padding has to agree with the RSA signature algorithm named in the CMS. pctx belongs to
    // ctx and is not freed separately.
    if (key.kind == SigningKey::Kind::Rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return R::fail(kKeyCouldNotSign);
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    size_t n = 0;
    // The call without a buffer asks for the largest size, the next one signs and sets n to the
    // real size. An ECDSA signature varies in length, so the resize drops the bytes left over.
    if (EVP_DigestSign(ctx.get(), nullptr, &n, data, message.size()) != 1) return R::fail(kKeyCouldNotSign);
    std::string out(n, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, data, message.size()) != 1)
        return R::fail(kKeyCouldNotSign);
    out.resize(n);
    return R::ok(std::move(out));
}

// For kContentType with oid(kData), each identifier takes 2 + 9 = 11 bytes, the SET 13, and the
// SEQUENCE holds 24, so the attribute is 26 bytes long and starts 30 18.
std::string make_attribute(std::string_view type_oid, std::string_view value) {
    return seq(oid(type_oid) + der_tlv(0x31, value));
}

// The hash is SHA-256 even for a P-384 key: it is this attribute's default, so no algorithm is
// written beside it. From the inside out, the three sequences are one certificate's entry, the
// list of entries and the attribute's value.
std::string signing_certificate_v2(std::string_view certificate_der) {
    unsigned char hash[32];
    unsigned int n = 0;
    EVP_Digest(certificate_der.data(), certificate_der.size(), hash, &n, EVP_sha256(), nullptr);
    const std::string cert_hash = der_tlv(0x04, std::string_view(reinterpret_cast<char*>(hash), 32));
    return make_attribute(kSigningCertificateV2, seq(seq(seq(cert_hash))));
}

Result<std::string> build_cms_signed_data(std::string_view digest, const UnlockedSigner& signer) {
    using R = Result<std::string>;
    if (signer.chain.empty()) return R::fail("the certificate chain is empty");
    auto leaf = decode_certificate(signer.chain.front());
    if (!leaf) return R::fail(leaf.error());

    const bool sha384 = uses_sha384(signer.key);
    const std::string digest_algorithm = seq(oid(sha384 ? kSha384 : kSha256));
    std::string signature_algorithm;
    switch (signer.key.kind) {
        // The RSA identifier carries an explicit NULL (05 00) as its parameters; the ECDSA ones
        // have no parameters at all.
        case SigningKey::Kind::Rsa: signature_algorithm = seq(oid(kSha256Rsa) + std::string("\x05\x00", 2)); break;
        case SigningKey::Kind::EcdsaP256: signature_algorithm = seq(oid(kEcdsaSha256)); break;
        case SigningKey::Kind::EcdsaP384: signature_algorithm = seq(oid(kEcdsaSha384)); break;
    }

    // Signed as a SET OF (0x31), stored under [0] IMPLICIT.
    const std::string attribute_content = sorted_concatenation({
        make_attribute(kContentType, oid(kData)),
        make_attribute(kMessageDigest, der_tlv(0x04, digest)),
        signing_certificate_v2(signer.chain.front()),
    });
    const std::string attributes = der_tlv(0x31, attribute_content);
    auto signature = sign_with_key(signer.key, attributes);
    if (!signature) return R::fail(signature.error());

    const std::string issuer = encoded(X509_get_issuer_name(leaf->get()), i2d_X509_NAME);
    const std::string serial = encoded(X509_get0_serialNumber(leaf->get()), i2d_ASN1_INTEGER);
    if (issuer.empty() || serial.empty()) return R::fail("the signing certificate's issuer cannot be encoded");

    // Version 1 goes with naming the signer by issuer and serial number, as the next element does.
    std::string signer_info = der_tlv(0x02, "\x01");
    signer_info += seq(issuer + serial);
    signer_info += digest_algorithm;
    signer_info += der_tlv(0xA0, attribute_content);
    signer_info += signature_algorithm;
    signer_info += der_tlv(0x04, *signature);

    std::vector<std::string> certificates;
    // Decoding here only refuses bytes that are no certificate. The chain's own DER is what gets
    // stored, so the first certificate still matches the hash in its signed attribute.
    for (const std::string& der : signer.chain) {
        auto decoded = decode_certificate(der);
        if (!decoded) return R::fail(decoded.error());
        if (std::find(certificates.begin(), certificates.end(), der) != certificates.end())
            return R::fail("a certificate is listed twice in the chain");
        certificates.push_back(der);
    }
    const std::string certificate_set = sorted_concatenation(std::move(certificates));

    std::string body = der_tlv(0x02, "\x01");
    body += der_tlv(0x31, digest_algorithm);
    // The content type stands alone, without any content, which is what makes the signature
    // detached.
    body += seq(oid(kData));
    body += der_tlv(0xA0, certificate_set);
    body += der_tlv(0x31, seq(signer_info));
    return R::ok(seq(oid(kSignedData) + der_tlv(0xA0, seq(body))));
}

}  // namespace tomel
