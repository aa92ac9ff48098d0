#include "zirn/text.h"

namespace zirn {

namespace {

struct Step {
    char32_t code = 0;  // valid only when ok
    size_t length = 1;  // bytes consumed: the character, or the ill-formed subpart
    bool ok = false;
    bool cut = false;  // ill-formed only because the input ended
};

Step step_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, true, false};
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t code;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, code = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, code = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false, false};
    }
    size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) return {0, j - i, false, true};
        auto c = static_cast<unsigned char>(s[j]);
        if (c < lo || c > hi) return {0, j - i, false, false};
        code = (code << 6) | (c & 0x3F);
        lo = 0x80, hi = 0xBF;
    }
    return {code, j - i, true, false};
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf16be_lossy(std::string_view b) {
    std::string out;
    const size_t n = b.size() / 2;
    auto unit = [&](size_t i) {
        return static_cast<char32_t>((static_cast<unsigned char>(b[2 * i]) << 8) | static_cast<unsigned char>(b[2 * i + 1]));
    };
    for (size_t i = 0; i < n; ++i) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else {
            append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Step st = step_at(s, i);
        if (st.ok)
            out.append(s.substr(i, st.length));
        else
            out += "\xEF\xBF\xBD";
        i += st.length;
    }
    return out;
}

std::u32string utf8_decode_lossy(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        Step st = step_at(s, i);
        out += st.ok ? st.code : U'\uFFFD';
        i += st.length;
    }
    return out;
}

Utf8Shape utf8_shape(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Step st = step_at(s, i);
        if (!st.ok) return st.cut ? Utf8Shape::CutAtEnd : Utf8Shape::Invalid;
        i += st.length;
    }
    return Utf8Shape::Valid;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        Step st = step_at(s, begin);
        if (!st.ok || !is_unicode_white_space(st.code)) break;
        begin += st.length;
    }
    // Walk forwards, remembering where the last non-space character ended.
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        Step st = step_at(s, i);
        i += st.length;
        if (!st.ok || !is_unicode_white_space(st.code)) end = i;
    }
    return s.substr(begin, end - begin);
}


bool is_valid_utf8(std::string_view s) { return utf8_shape(s) == Utf8Shape::Valid; }

void hex_lower(std::string_view bytes, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
}

}  // namespace zirn
