// The shape of the generated asset index (see tools/asset_pack.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tomel::assets_data {

struct AssetRecord {
    const char* path;
    size_t path_len;
    size_t offset;       // into the blob
    size_t stored_len;   // length in the blob
    size_t raw_len;      // the file's length
    bool compressed;     // a brotli stream, or the file as it is
};

struct PageHashes {
    const char* path;
    size_t first;  // index into the page hash texts
    size_t count;
};

struct AssetIndex {
    const unsigned char* blob;
    const AssetRecord* records;
    size_t n_records;
    const uint32_t* displace;
    size_t n_buckets;
    const uint32_t* slots;
    size_t n_slots;
    const char* const* script_hashes;
    size_t n_script_hashes;
    const char* const* page_hash_texts;
    const PageHashes* pages;
    size_t n_pages;
};

extern const AssetIndex kIndex;

}  // namespace tomel::assets_data
