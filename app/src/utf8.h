// UTF-8 reading for texts that come from files: stored ZIP names, the head of
// a file, PDF text strings. Ill-formed input never fails; each maximal
// ill-formed subpart becomes one U+FFFD, as the Unicode standard substitutes.
#pragma once

#include <string>
#include <string_view>

namespace tomel {

void append_utf8(std::string& out, char32_t c);

// The text with each ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::u32string utf8_decode_lossy(std::string_view bytes);

enum class Utf8Shape {
    Valid,
    CutAtEnd,  // valid but for one incomplete character at the very end
    Invalid,
};
Utf8Shape utf8_shape(std::string_view bytes);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tomel
