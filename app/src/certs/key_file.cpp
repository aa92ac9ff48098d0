/*
 * Builds and parses password-protected PKCS#12 files with OpenSSL. write_key_file decodes the key
 * and certificates first, then packs them into two contents and seals the whole with a MAC.
 * read_key_file walks the contents twice: the first walk only adds up key derivation cost in a
 * Reader, and the second, which runs once the MAC has verified, decrypts and collects keys and
 * certificates in that same Reader. Keys are then joined to certificates through localKeyId.
 * OpenSSL's per-thread error queue is state shared by all of this, so both entry points clear it
 * first and reason() empties it after reading.
 */
#include "certs/key_file.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "certs/cert_details.h"

namespace tomel {

KeySecret& KeySecret::operator=(KeySecret&& o) noexcept {
    // Without this test a self-move would wipe the only copy of the bytes.
    if (this != &o) {
        // The old secret has to be cleansed before the assignment, which would otherwise release
        // or overwrite its buffer as ordinary string memory.
        wipe();
        bytes_ = std::move(o.bytes_);
        // A moved-from string is only promised to be valid, not empty, so this makes empty() true
        // for the source in every case.
        o.wipe();
    }
    return *this;
}

void KeySecret::wipe() {
    // The cleanse must come before clear(), which only drops the length and leaves the characters
    // in memory. OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised
    // away.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

namespace {

// Turns an OpenSSL free function into a deleter type. The function is a template argument, so the
// deleter has no state and the unique_ptr needs no stored function pointer.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Free<PKCS12, PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Frees the elements together with the stack. A bag that was pushed successfully therefore belongs
// to the stack and must not be freed again; one whose push failed is still the caller's.
void free_bags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void free_safes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Free<STACK_OF(PKCS12_SAFEBAG), free_bags>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), Free<STACK_OF(PKCS7), free_safes>>;

// The library's reason for the last failure, lower-case.
std::string reason(const char* fallback) {
    // Takes the newest queued error, then empties the queue so that a later failure cannot report
    // this one. The fallback serves both an empty queue and a code that has no reason text.
    unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return r ? r : fallback;
}

// A password as the library wants it: NUL-terminated, wiped when it goes.
struct Password {
    std::string text;
    explicit Password(std::string_view p) : text(p) {}
    ~Password() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
    const char* c() const { return text.c_str(); }
    int len() const { return static_cast<int>(text.size()); }
};

// Returns the key's DER, or an empty KeySecret when encoding fails, which callers test with
// empty(). The library allocates der because it starts as null, and that plaintext copy is
// cleansed as it is freed.
KeySecret p8_der(const PKCS8_PRIV_KEY_INFO* p8) {
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    if (n <= 0) return {};
    KeySecret out(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return out;
}

// An encoding failure gives an empty string. der is then still null, which OPENSSL_free accepts.
std::string cert_der(const X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(der);
    return out;
}

// ---- the profile's writer ----------------------------------------------------

std::variant<std::string, KeyFileError> fault(KeyFileFault f, const char* fallback) {
    return KeyFileError{f, reason(fallback)};
}

}  // namespace

std::variant<std::string, KeyFileError> write_key_file(std::string_view key_pkcs8,
                                                       const std::vector<std::string>& chain,
                                                       std::string_view password) {
    ERR_clear_error();
    // chain[0] is read unconditionally below, for the digest and for the name, so an empty chain
    // has to be turned away here.
    if (chain.empty()) return KeyFileError{KeyFileFault::CertificateUnreadable, "there is no certificate"};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(chain[0].data()), chain[0].size(), digest);
    // Only the first 20 of the digest's 32 bytes become the localKeyId. The same 20 bytes go on
    // the key bag and the first certificate bag, and read_key_file pairs the two by comparing
    // them.
    const int kIdLength = 20;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(key_pkcs8.data());
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_pkcs8.size())));
    if (!p8) return fault(KeyFileFault::KeyUnreadable, "not a PKCS#8 key");
    {
        // The decoded key is thrown away. The conversion only proves that the library can load
        // this algorithm and its parameters, so a well-formed PKCS#8 wrapper around an unsupported
        // key fails as KeyUnreadable before anything is encrypted.
        EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
        if (!k) return fault(KeyFileFault::KeyUnreadable, "unsupported key");
        EVP_PKEY_free(k);
    }
    std::vector<X509Ptr> certs;
    for (const std::string& der : chain) {
        const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr x(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
        // d2i_X509 moves q past what it parsed. If q stops short of the end there are bytes after
        // the certificate, and the input is refused rather than silently cut.
        if (!x || q != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
            return fault(KeyFileFault::CertificateUnreadable, "not a DER certificate");
        certs.push_back(std::move(x));
    }
    Result<SignerCertificate> details = read_certificate_details(chain[0]);
    std::string name = details ? details->name : "Tomel";
    Password pass(password);

    BagsPtr cert_bags(sk_PKCS12_SAFEBAG_new_null());
    for (size_t i = 0; i < certs.size(); ++i) {
        PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(certs[i].get());
        if (!bag || !sk_PKCS12_SAFEBAG_push(cert_bags.get(), bag)) {
            // The push did not take the bag, so it is freed by hand. When creation failed the
            // pointer is null, which the free function accepts.
            PKCS12_SAFEBAG_free(bag);
            return fault(KeyFileFault::CannotEncrypt, "out of memory");
        }
        // Only the end-entity certificate gets the id. The bag already belongs to cert_bags here,
        // so this return frees nothing itself.
        if (i == 0 && !PKCS12_add_localkeyid(bag, digest, kIdLength))
            return fault(KeyFileFault::CannotEncrypt, "out of memory");
    }
    SafesPtr safes(sk_PKCS7_new_null());
    // Passing a cipher's NID instead of a PBE scheme's selects PBES2. The null salt with length 32
    // asks the library to generate a random salt of that size.
    PKCS7* cert_safe = PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pass.c(), pass.len(), nullptr, 32,
                                                kKeyFileIterations, cert_bags.get(), nullptr, nullptr);
    if (!cert_safe || !sk_PKCS7_push(safes.get(), cert_safe)) {
        PKCS7_free(cert_safe);
        return fault(KeyFileFault::CannotEncrypt, "the certificates could not be encrypted");
    }

    // The null salt and null IV make the library generate fresh ones. Ownership then moves along a
    // chain: pbe goes into shrouded, shrouded into key_bag, and key_bag into key_bags. Each step
    // takes its input only on success, so each failure branch frees exactly the object that was
    // not handed over.
    X509_ALGOR* pbe = PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), kKeyFileIterations, nullptr, 32, nullptr,
                                           NID_hmacWithSHA256, nullptr);
    if (!pbe) return fault(KeyFileFault::CannotEncrypt, "no encryption parameters");
    X509_SIG* shrouded = PKCS8_set0_pbe_ex(pass.c(), pass.len(), p8.get(), pbe, nullptr, nullptr);
    if (!shrouded) {
        X509_ALGOR_free(pbe);
        return fault(KeyFileFault::CannotEncrypt, "the key could not be encrypted");
    }
    PKCS12_SAFEBAG* key_bag = PKCS12_SAFEBAG_create0_pkcs8(shrouded);
    if (!key_bag) {
        X509_SIG_free(shrouded);
        return fault(KeyFileFault::CannotEncrypt, "out of memory");
    }
    BagsPtr key_bags(sk_PKCS12_SAFEBAG_new_null());
    if (!sk_PKCS12_SAFEBAG_push(key_bags.get(), key_bag)) {
        PKCS12_SAFEBAG_free(key_bag);
        return fault(KeyFileFault::CannotEncrypt, "out of memory");
    }
    // The attributes are added after the push, so key_bags already owns the bag and a failure here
    // needs no cleanup of its own.
    if (!PKCS12_add_friendlyname_utf8(key_bag, name.c_str(), static_cast<int>(name.size())) ||
        !PKCS12_add_localkeyid(key_bag, digest, kIdLength))
        return fault(KeyFileFault::CannotEncrypt, "out of memory");
    // This content is not encrypted as a whole because the key inside is already shrouded. It also
    // lets the reader see the key's derivation cost before decrypting. A file written here costs
    // 10,000 iterations each for the MAC, the certificates and the key, so 30,000 of the 4,000,000
    // allowed.
    PKCS7* key_safe = PKCS12_pack_p7data(key_bags.get());
    if (!key_safe || !sk_PKCS7_push(safes.get(), key_safe)) {
        PKCS7_free(key_safe);
        return fault(KeyFileFault::CannotEncrypt, "out of memory");
    }

    P12Ptr p12(PKCS12_add_safes(safes.get(), 0));
    // The MAC is computed over the encoded contents, so it can only be set once both safes are in
    // place. The null salt again means a random one, here of 8 bytes.
    if (!p12 || !PKCS12_set_mac(p12.get(), pass.c(), pass.len(), nullptr, 8, kKeyFileIterations, EVP_sha256()))
        return fault(KeyFileFault::CannotEncrypt, "the file could not be sealed");
    unsigned char* out = nullptr;
    int n = i2d_PKCS12(p12.get(), &out);
    if (n <= 0) return fault(KeyFileFault::CannotEncrypt, "the file could not be encoded");
    std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return bytes;
}

// ---- the reader ---------------------------------------------------------------

namespace {

// The figure is kMaxIterations written out by hand; change the two together.
constexpr const char* kTooManyIterations = "the file asks for more than 1,000,000 iterations";
// The figure is kMaxFileWork written out by hand and has to follow that constant.
constexpr const char* kTooMuchWork =
    "the file asks for more key derivation work than a certificate with its key needs (over 4,000,000 "
    "iterations in all)";

// Accepts only positive values that fit a long. ASN1_INTEGER_get returns -1 for a number too large
// for it, so overflow, zero and negative values all end as nullopt, as does an absent field. The
// queue is cleared because the overflow case leaves an error behind.
std::optional<long> small_integer(const ASN1_INTEGER* i) {
    if (!i) return std::nullopt;
    long v = ASN1_INTEGER_get(i);
    ERR_clear_error();
    if (v <= 0) return std::nullopt;
    return v;
}

// State for one file, filled across both walks. names and keys grow together in add_key, so
// names[k] belongs to keys[k]. legacy is never reset: once RC2-40 has been seen, every later
// decryption in the file uses the legacy context, which also holds the default provider.
struct Reader {
    Password pass;
    bool legacy = false;  // an RC2-40 protection was seen
    std::string failure;
    std::vector<std::pair<KeySecret, std::string>> keys;  // key, localKeyId
    std::vector<std::pair<std::string, std::string>> certs;  // DER, localKeyId
    std::vector<std::string> names;

    // Derivation work, in iterations (an scrypt derivation counts as the
    // most one may ask): what the protection last checked costs, and what
    // the file's derivations cost so far.
    long cost = 0, spent = 0;

    explicit Reader(std::string_view p) : pass(p) {}

    bool spend(long work) {
        // Compares with what is left instead of adding first, so the sum cannot overflow. With
        // 3,500,000 spent, 500,000 more is accepted and 600,000 is refused, leaving spent
        // unchanged.
        if (work > kMaxFileWork - spent) return fail(kTooMuchWork);
        spent += work;
        return true;
    }

    bool fail(std::string why) {
        // Keeps the first reason, which is the one nearest the cause. Returning false lets callers
        // write return fail(...) from any check.
        if (failure.empty()) failure = std::move(why);
        return false;
    }

    // Whether an encryption this reader is about to use is one it accepts.
    bool check_protection(const X509_ALGOR* alg) {
        const ASN1_OBJECT* oid = nullptr;
        int ptype = 0;
        const void* pval = nullptr;
        X509_ALGOR_get0(&oid, &ptype, &pval, alg);
        int nid = OBJ_obj2nid(oid);
        if (nid == NID_pbe_WithSHA1And3_Key_TripleDES_CBC || nid == NID_pbe_WithSHA1And40BitRC2_CBC) {
            // The parameter is unpacked as a sequence next, so any other type is rejected first.
            if (ptype != V_ASN1_SEQUENCE) return fail("the file's encryption parameters are damaged");
            auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
            if (!pbe) return fail("the file's encryption parameters are damaged");
            std::optional<long> iter = small_integer(pbe->iter);
            // The iteration count has been copied out, so the structure can go now and the returns
            // below need not free it.
            PBEPARAM_free(pbe);
            if (!iter) return fail("the file's encryption parameters are damaged");
            if (*iter > kMaxIterations) return fail(kTooManyIterations);
            if (nid == NID_pbe_WithSHA1And40BitRC2_CBC) legacy = true;
            // Only records the cost. Charging it is left to the callers, because the second walk
            // checks protections again that the first has already paid for.
            cost = *iter;
            return true;
        }
        if (nid != NID_pbes2) return fail("the file is protected with an encryption Tomel does not read");
        auto* p2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        if (!p2) return fail("the file's encryption parameters are damaged");
        std::unique_ptr<PBE2PARAM, Free<PBE2PARAM, PBE2PARAM_free>> hold(p2);
        int cipher = OBJ_obj2nid(p2->encryption->algorithm);
        if (cipher != NID_aes_128_cbc && cipher != NID_aes_192_cbc && cipher != NID_aes_256_cbc &&
            cipher != NID_aes_128_gcm && cipher != NID_aes_256_gcm)
            return fail("the file is protected with a cipher Tomel does not read");
        int kdf = OBJ_obj2nid(p2->keyfunc->algorithm);
        if (kdf == NID_id_pbkdf2) {
            auto* k = static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p2->keyfunc->parameter));
            if (!k) return fail("the file's key derivation parameters are damaged");
            std::unique_ptr<PBKDF2PARAM, Free<PBKDF2PARAM, PBKDF2PARAM_free>> hold_k(k);
            // PBKDF2 parameters may leave the PRF out, and the standard's default is then
            // hmacWithSHA1. Treating absence as that value makes such a file fail with the SHA-1
            // message instead of slipping past the check.
            int prf = k->prf ? OBJ_obj2nid(k->prf->algorithm) : NID_hmacWithSHA1;
            if (prf != NID_hmacWithSHA224 && prf != NID_hmacWithSHA256 && prf != NID_hmacWithSHA384 &&
                prf != NID_hmacWithSHA512)
                return fail(prf == NID_hmacWithSHA1 ? "the file's key derivation uses hmacWithSHA1, which Tomel refuses"
                                                    : "the file's key derivation uses a function Tomel does not read");
            std::optional<long> iter = small_integer(k->iter);
            if (!iter) return fail("the file's key derivation parameters are damaged");
            if (*iter > kMaxIterations) return fail(kTooManyIterations);
            cost = *iter;
            return true;
        }
        if (kdf == NID_id_scrypt) {
            auto* s = static_cast<SCRYPT_PARAMS*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), p2->keyfunc->parameter));
            if (!s) return fail("the file's key derivation parameters are damaged");
            std::unique_ptr<SCRYPT_PARAMS, Free<SCRYPT_PARAMS, SCRYPT_PARAMS_free>> hold_s(s);
            // scrypt needs 128 * N * r bytes. N = 2^18 with r = 8 is exactly 256 MiB and passes,
            // while N = 2^19 with the same r is refused although N alone is within its bound.
            std::optional<long> n = small_integer(s->costParameter), r = small_integer(s->blockSize),
                                p = small_integer(s->parallelizationParameter);
            // At most 2^20 for N, 32 for r and 16 for p, and 256 MiB of memory.
            if (!n || !r || !p || *n > (1L << 20) || *r > 32 || *p > 16 || 128L * *n * *r > (256L << 20))
                return fail("the file's scrypt parameters are out of bounds");
            // A flat charge, whatever the parameters. As the MAC always costs at least 1, three
            // scrypt derivations can fit in one file's budget and a fourth cannot.
            cost = kMaxIterations;
            return true;
        }
        return fail("the file's key derivation is one Tomel does not read");
    }

    // A null context means the process's default one to OpenSSL. A failed legacy_context() is null
    // as well, so callers test for that before they decrypt with legacy set.
    OSSL_LIB_CTX* context() { return legacy ? legacy_context() : nullptr; }

    // A library context with the default and legacy providers, made once and
    // only for files that need it, so the rest of the process never gets RC2.
    static OSSL_LIB_CTX* legacy_context() {
        // The static initialiser runs once even when several threads arrive together, and a
        // failure is remembered as null without a retry. The default provider is loaded by name
        // because loading any provider explicitly stops OpenSSL from adding it by itself.
        static OSSL_LIB_CTX* ctx = [] {
            OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
            if (c && OSSL_PROVIDER_load(c, "default") && OSSL_PROVIDER_load(c, "legacy")) return c;
            ERR_clear_error();
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }();
        return ctx;
    }

    static std::string key_id(const PKCS12_SAFEBAG* bag) {
        const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        // A missing id and one of the wrong type both become "", which read_key_file treats as
        // matching nothing.
        if (!t || t->type != V_ASN1_OCTET_STRING) return "";
        const ASN1_OCTET_STRING* o = t->value.octet_string;
        return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(o)), static_cast<size_t>(ASN1_STRING_length(o))};
    }

    // Counts the derivations of shrouded keys in bags that need no
    // decryption to be seen; false when they are more than a file may ask.
    bool plan_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            int nid = PKCS12_SAFEBAG_get_nid(bag);
            if (nid == NID_pkcs8ShroudedKeyBag) {
                const X509_ALGOR* alg = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                // check_protection leaves the price in cost, so it has to run before spend. Plain
                // keys and certificates need no derivation and are passed over.
                if (!alg || !check_protection(alg) || !spend(cost)) return false;
            } else if (nid == NID_safeContentsBag) {
                // Tested before descending, with the outermost bags at depth 0. Bags at depth 5
                // are still walked, and a further nesting inside them is refused. read_bags
                // applies the same limit.
                if (depth > 4) return fail("the file nests its contents too deeply");
                if (!plan_bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return false;
            }
        }
        return true;
    }

    // `planned`: plan_bags counted these bags' derivations already.
    bool read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth, bool planned) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_keyBag: {
                    KeySecret k = p8_der(PKCS12_SAFEBAG_get0_p8inf(bag));
                    if (k.empty()) return fail("a key in the file is damaged");
                    add_key(std::move(k), bag);
                    break;
                }
                case NID_pkcs8ShroudedKeyBag: {
                    const X509_ALGOR* alg = nullptr;
                    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                    // The check is repeated even for planned bags, but the cost is charged only
                    // when plan_bags could not see them. Charging both times would count one
                    // derivation twice.
                    if (!alg || !check_protection(alg) || (!planned && !spend(cost))) return false;
                    if (legacy && !legacy_context()) return fail("the file's RC2 protection cannot be read here");
                    KeySecret k;
                    if (!decrypt_key(bag, k)) return false;
                    add_key(std::move(k), bag);
                    break;
                }
                case NID_certBag: {
                    // Certificates of other types are skipped without an error, as are unknown bag
                    // kinds in the default case.
                    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                    X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
                    if (!x) return fail("a certificate in the file is damaged");
                    certs.emplace_back(cert_der(x.get()), key_id(bag));
                    break;
                }
                case NID_safeContentsBag:
                    if (depth > 4) return fail("the file nests its contents too deeply");
                    if (!read_bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, planned)) return false;
                    break;
                default: break;
            }
        }
        return true;
    }

    // The MAC has shown the password right by now, so a key that does not
    // decrypt, or decrypts to bytes that are no key, is a damaged file, and
    // the two are told apart from each other.
    bool decrypt_key(const PKCS12_SAFEBAG* bag, KeySecret& out) {
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* sealed = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, &sealed);
        unsigned char* plain = nullptr;
        int plain_len = 0;
        // The 0 after plain_len selects decryption. The library allocates plain, which holds the
        // key unprotected until it is cleansed below.
        if (!sealed || !PKCS12_pbe_crypt_ex(alg, pass.c(), pass.len(), ASN1_STRING_get0_data(sealed),
                                            ASN1_STRING_length(sealed), &plain, &plain_len, 0, context(), nullptr))
            return fail(kKeyUndecryptable + (" (" + reason("bad decrypt") + ")"));
        const unsigned char* q = plain;
        P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, plain_len));
        // Requires the structure to fill the decrypted bytes exactly, so a key followed by extra
        // bytes counts as no key. It is worked out before plain is freed because it compares
        // pointers into that buffer.
        bool whole = p8 && q == plain + plain_len;
        OPENSSL_clear_free(plain, static_cast<size_t>(plain_len));
        ERR_clear_error();
        if (whole) out = p8_der(p8.get());
        if (!whole || out.empty()) return fail(kKeyNotAKey);
        return true;
    }

    void add_key(KeySecret k, const PKCS12_SAFEBAG* bag) {
        char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
        // Pushes "" for an unnamed key too, since skipping it would shift the names of all later
        // keys.
        names.push_back(name ? name : "");
        OPENSSL_free(name);
        keys.emplace_back(std::move(k), key_id(bag));
    }
};

}  // namespace

Result<std::vector<KeyFileEntry>> read_key_file(std::string_view pkcs12, std::string_view password) {
    using R = Result<std::vector<KeyFileEntry>>;
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pkcs12.data());
    P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pkcs12.size())));
    // The parser has to consume the whole input; bytes after the structure make the file invalid.
    if (!p12 || p != reinterpret_cast<const unsigned char*>(pkcs12.data()) + pkcs12.size()) {
        ERR_clear_error();
        return R::fail("the file is not PKCS#12");
    }
    // Without a MAC nothing could tell a wrong password from a damaged file, and the later error
    // messages rely on that distinction.
    if (!PKCS12_mac_present(p12.get())) return R::fail("the file has no password MAC");
    const X509_ALGOR* mac_alg = nullptr;
    const ASN1_INTEGER* mac_iter = nullptr;
    PKCS12_get0_mac(nullptr, &mac_alg, nullptr, &mac_iter, p12.get());
    const ASN1_OBJECT* mac_oid = nullptr;
    X509_ALGOR_get0(&mac_oid, nullptr, nullptr, mac_alg);
    int md = OBJ_obj2nid(mac_oid);
    if (md != NID_sha1 && md != NID_sha224 && md != NID_sha256 && md != NID_sha384 && md != NID_sha512)
        return R::fail("the file's MAC uses a digest Tomel does not read");
    // An absent iteration count means 1, the default in PKCS#12. A count too large for a long
    // comes back as -1 and is caught as damaged just below.
    long iterations = mac_iter ? ASN1_INTEGER_get(mac_iter) : 1;
    ERR_clear_error();
    if (iterations <= 0) return R::fail("the file's MAC parameters are damaged");
    if (iterations > kMaxIterations) return R::fail(kTooManyIterations);

    // Every derivation that can be seen before the first one is counted
    // first, so a file of many costly ones is refused before any runs.
    Reader reader(password);
    // The MAC's own derivation is charged first, so it shares the budget with the contents. The
    // check above keeps this starting value at 1,000,000 or less.
    reader.spent = iterations;
    // A failure here is not reported until the MAC has been checked, so a bad password is named
    // before damaged contents. The loop below tolerates null for that reason.
    SafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
    ERR_clear_error();
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            BagsPtr bags(PKCS12_unpack_p7data(safe));
            ERR_clear_error();
            // Contents that do not unpack are passed over in this walk, and the second walk
            // reports them.
            if (bags && !reader.plan_bags(bags.get(), 0)) return R::fail(reader.failure);
        } else if (type == NID_pkcs7_encrypted && safe->d.encrypted && safe->d.encrypted->enc_data &&
                   safe->d.encrypted->enc_data->algorithm) {
            if (!reader.check_protection(safe->d.encrypted->enc_data->algorithm) || !reader.spend(reader.cost))
                return R::fail(reader.failure);
        }
    }

    // The first derivation to run, reached only when all the visible work fits the budget.
    if (!PKCS12_verify_mac(p12.get(), reader.pass.c(), reader.pass.len())) {
        ERR_clear_error();
        return R::fail(kWrongPasswordReason);
    }

    if (!safes) return R::fail("the file's contents are damaged (" + reason("bad encoding") + ")");
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            BagsPtr bags(PKCS12_unpack_p7data(safe));
            if (!bags) return R::fail("the file's contents are damaged (" + reason("bad encoding") + ")");
            // True because the first walk already charged for these bags.
            if (!reader.read_bags(bags.get(), 0, true)) return R::fail(reader.failure);
        } else if (type == NID_pkcs7_encrypted) {
            if (!safe->d.encrypted || !safe->d.encrypted->enc_data || !safe->d.encrypted->enc_data->enc_data)
                return R::fail("the file's encrypted contents are damaged");
            const X509_ALGOR* alg = safe->d.encrypted->enc_data->algorithm;
            // Sets legacy and validates again, with no spend: this content's derivation was
            // charged in the first walk.
            if (!alg || !reader.check_protection(alg)) return R::fail(reader.failure);
            if (reader.legacy && !Reader::legacy_context()) return R::fail("the file's RC2 protection cannot be read here");
            // The 1 after the encrypted data tells the library to cleanse its decrypted buffer
            // once the bags have been decoded.
            BagsPtr bags(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
                alg, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), reader.pass.c(), reader.pass.len(),
                safe->d.encrypted->enc_data->enc_data, 1, reader.context(), nullptr)));
            if (!bags) return R::fail("the certificates could not be decrypted (" + reason("bad decrypt") + ")");
            // False because these bags were hidden until now. read_bags charges each shrouded key
            // just before decrypting it.
            if (!reader.read_bags(bags.get(), 0, false)) return R::fail(reader.failure);
        } else {
            return R::fail("the file holds contents Tomel does not read");
        }
    }

    std::vector<KeyFileEntry> entries;
    for (size_t k = 0; k < reader.keys.size(); ++k) {
        KeyFileEntry e;
        // Moving the key out leaves its element in the vector, so keys.empty() after the loop
        // still tells whether the file had keys.
        e.key = std::move(reader.keys[k].first);
        e.friendly_name = reader.names[k];
        const std::string& id = reader.keys[k].second;
        // The list's size stands for "no match yet". The loop does not stop at a hit, so the last
        // certificate with the key's id wins. An empty id skips the search, as it would otherwise
        // match certificates that have no id.
        size_t leaf = reader.certs.size();
        for (size_t c = 0; c < reader.certs.size() && !id.empty(); ++c)
            if (reader.certs[c].second == id) leaf = c;
        // Without a match the file's first certificate leads. For certificates A, B, C where B has
        // the key's id, the chain is B, A, C; with no match it is A, B, C. A file without
        // certificates leaves the chain empty.
        if (leaf == reader.certs.size() && !reader.certs.empty()) leaf = 0;
        if (leaf < reader.certs.size()) e.chain.push_back(reader.certs[leaf].first);
        for (size_t c = 0; c < reader.certs.size(); ++c)
            if (c != leaf) e.chain.push_back(reader.certs[c].first);
        entries.push_back(std::move(e));
    }
    // Each certificate becomes its own entry with no key and no name. A file with neither keys nor
    // certificates succeeds with an empty list.
    if (reader.keys.empty())
        for (auto& c : reader.certs) entries.push_back({std::nullopt, {c.first}, ""});
    return R::ok(std::move(entries));
}

}  // namespace tomel
