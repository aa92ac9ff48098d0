// The vault's text forms of bytes: strict base64url, the base32 recovery-key
// text and ids in the lowercase UUID form.
//
// The readers are strict because a second spelling of the same bytes would
// let a record or a remembered key change its text without changing what it
// opens: base64url input with "=" padding, characters outside the URL-safe
// alphabet, a length of 1 mod 4, or unused low bits that are not zero are
// refused. Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zirn/vault_secret.h"

namespace zirn::vault {

// RFC 4648 section 5, no padding.
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(const unsigned char* p, size_t n);
// The decoded bytes into out, or false (out left empty). When the text holds
// a secret, out is the caller's to wipe.
bool base64url_decode(std::string_view text, std::string& out);

// The 32 bytes of a key written as base64url (43 characters), as the
// credential store keeps a remembered vault key; none unless the text is
// strict base64url of exactly 32 bytes.
std::string key_text(const Key32& key);
std::optional<Key32> key_from_text(std::string_view text);

// 16 bytes as 26 base32 symbols in groups of four joined by "-" (32 characters).
Secret format_recovery_key(const std::array<unsigned char, 16>& bytes);
// Skips Unicode white space and "-", takes lower case for upper; exactly 26
// symbols whose two left-over bits are zero, else none. The result is the
// caller's to wipe.
std::optional<std::array<unsigned char, 16>> parse_recovery_key(std::string_view text);

// 36 bytes: lowercase hex with "-" at 8, 13, 18 and 23 and nowhere else.
bool valid_item_id(std::string_view text);

}  // namespace zirn::vault
