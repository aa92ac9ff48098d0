// The primitives under the vault: the secure random source, Argon2id
// (libargon2), HKDF-SHA256 and AES-256-GCM (OpenSSL EVP). Internal to the
// component; its tests reach them to check published vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zirn/vault.h"

namespace zirn::vault::detail {

// Fills the buffer from the secure random source, or false.
bool random_bytes(unsigned char* p, size_t n);
// Tests make the random source fail on this thread while it is set.
using RandomHook = bool (*)(unsigned char* p, size_t n);
void set_random_hook_for_tests(RandomHook hook);

// Argon2id, version 0x13. False when libargon2 refuses the settings or the
// memory cannot be had. Its working memory is cleared before it is freed.
bool argon2id(std::string_view password, std::string_view salt, std::string_view secret, std::string_view ad,
              uint32_t m_kib, uint32_t t, uint32_t p, unsigned char* out, size_t out_len);

// RFC 5869 with SHA-256; false only when OpenSSL fails.
bool hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, unsigned char* out,
                 size_t out_len);

// AES-256-GCM with a 12-byte nonce: ciphertext followed by the 16-byte tag.
// The nonce is the caller's to make fresh; the vault always draws it.
bool gcm_seal(const Key32& key, std::string_view nonce, std::string_view ad, std::string_view plaintext,
              std::string& out);
// The plaintext into a buffer sized once (wiped on failure), or false when
// the tag does not match.
bool gcm_open(const Key32& key, std::string_view nonce, std::string_view ad, std::string_view ct_and_tag,
              Secret& out);

}  // namespace zirn::vault::detail
