/*
 * Turns an address path into a reply from the asset index. serve_asset cleans and decodes the
 * path, tries up to three table paths in order, and for HTML adds script hashes to the policy.
 * Each try goes through find_asset, which uses record for the hash probe and then copies or
 * decompresses the bytes. The table only points at its index, so that index must outlive it.
 */
#include "base/assets.h"

#include <brotli/decode.h>

#include "base/asset_hash.h"
#include "base/config.h"

namespace tomel {

AssetTable AssetTable::embedded() { return AssetTable(assets_data::kIndex); }

const assets_data::AssetRecord* AssetTable::record(std::string_view path) const {
    if (ix_->n_records == 0) return nullptr;
    uint32_t slot = asset_hash::slot_of(path, ix_->displace, ix_->n_buckets, ix_->n_slots);
    uint32_t i = ix_->slots[slot];
    // An empty slot holds UINT32_MAX, which this range check rejects along with any other index
    // past the records.
    if (i >= ix_->n_records) return nullptr;
    const auto& r = ix_->records[i];
    // The hash gives some slot for every path, known or not, so only the full comparison proves a
    // match.
    if (r.path_len != path.size() || std::string_view(r.path, r.path_len) != path) return nullptr;
    return &r;
}

std::optional<std::string> AssetTable::find_asset(std::string_view path) const {
    const auto* r = record(path);
    if (!r) return std::nullopt;
    const auto* stored = ix_->blob + r->offset;
    if (!r->compressed) return std::string(reinterpret_cast<const char*>(stored), r->raw_len);
    std::string out(r->raw_len, '\0');
    // Holds the room available on the way in and the number of bytes written on the way out.
    size_t out_len = out.size();
    auto res = BrotliDecoderDecompress(r->stored_len, stored, &out_len,
                                       reinterpret_cast<uint8_t*>(out.data()));
    // A stream that fails or comes out shorter than raw_len gives none, which serve_asset then
    // answers as a 404.
    if (res != BROTLI_DECODER_RESULT_SUCCESS || out_len != r->raw_len) return std::nullopt;
    return out;
}

std::vector<std::string> AssetTable::script_hashes_for(std::string_view page) const {
    std::vector<std::string> out(ix_->script_hashes, ix_->script_hashes + ix_->n_script_hashes);
    for (size_t i = 0; i < ix_->n_pages; ++i)
        if (page == ix_->pages[i].path)
            for (size_t j = 0; j < ix_->pages[i].count; ++j) out.emplace_back(ix_->page_hash_texts[ix_->pages[i].first + j]);
    return out;
}

std::vector<std::string_view> AssetTable::paths() const {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < ix_->n_records; ++i) out.emplace_back(ix_->records[i].path, ix_->records[i].path_len);
    return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces byte sequences that are not UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = in[i];
        // The lead byte's high bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
        // bytes. A stray continuation byte such as 0x82 gives 0 and is invalid.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= in.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
        if (ok && n > 1) {
            // The mask keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F,
            // leaving 2; adding six bits at a time gives 0x82 and then 0x20AC.
            uint32_t cp = c & (0x7f >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (in[i + k] & 0x3f);
            // Indexed by length, this holds the smallest code point that needs that many bytes. C0
            // 80 decodes to 0, below 0x80, so the overlong form is rejected; surrogates and values
            // past 0x10FFFF are too.
            static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_cp[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (ok) {
            out.append(in.substr(i, n));
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so the rest is examined again: E2 82 41 becomes two U+FFFD
            // and then "A".
            ++i;
        }
    }
    return out;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it stands. Decoding happens
        // once: "%2541" becomes "%41", not "A".
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    // The check comes after decoding because a character can span several escapes: "%C3%A9" is one
    // character, though neither byte is valid alone.
    return valid_utf8(out);
}

}  // namespace

std::string content_type_for(std::string_view path) {
    struct Type {
        const char* ext;
        const char* type;
    };
    static const Type types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".wasm", "application/wasm"}, {".png", "image/png"}, {".gif", "image/gif"},
        {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // The comparison is case-sensitive, so "/A.PNG" falls through to the general binary type.
    for (const auto& t : types)
        if (ends_with(path, t.ext)) return t.type;
    return "application/octet-stream";
}

AssetReply serve_asset(const AssetTable& table, std::string_view address_path, std::string_view base_policy) {
    // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the path.
    std::string_view p = address_path.substr(0, address_path.find_first_of("?#"));
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode(p);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    std::string found;
    std::optional<std::string> bytes;
    // An exact entry wins over the two page forms. "/docs/" has lost its slash by now and tries
    // "/docs", "/docs.html" and "/docs/index.html".
    for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
        if ((bytes = table.find_asset(candidate))) {
            found = candidate;
            break;
        }
    }
    AssetReply reply;
    if (!bytes) {
        reply.status = 404;
        reply.content_type = "text/plain; charset=utf-8";
        reply.body = "Not found: /" + path;
        return reply;
    }
    reply.content_type = content_type_for(found);
    // Type and policy follow the entry that was found, not the address: "/docs" may be answered by
    // "/docs.html".
    if (ends_with(found, ".html")) {
        reply.csp = policy_with_hashes(base_policy, table.script_hashes_for(found));
        reply.body = valid_utf8(*bytes);
    } else {
        // Other files keep their exact bytes, since replacing invalid UTF-8 would damage images,
        // fonts and WebAssembly.
        reply.body = std::move(*bytes);
    }
    return reply;
}

}  // namespace tomel
