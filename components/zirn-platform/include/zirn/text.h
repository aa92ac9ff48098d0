// Small text helpers every component shares: Unicode white-space trimming,
// lossy UTF-8, lower-case hexadecimal. None of them fails.
#pragma once

#include <string>
#include <string_view>

namespace zirn {

// The text without Unicode white space (the White_Space property) at either
// end. Invalid UTF-8 is never white space, so it stays.
std::string_view trim_unicode_space(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, for names
// that come from the file system and must reach the page as text.
std::string utf8_lossy(std::string_view text);

// True when the text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// Appends two characters of "0123456789abcdef" per byte, high half first.
void hex_lower(std::string_view bytes, std::string& out);

}  // namespace zirn
