/*
 * Puts OpenSSL and libargon2 behind calls that take byte views and report failure as false.
 * Sealing writes the ciphertext and its 16-byte tag into one string, and opening splits that same
 * layout and hands out plaintext only after the tag has matched. The per-thread random hook is the
 * only state kept between calls. The wipe helpers defined here also serve the text codec.
 */
#include "vault_crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace zirn::vault {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe_bytes(void* p, size_t n) {
    if (p && n) OPENSSL_cleanse(p, n);
}

// The resize to capacity brings bytes left behind by an earlier, longer value into the range that
// is wiped. It does not reallocate.
void wipe_string(std::string& s) {
    s.resize(s.capacity());
    wipe_bytes(s.data(), s.size());
    s.clear();
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a key matched.
bool Key32::operator==(const Key32& o) const { return CRYPTO_memcmp(b_.data(), o.b_.data(), b_.size()) == 0; }

namespace detail {

namespace {

thread_local RandomHook random_hook = nullptr;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Frees the context on every return path. The allocation can fail, so users check p first. Do not
// copy it: both copies would free the same context.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

// A null hook brings RAND_bytes back.
void set_random_hook_for_tests(RandomHook hook) { random_hook = hook; }

bool random_bytes(unsigned char* p, size_t n) {
    if (random_hook) return random_hook(p, n);
    if (n > INT_MAX) return false;
    return RAND_bytes(p, static_cast<int>(n)) == 1;
}

bool argon2id(std::string_view password, std::string_view salt, std::string_view secret, std::string_view ad,
              uint32_t m_kib, uint32_t t, uint32_t p, unsigned char* out, size_t out_len) {
    // The lengths below are cast to 32 bits. Without this check a password of 2^32 + 8 bytes would
    // be hashed as its first 8.
    if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
        ad.size() > UINT32_MAX || out_len > UINT32_MAX)
        return false;
    // libargon2 takes non-const pointers but only reads password, salt, secret and ad
    // (no clearing flags are set).
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = static_cast<uint32_t>(out_len);
    ctx.pwd = const_cast<uint8_t*>(u8(password));
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = const_cast<uint8_t*>(u8(salt));
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(u8(secret));
    ctx.secretlen = static_cast<uint32_t>(secret.size());
    ctx.ad = ad.empty() ? nullptr : const_cast<uint8_t*>(u8(ad));
    ctx.adlen = static_cast<uint32_t>(ad.size());
    ctx.t_cost = t;
    ctx.m_cost = m_kib;
    ctx.lanes = p;
    // The lane count changes the hash; the thread count only changes how fast it is computed.
    ctx.threads = p;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    if (argon2_ctx(&ctx, Argon2_id) == ARGON2_OK) return true;
    wipe_bytes(out, out_len);
    return false;
}

bool hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, unsigned char* out,
                 size_t out_len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go at once.
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    char digest[] = "SHA256";
    // The parameters point at the caller's buffers and at digest, which must all stay alive until
    // the derive call returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    bool ok = EVP_KDF_derive(ctx, out, out_len, params) == 1;
    EVP_KDF_CTX_free(ctx);  // clears its own copy of the key
    if (!ok) wipe_bytes(out, out_len);
    return ok;
}

bool gcm_seal(const Key32& key, std::string_view nonce, std::string_view ad, std::string_view plaintext,
              std::string& out) {
    out.clear();
    // The limit leaves room for the tag, so whatever is sealed here also fits the INT_MAX check in
    // gcm_open. The nonce must be 12 bytes because that is the GCM default and no other length is
    // set on the context.
    if (nonce.size() != 12 || plaintext.size() > INT_MAX - 16 || ad.size() > INT_MAX) return false;
    CipherCtx c;
    if (!c.p) return false;
    int n = 0;
    if (EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), u8(nonce)) != 1) return false;
    // A null output pointer marks the input as associated data: covered by the tag but not
    // encrypted.
    if (!ad.empty() && EVP_EncryptUpdate(c.p, nullptr, &n, u8(ad), static_cast<int>(ad.size())) != 1) return false;
    out.resize(plaintext.size() + 16);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    // Empty plaintext skips the update. The result is then just the tag, which still covers the
    // associated data.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(c.p, o, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1)
        return out.clear(), false;
    if (EVP_EncryptFinal_ex(c.p, o + len, &n) != 1) return out.clear(), false;
    len += n;
    // The tag exists only after the final call, and goes right behind the ciphertext.
    if (static_cast<size_t>(len) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, o + len) != 1)
        return out.clear(), false;
    return true;
}

bool gcm_open(const Key32& key, std::string_view nonce, std::string_view ad, std::string_view ct_and_tag,
              Secret& out) {
    // Emptied first and filled only at the end, so a failed open leaves neither old nor unverified
    // plaintext in out.
    out = Secret();
    if (nonce.size() != 12 || ct_and_tag.size() < 16 || ct_and_tag.size() > INT_MAX || ad.size() > INT_MAX)
        return false;
    std::string_view ct = ct_and_tag.substr(0, ct_and_tag.size() - 16);
    // Copied because the control call takes a non-const pointer.
    std::string tag(ct_and_tag.substr(ct.size()));
    CipherCtx c;
    if (!c.p) return false;
    int n = 0;
    if (EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), u8(nonce)) != 1) return false;
    if (!ad.empty() && EVP_DecryptUpdate(c.p, nullptr, &n, u8(ad), static_cast<int>(ad.size())) != 1) return false;
    Secret plain = Secret::of_size(ct.size());
    int len = 0;
    if (!ct.empty() && EVP_DecryptUpdate(c.p, plain.writable(), &len, u8(ct), static_cast<int>(ct.size())) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return false;
    if (EVP_DecryptFinal_ex(c.p, plain.writable() + len, &n) != 1) return false;  // the tag did not match
    if (static_cast<size_t>(len + n) != ct.size()) return false;
    out = std::move(plain);
    return true;
}

}  // namespace detail
}  // namespace zirn::vault
