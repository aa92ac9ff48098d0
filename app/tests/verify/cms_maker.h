// Detached CMS SignedData made in-process with every field the test wants
// wrong or unusual: digest and signature algorithms chosen apart, signed
// attributes or none, the signer found by key identifier, certificates left
// out, a second signer. OpenSSL signs; the structure is written here.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "verify/der.h"

namespace tomel::testing {

namespace oid {
// Each constant holds only the content octets of the identifier; the 0x06 tag and the length are
// added by the caller through tlv. No identifier here has a zero octet, so building the string
// from a plain literal doesn't cut it short.
inline const std::string signed_data = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";
inline const std::string data = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01";
inline const std::string content_type = "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03";
inline const std::string message_digest = "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04";
inline const std::string md5 = "\x2A\x86\x48\x86\xF7\x0D\x02\x05";
inline const std::string sha1 = "\x2B\x0E\x03\x02\x1A";
inline const std::string sha256 = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";
inline const std::string sha384 = "\x60\x86\x48\x01\x65\x03\x04\x02\x02";
inline const std::string sha512 = "\x60\x86\x48\x01\x65\x03\x04\x02\x03";
inline const std::string rsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
inline const std::string sha1_rsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x05";
inline const std::string rsa_pss = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0A";
inline const std::string sha256_rsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B";
inline const std::string ecdsa_sha256 = "\x2A\x86\x48\xCE\x3D\x04\x03\x02";
inline const std::string ecdsa_sha384 = "\x2A\x86\x48\xCE\x3D\x04\x03\x03";
}  // namespace oid

using Key = std::shared_ptr<EVP_PKEY>;

// The shared pointer carries the OpenSSL free function, so copies of a CmsSpec share one key and
// the last holder releases it.
inline Key rsa_key(unsigned bits) { return Key(EVP_RSA_gen(bits), EVP_PKEY_free); }
inline Key ec_key(const char* curve) { return Key(EVP_EC_gen(curve), EVP_PKEY_free); }

// With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free. A
// negative count is taken as zero, so a failed encoding gives an empty string.
inline std::string x509_der(X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// A self-signed certificate for the key, with a subject key identifier.
inline std::string self_signed_for(const Key& key, const std::string& common_name, long serial = 7) {
    X509* x = X509_new();
    // The field counts from zero: 2 means version 3, the one that may carry extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // The subject has to be filled in before it is copied as the issuer; equal names make the
    // certificate self-issued.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here. "hash" derives the identifier from the
    // subject's public key, so X509_set_pubkey must have run before the extension is made.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash")) {
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above; a later change would
    // break it.
    X509_sign(x, key.get(), EVP_sha256());
    std::string out = x509_der(x);
    X509_free(x);
    return out;
}

inline std::string tlv(uint8_t tag, std::string_view content) { return der_tlv(tag, content); }
inline std::string seq(std::string_view content) { return tlv(0x30, content); }
// With null_params the identifier is followed by an explicit NULL, otherwise the parameters are
// absent. The length 2 is spelled out because the literal holds a zero octet and would otherwise
// end after 0x05.
inline std::string algorithm(const std::string& id, bool null_params = false) {
    return seq(tlv(0x06, id) + (null_params ? std::string("\x05\x00", 2) : std::string()));
}

inline std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Only Pss changes how sign works; Pkcs1 and None both leave the key's default padding. They
// differ in signer_info, where Pkcs1 alone writes NULL parameters, so None suits elliptic curve
// keys.
enum class Pad { Pkcs1, Pss, None };

// Hashes and signs the message in one go. The key context belongs to the digest context and is
// freed with it.
inline std::string sign(const Key& key, const EVP_MD* md, Pad pad, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get());
    if (pad == Pad::Pss) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
    }
    // The first call only asks for the largest possible size, the second signs and sets the real
    // one. An ECDSA signature varies in length: on P-256 up to 72 octets are reserved and often 70
    // or 71 used, so the string is cut to fit.
    size_t n = 0;
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string out(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    out.resize(n);
    EVP_MD_CTX_free(ctx);
    return out;
}

// What the message claims and what is really computed are separate fields, and nothing checks that
// they agree. Setting digest_oid to sha1 while digest_md stays SHA-256, for instance, gives a
// 32-octet digest under a SHA-1 label. The defaults make a consistent SHA-256 RSA message once key
// and certificate are set.
struct CmsSpec {
    Key key;
    std::string certificate;  // DER of the signer's certificate
    std::string digest_oid = oid::sha256;
    const EVP_MD* digest_md = EVP_sha256();  // what the message digest attribute holds
    std::string signature_oid = oid::sha256_rsa;
    const EVP_MD* signature_md = EVP_sha256();
    Pad pad = Pad::Pkcs1;
    bool signed_attributes = true;
    bool message_digest_attribute = true;
    // Even when left out of the message, the certificate is still needed to name the signer.
    bool include_certificates = true;
    bool by_key_id = false;
    // The type of the outer wrapper only; the type of the signed content stays oid::data.
    std::string content_type = oid::signed_data;
    // Complete encoded entries, such as signer_info gives for another CmsSpec. Their certificates
    // are not added to the message.
    std::vector<std::string> extra_signer_infos;  // after the first
    // Drops only this spec's own signer; extra_signer_infos are still written.
    bool no_signer = false;
    // Applied to the encoded signed attributes after signing.
    std::string (*tamper_attributes)(std::string) = nullptr;
};

// The certificate must parse. Issuer and serial are re-encoded as whole elements, so they can be
// joined as they are.
inline std::string issuer_and_serial(const std::string& cert) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(x), &der);
    std::string issuer(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    // A non-null pointer would make the next i2d call write into the buffer just freed instead of
    // allocating one.
    der = nullptr;
    n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &der);
    std::string serial(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    return seq(issuer + serial);
}

inline std::string key_id_of(const std::string& cert) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    // The identifier points into the certificate, so it is copied out before X509_free. A
    // certificate without one gives an empty string.
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x);
    std::string out = id ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                       static_cast<size_t>(ASN1_STRING_length(id)))
                         : std::string();
    X509_free(x);
    return out;
}

inline std::string signer_info(const CmsSpec& s, std::string_view data) {
    std::string info = tlv(0x02, "\x01");
    info += s.by_key_id ? tlv(0x80, key_id_of(s.certificate)) : issuer_and_serial(s.certificate);
    info += algorithm(s.digest_oid);
    std::string signature;
    if (s.signed_attributes) {
        // Content type goes before message digest because DER sorts a set by encoding: 30 18 comes
        // before 30 2F with SHA-256, and before 30 1F even with MD5.
        std::string attrs = seq(tlv(0x06, oid::content_type) + tlv(0x31, tlv(0x06, oid::data)));
        if (s.message_digest_attribute)
            attrs += seq(tlv(0x06, oid::message_digest) + tlv(0x31, tlv(0x04, digest(s.digest_md, data))));
        // The signature covers the attributes under the SET tag 0x31, while the message stores
        // them under 0xA0. A verifier has to put the tag back before checking.
        signature = sign(s.key, s.signature_md, s.pad, tlv(0x31, attrs));
        if (s.tamper_attributes) attrs = s.tamper_attributes(attrs);
        info += tlv(0xA0, attrs);
    } else {
        // Without attributes the signature is made over the data itself, and digest_md plays no
        // part.
        signature = sign(s.key, s.signature_md, s.pad, data);
    }
    info += algorithm(s.signature_oid, s.pad == Pad::Pkcs1);
    info += tlv(0x04, signature);
    return seq(info);
}

// Built from the inside out, since each element's length depends on its finished content.
inline std::string make_cms(const CmsSpec& s, std::string_view data) {
    std::string body = tlv(0x02, "\x01");
    body += tlv(0x31, algorithm(s.digest_oid));
    // Only the content type is written, with no content after it; that makes the signature
    // detached.
    body += seq(tlv(0x06, oid::data));
    if (s.include_certificates) body += tlv(0xA0, s.certificate);
    std::string infos = s.no_signer ? std::string() : signer_info(s, data);
    for (const std::string& more : s.extra_signer_infos) infos += more;
    body += tlv(0x31, infos);
    return seq(tlv(0x06, s.content_type) + tlv(0xA0, seq(body)));
}

}  // namespace tomel::testing
