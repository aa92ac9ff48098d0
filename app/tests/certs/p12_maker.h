// PKCS#12 files of shapes openssl's command line does not write, for the
// readers' tests: made with the library at test time.
#pragma once

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace tomel::testing {

inline const std::string kMadePassword = "s3cret pass";  // every made file's

// What openssl's command line cannot write: PBKDF2 with its default PRF
// (hmacWithSHA1) for the key, a MAC of this many iterations, or the key bag
// (encrypted once) repeated; with `sealed`, the key bag holds those bytes
// in place of the key, sealed under the file's password.
inline std::string generated(const std::string& key_der, const std::string& cert_der, int key_prf, int mac_iter,
                             int key_iter = 2048, int key_bag_count = 1, std::string_view sealed = {}) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key_der.data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size()));
    const unsigned char* q = reinterpret_cast<const unsigned char*>(cert_der.data());
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(cert_der.size()));
    X509_ALGOR* pbe = PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), key_iter, nullptr, 16, nullptr, key_prf, nullptr);
    X509_SIG* sig = PKCS8_set0_pbe_ex(kMadePassword.c_str(), -1, p8, pbe, nullptr, nullptr);
    if (!sealed.empty()) {
        const X509_ALGOR* alg = nullptr;
        ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_get0(sig, &alg, nullptr);
        X509_SIG_getm(sig, nullptr, &octets);
        unsigned char* enc = nullptr;
        int enc_len = 0;
        PKCS12_pbe_crypt_ex(alg, kMadePassword.c_str(), static_cast<int>(kMadePassword.size()),
                            reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(sealed.size()),
                            &enc, &enc_len, 1, nullptr, nullptr);
        ASN1_OCTET_STRING_set(octets, enc, enc_len);
        OPENSSL_free(enc);
    }
    STACK_OF(PKCS12_SAFEBAG)* key_bags = sk_PKCS12_SAFEBAG_new_null();
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sig);
    for (int i = 1; i < key_bag_count; ++i)
        sk_PKCS12_SAFEBAG_push(key_bags,
                               static_cast<PKCS12_SAFEBAG*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12_SAFEBAG), bag)));
    sk_PKCS12_SAFEBAG_push(key_bags, bag);
    STACK_OF(PKCS12_SAFEBAG)* cert_bags = sk_PKCS12_SAFEBAG_new_null();
    sk_PKCS12_SAFEBAG_push(cert_bags, PKCS12_SAFEBAG_create_cert(x));
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    sk_PKCS7_push(safes, PKCS12_pack_p7data(cert_bags));
    sk_PKCS7_push(safes, PKCS12_pack_p7data(key_bags));
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    PKCS12_set_mac(p12, kMadePassword.c_str(), -1, nullptr, 8, mac_iter, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(cert_bags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
    PKCS8_PRIV_KEY_INFO_free(p8);
    X509_free(x);
    return out;
}

}  // namespace tomel::testing
