// Self-signed certificates made in-process, for tests that need many.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace tomel::testing {

// Issued by its own subject with key, signed and written out; x is freed.
inline std::string self_signed_der(X509* x, EVP_PKEY* key) {
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// DER of a self-signed P-256 certificate with this commonName (none when
// empty), valid from not_before for `days`.
inline std::string make_certificate(const std::string& common_name, long serial = 1, long days = 30,
                                    long not_before_offset = 0) {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), not_before_offset);
    X509_gmtime_adj(X509_getm_notAfter(x), not_before_offset + days * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
    if (!common_name.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return self_signed_der(x, key);
}

// DER of a self-signed certificate whose subject is these attributes, each
// value given as raw bytes of its ASN.1 string type, one RDN each.
struct RawAttribute {
    int nid;
    int type;  // V_ASN1_BMPSTRING, V_ASN1_T61STRING, ...
    std::string bytes;
};
inline std::string make_certificate_named(const std::vector<RawAttribute>& subject) {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    for (const RawAttribute& a : subject)
        X509_NAME_add_entry_by_NID(name, a.nid, a.type, reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                   static_cast<int>(a.bytes.size()), -1, 0);
    return self_signed_der(x, key);
}

}  // namespace tomel::testing
