// Small text helpers every component shares: UTF-8 reading for texts that
// come from files and the file system, Unicode white-space trimming, lower-case
// hexadecimal. None of them fails: each maximal ill-formed subpart of the input
// becomes one U+FFFD, as the Unicode standard substitutes.
#pragma once

#include <string>
#include <string_view>

namespace zirn {

void append_utf8(std::string& out, char32_t c);

// The text with each ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
std::u32string utf8_decode_lossy(std::string_view text);

// Big-endian UTF-16 (PDF text strings, BMPString names) as UTF-8: a lone
// surrogate becomes U+FFFD, an odd last byte is dropped.
std::string utf16be_lossy(std::string_view bytes);

enum class Utf8Shape {
    Valid,
    CutAtEnd,  // valid but for one incomplete character at the very end
    Invalid,
};
Utf8Shape utf8_shape(std::string_view text);

// True when the text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end. Ill-formed UTF-8 is
// never white space, so it stays.
std::string_view trim_unicode_space(std::string_view text);

// Appends two characters of "0123456789abcdef" per byte, high half first.
void hex_lower(std::string_view bytes, std::string& out);

}  // namespace zirn
