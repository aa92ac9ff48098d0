/*
 * Converts raw bytes to unpadded base64url or dashed base32 and back, and checks the shape of item
 * ids. The two key functions use the base64url pair, while the recovery key functions pack bits in
 * the same way but five at a time. Both decoders collect symbols in a small bit accumulator, emit
 * a byte whenever eight bits are ready, and refuse unused low bits that are not zero. Letter case
 * and separators aside, a recovery key therefore has one accepted spelling.
 */
#include "zirn/vault_codec.h"

#include <cstdint>

#include "zirn/text.h"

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

// Takes a whole code point, not a byte: cut to eight bits, U+0141 would become 0x41 and pass as
// 'A'.
int b32_value(uint32_t c) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
    if (c >= '2' && c <= '7') return static_cast<int>(c - '2' + 26);
    return -1;
}

}  // namespace

std::string base64url_encode(const unsigned char* p, size_t n) {
    std::string out;
    // Rounds 4n/3 up, so 32 bytes reserve 130 / 3 = 43 characters.
    out.reserve((n * 4 + 2) / 3);
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        // One leftover byte gives two symbols and two give three: "f" is 0x66, split into 011001
        // and 100000, which makes "Zg".
        if (i + 1 < n) out += kB64[(v >> 6) & 63];
        if (i + 2 < n) out += kB64[v & 63];
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool base64url_decode(std::string_view text, std::string& out) {
    // The text must not be a view into out, because out is wiped before the text is read.
    wipe_string(out);
    // A lone last symbol holds six bits, too few for a byte.
    if (text.size() % 4 == 1) return false;
    // Enough for every accepted length (43 symbols reserve 32 bytes), so growing does not leave
    // copies of the bytes in freed memory.
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v = b64_value(static_cast<unsigned char>(ch));
        if (v < 0) return wipe_string(out), false;
        // Old bits fall off the top of acc; only the lowest `bits` of them are still waiting for
        // output.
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
    // 16 bytes are 128 bits, or 25 symbols and 3 bits. A last byte of 0x0F leaves 111, padded to
    // 11100 = 28, the symbol '4'.
    put(acc << (5 - bits));  // the last 3 bits and two zero bits
    acc = 0;
    return Secret(std::move(out));
}

std::optional<std::array<unsigned char, 16>> parse_recovery_key(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::u32string chars = utf8_decode_lossy(text);
    std::array<unsigned char, 16> out{};
    size_t n = 0, symbols = 0;
    uint32_t acc = 0;
    int bits = 0;
    bool ok = true;
    for (char32_t c : chars) {
        if (c == U'-' || is_unicode_white_space(c)) continue;
        int v = b32_value(c);
        // Stopping at the 27th symbol also bounds the write below: 26 symbols hold 130 bits, so n
        // cannot pass 16.
        if (v < 0 || ++symbols > 26) {
            ok = false;
            break;
        }
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    ok = ok && symbols == 26 && (acc & ((1u << bits) - 1)) == 0;
    std::optional<std::array<unsigned char, 16>> result;
    if (ok) result = out;
    wipe_bytes(out.data(), out.size());
    wipe_bytes(&acc, sizeof acc);
    // Growing to the capacity does not reallocate, and lets the wipe cover the whole buffer.
    chars.resize(chars.capacity());
    wipe_bytes(chars.data(), chars.size() * sizeof(char32_t));
    return result;
}

bool valid_item_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The four dash positions take only a dash, the other 32 only lowercase hex digits.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace zirn::vault
