#include "zirn/vault_codec.h"

#include <cstdint>

namespace zirn::vault {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

int b32_value(uint32_t c) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
    if (c >= '2' && c <= '7') return static_cast<int>(c - '2' + 26);
    return -1;
}

// The characters with the Unicode White_Space property.
bool unicode_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The next scalar value of UTF-8 text, or false for a malformed sequence.
bool next_scalar(std::string_view s, size_t& i, uint32_t& c) {
    auto b = static_cast<unsigned char>(s[i]);
    int n;
    uint32_t min;
    if (b < 0x80) return c = b, ++i, true;
    if ((b & 0xE0) == 0xC0) n = 1, c = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 2, c = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 3, c = b & 0x07, min = 0x10000;
    else return false;
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
        auto x = static_cast<unsigned char>(s[i + k]);
        if ((x & 0xC0) != 0x80) return false;
        c = (c << 6) | (x & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n + 1;
    return true;
}

}  // namespace

std::string base64url_encode(const unsigned char* p, size_t n) {
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        if (i + 1 < n) out += kB64[(v >> 6) & 63];
        if (i + 2 < n) out += kB64[v & 63];
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool base64url_decode(std::string_view text, std::string& out) {
    wipe_string(out);
    if (text.size() % 4 == 1) return false;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v = b64_value(static_cast<unsigned char>(ch));
        if (v < 0) return wipe_string(out), false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // What is left are the unused low bits of the last symbol.
    if (acc & ((1u << bits) - 1)) return wipe_string(out), false;
    return true;
}

std::string key_text(const Key32& key) { return base64url_encode(key.data(), key.size()); }

std::optional<Key32> key_from_text(std::string_view text) {
    std::string bytes;
    if (!base64url_decode(text, bytes) || bytes.size() != 32) {
        wipe_string(bytes);
        return std::nullopt;
    }
    Key32 key;
    for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<unsigned char>(bytes[i]);
    wipe_string(bytes);
    return key;
}

Secret format_recovery_key(const std::array<unsigned char, 16>& bytes) {
    std::string out;
    out.reserve(32);
    uint32_t acc = 0;
    int bits = 0, symbols = 0;
    auto put = [&](uint32_t v) {
        if (symbols > 0 && symbols % 4 == 0) out += '-';
        out += kB32[v & 31];
        ++symbols;
    };
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            put(acc >> bits);
        }
    }
    put(acc << (5 - bits));  // the last 3 bits and two zero bits
    acc = 0;
    return Secret(std::move(out));
}

std::optional<std::array<unsigned char, 16>> parse_recovery_key(std::string_view text) {
    std::array<unsigned char, 16> out{};
    size_t n = 0, symbols = 0, i = 0;
    uint32_t acc = 0;
    int bits = 0;
    auto fail = [&]() -> std::optional<std::array<unsigned char, 16>> {
        wipe_bytes(out.data(), out.size());
        acc = 0;
        return std::nullopt;
    };
    while (i < text.size()) {
        uint32_t c;
        if (!next_scalar(text, i, c)) return fail();
        if (c == '-' || unicode_space(c)) continue;
        int v = b32_value(c);
        if (v < 0 || ++symbols > 26) return fail();
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    if (symbols != 26 || (acc & ((1u << bits) - 1)) != 0) return fail();
    acc = 0;
    std::optional<std::array<unsigned char, 16>> result(out);
    wipe_bytes(out.data(), out.size());
    return result;
}

bool valid_item_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace zirn::vault
