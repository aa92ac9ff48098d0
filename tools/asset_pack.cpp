// Build-time packer for the page: walks the page folders, stores every file
// in a blob that the executable includes with .incbin (scripts, style sheets
// and pages as they are, everything else as one brotli stream each),
// and writes a small generated index (paths, offsets, a perfect hash, the
// script hashes). Only the index is compiled, so an asset change costs one
// pack and one tiny compile, not a rebuild of megabytes of hex.
//
// usage: asset_pack OUT_DIR CACHE_DIR ROOT[=PREFIX][:EXCLUDE,...] ...
//   ROOT     a folder whose files become assets
//   PREFIX   the asset path its files go under ("" = top)
//   EXCLUDE  sub-folders of ROOT (relative) that are left out

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct Source {
    fs::path root;
    std::string prefix;
    std::vector<std::string> excludes;
};

struct Entry {
    std::string path;
    std::string raw;
    std::string stored;  // what goes into the blob
    bool compressed = false;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_if_changed(const fs::path& p, const std::string& data) {
    std::error_code ec;
    if (fs::exists(p, ec) && read_file(p) == data) return;
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string script_hash(const std::string& bytes) {
    return "'sha256-" + base64(sha256(bytes)) + "'";
}

// Compression is the slow part; a cache keyed by content keeps rebuilds quick.
std::string compress_cached(const std::string& raw, const fs::path& cache_dir) {
    fs::path cached = cache_dir / (hex(sha256(raw)) + ".br");
    std::error_code ec;
    if (fs::exists(cached, ec)) return read_file(cached);
    size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
    if (cap == 0) cap = raw.size() + 1024;
    std::string out(cap, '\0');
    size_t out_len = cap;
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &out_len,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(out_len);
    write_if_changed(cached, out);
    return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Inline scripts of a page: <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    size_t pos = 0;
    auto lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        size_t tag_end = lower.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = lower.substr(pos, tag_end - pos);
        size_t close = lower.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find(" src ") != std::string::npos;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What the window loads before its first page is served from the table on the
// UI thread: decoding it there held every start back (about 90 ms for pdf.js
// alone), for a few megabytes more of executable.
bool stored_as_is(const std::string& path) {
    for (const char* ext : {".js", ".mjs", ".css", ".html"})
        if (ends_with(path, ext)) return true;
    return false;
}

Source parse_source(const std::string& arg) {
    Source s;
    std::string rest = arg;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        std::stringstream ex(rest.substr(colon + 1));
        std::string item;
        while (std::getline(ex, item, ','))
            if (!item.empty()) s.excludes.push_back(item);
        rest = rest.substr(0, colon);
    }
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
        s.prefix = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
    }
    s.root = rest;
    return s;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 4) {
        std::cerr << "usage: asset_pack OUT_DIR CACHE_DIR ROOT[=PREFIX][:EXCLUDES] ...\n";
        return 2;
    }
    fs::path out_dir = argv[1];
    fs::path cache_dir = argv[2];
    fs::create_directories(out_dir);
    fs::create_directories(cache_dir);

    std::map<std::string, Entry> entries;
    for (int i = 3; i < argc; ++i) {
        Source src = parse_source(argv[i]);
        if (!fs::exists(src.root)) continue;
        for (auto it = fs::recursive_directory_iterator(src.root); it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = fs::relative(it->path(), src.root).generic_string();
            bool excluded = std::any_of(src.excludes.begin(), src.excludes.end(), [&](const std::string& e) {
                return rel == e || rel.rfind(e + "/", 0) == 0;
            });
            if (excluded) {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            std::string path = "/" + (src.prefix.empty() ? rel : src.prefix + "/" + rel);
            if (entries.count(path)) throw std::runtime_error("two assets share the path " + path);
            Entry e;
            e.path = path;
            e.raw = read_file(it->path());
            e.compressed = !stored_as_is(path);
            e.stored = e.compressed ? compress_cached(e.raw, cache_dir) : e.raw;
            entries.emplace(path, std::move(e));
        }
    }
    if (!entries.count("/index.html")) throw std::runtime_error("the page folder has no index.html");

    std::vector<const Entry*> list;
    for (auto& [_, e] : entries) list.push_back(&e);

    std::vector<std::string> paths;
    for (auto* e : list) paths.push_back(e->path);
    auto ph = asset_hash::build(paths);

    std::string blob;
    std::vector<size_t> offsets;
    for (auto* e : list) {
        offsets.push_back(blob.size());
        blob += e->stored;
    }
    write_if_changed(out_dir / "assets.bin", blob);

    std::vector<std::string> hashes;
    for (auto* e : list)
        if (ends_with(e->path, ".js") || ends_with(e->path, ".mjs")) hashes.push_back(script_hash(e->raw));
    std::sort(hashes.begin(), hashes.end());

    std::ostringstream cpp;
    cpp << "// Generated by asset_pack; do not edit.\n#include \"base/assets_data.h\"\n\n"
        << "extern \"C\" const unsigned char tomel_assets_blob[];\n\n"
        << "namespace tomel::assets_data {\n\n"
        << "const AssetRecord kRecords[] = {\n";
    for (size_t i = 0; i < list.size(); ++i)
        cpp << "    {" << c_string(list[i]->path) << ", " << list[i]->path.size() << ", " << offsets[i] << ", "
            << list[i]->stored.size() << ", " << list[i]->raw.size() << ", " << (list[i]->compressed ? "true" : "false")
            << "},\n";
    cpp << "};\n\nconst uint32_t kDisplace[] = {";
    for (size_t i = 0; i < ph.displace.size(); ++i) cpp << (i % 12 ? " " : "\n    ") << ph.displace[i] << ",";
    cpp << "\n};\n\nconst uint32_t kSlots[] = {";
    for (size_t i = 0; i < ph.slots.size(); ++i) cpp << (i % 12 ? " " : "\n    ") << ph.slots[i] << ",";
    cpp << "\n};\n\nconst char* const kScriptHashes[] = {\n";
    for (auto& h : hashes) cpp << "    " << c_string(h) << ",\n";
    cpp << "};\n\n";

    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (auto* e : list) {
        if (!ends_with(e->path, ".html")) continue;
        std::vector<std::string> h;
        for (auto& s : inline_scripts(e->raw)) h.push_back(script_hash(s));
        pages.emplace_back(e->path, h);
    }
    size_t n_page_hashes = 0;
    cpp << "const char* const kPageHashTexts[] = {\n";
    for (auto& [_, h] : pages)
        for (auto& t : h) {
            cpp << "    " << c_string(t) << ",\n";
            ++n_page_hashes;
        }
    if (n_page_hashes == 0) cpp << "    nullptr,\n";
    cpp << "};\n\nconst PageHashes kPages[] = {\n";
    size_t start = 0;
    for (auto& [path, h] : pages) {
        cpp << "    {" << c_string(path) << ", " << start << ", " << h.size() << "},\n";
        start += h.size();
    }
    cpp << "};\n\n"
        << "const AssetIndex kIndex = {\n"
        << "    tomel_assets_blob, kRecords, " << list.size() << ", kDisplace, " << ph.displace.size() << ", kSlots, "
        << ph.slots.size() << ",\n    kScriptHashes, " << hashes.size() << ", kPageHashTexts, kPages, " << pages.size()
        << "};\n\n}  // namespace tomel::assets_data\n";
    write_if_changed(out_dir / "assets_index.cpp", cpp.str());

    // The blob lives in .rodata; the index refers to it by symbol only.
    std::string bin = fs::absolute(out_dir / "assets.bin").string();
    std::ostringstream s;
    s << "    .section .rodata\n    .global tomel_assets_blob\n    .type tomel_assets_blob, @object\n"
      << "    .balign 16\ntomel_assets_blob:\n    .incbin \"" << bin << "\"\n    .byte 0\n"
      << "    .size tomel_assets_blob, .-tomel_assets_blob\n    .section .note.GNU-stack,\"\",@progbits\n";
    write_if_changed(out_dir / "assets_blob.S", s.str());
    return 0;
} catch (const std::exception& e) {
    std::cerr << "asset_pack: " << e.what() << "\n";
    return 1;
}
