#include "zirn/recent_key.h"

#include <bit>

#include "zirn/text.h"

namespace zirn {

namespace {

uint64_t load_le(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void append_u64(std::string& m, uint64_t v) {
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void append_field(std::string& m, std::string_view field) {
    append_u64(m, field.size());
    m.append(field);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_sep(char c) { return c == '\\' || c == '/'; }

// The text up to the next separator (or the end).
std::string_view next_component(std::string_view s, bool verbatim) {
    size_t i = 0;
    while (i < s.size() && !(verbatim ? s[i] == '\\' : is_sep(s[i]))) ++i;
    return s.substr(0, i);
}

struct Prefix {
    size_t length = 0;
    bool verbatim = false;
};

// Appends the prefix's code and fields to `m` and says how much of `p` it took.
Prefix take_prefix(std::string_view p, std::string& m) {
    // Within the first 8 bytes a slash is read as a backslash, except that
    // the verbatim marker must be written exactly.
    auto at = [&](size_t i) { return i >= p.size() ? '\0' : (i < 8 && p[i] == '/') ? '\\' : p[i]; };
    auto starts = [&](size_t from, std::string_view what) {
        for (size_t k = 0; k < what.size(); ++k)
            if (at(from + k) != what[k]) return false;
        return true;
    };
    if (starts(0, "\\\\")) {
        if (p.substr(0, 4) == "\\\\?\\") {
            if (starts(4, "UNC\\")) {
                std::string_view rest = p.substr(8);
                std::string_view server = next_component(rest, true);
                std::string_view share =
                    server.size() < rest.size() ? next_component(rest.substr(server.size() + 1), true) : std::string_view();
                append_u64(m, 1);
                append_field(m, server);
                append_field(m, share);
                return {8 + server.size() + (share.empty() ? 0 : 1 + share.size()), true};
            }
            std::string_view rest = p.substr(4);
            if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || is_sep(rest[2]))) {
                append_u64(m, 2);
                m.push_back(upper(rest[0]));
                return {6, true};
            }
            std::string_view field = next_component(rest, true);
            append_u64(m, 0);
            append_field(m, field);
            return {4 + field.size(), true};
        }
        if (starts(2, ".\\")) {
            std::string_view field = next_component(p.substr(4), false);
            append_u64(m, 3);
            append_field(m, field);
            return {4 + field.size(), false};
        }
        std::string_view rest = p.substr(2);
        std::string_view server = next_component(rest, false);
        if (server.empty() || server.size() >= rest.size()) return {};
        std::string_view share = next_component(rest.substr(server.size() + 1), false);
        if (share.empty()) return {};
        append_u64(m, 4);
        append_field(m, server);
        append_field(m, share);
        return {2 + server.size() + 1 + share.size(), false};
    }
    if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
        append_u64(m, 5);
        m.push_back(upper(p[0]));
        return {2, false};
    }
    return {};
}

}  // namespace

uint64_t siphash13_zero_key(std::string_view bytes) {
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
    uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    auto block = [&](uint64_t mword) {
        v3 ^= mword;
        round();
        v0 ^= mword;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t whole = bytes.size() & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) block(load_le(data + i, 8));
    block(load_le(data + whole, bytes.size() - whole) | (static_cast<uint64_t>(bytes.size() & 0xFF) << 56));
    v2 ^= 0xFF;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string recent_key_message(std::string_view path) {
    std::string m;
    Prefix prefix = take_prefix(path, m);
    std::string_view rest = path.substr(prefix.length);
    auto sep = [&](char c) { return prefix.verbatim ? c == '\\' : is_sep(c); };

    uint64_t chunk = 0;
    auto take = [&](std::string_view component) {
        m.append(component);
        chunk = std::rotr(chunk + component.size(), 2);
    };
    size_t start = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (!sep(rest[i])) continue;
        if (i > start) take(rest.substr(start, i - start));
        start = i + 1;
        // A "." right after a separator names the same folder: not hashed.
        if (!prefix.verbatim && start < rest.size() && rest[start] == '.' &&
            (start + 1 == rest.size() || is_sep(rest[start + 1])))
            start += 1;
    }
    if (start < rest.size()) take(rest.substr(start));
    append_u64(m, chunk);
    return m;
}

std::string recent_key(std::string_view path) {
    uint64_t h = siphash13_zero_key(recent_key_message(path));
    std::string be(8, '\0');
    for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((h >> (8 * (7 - i))) & 0xFF);
    std::string key = "r";
    hex_lower(be, key);
    return key;
}

}  // namespace zirn
