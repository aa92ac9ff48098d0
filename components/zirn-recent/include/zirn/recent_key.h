// The stable key of a recent document: "r" and 16 lower-case hexadecimal
// digits of SipHash-1-3 (both keys zero) over the path taken apart as a
// drive-letter path would be: its prefix, then its components, so that
// "C:/a.pdf", "C:\a.pdf" and "C:\.\a.pdf" share one key. Pins and reading
// positions are stored under it, so it must never change between runs.
//
// Pure functions on bytes; nothing fails and nothing is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zirn {

// The 64-bit SipHash-1-3 of the bytes with the 128-bit key of zero bits.
uint64_t siphash13_zero_key(std::string_view bytes);

// The bytes the path is hashed as: prefix code and fields, the non-empty
// components, then their rotated length sum, integers 8 bytes little-endian.
std::string recent_key_message(std::string_view path);

// "r" followed by the hash of `recent_key_message` as 16 hex digits.
std::string recent_key(std::string_view path);

}  // namespace zirn
