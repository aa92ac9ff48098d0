// The perfect hash over asset paths, shared by the build-time packer and the
// run-time lookup so both agree on every slot. Hash-and-displace: a first hash
// picks a bucket, the bucket's displacement picks the slot.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

namespace asset_hash {

inline uint64_t hash(std::string_view key, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

inline uint32_t slot_of(std::string_view key, const uint32_t* displace, size_t n_buckets, size_t n_slots) {
    uint32_t d = displace[hash(key, 0) % n_buckets];
    return static_cast<uint32_t>(hash(key, d) % n_slots);
}

struct Built {
    std::vector<uint32_t> displace;  // per bucket
    std::vector<uint32_t> slots;     // slot -> key index, or UINT32_MAX when empty
};

inline Built build(const std::vector<std::string>& keys) {
    size_t n = std::max<size_t>(keys.size(), 1);
    size_t n_buckets = std::max<size_t>(n / 4, 1);
    std::vector<std::vector<uint32_t>> buckets(n_buckets);
    for (uint32_t i = 0; i < keys.size(); ++i) buckets[hash(keys[i], 0) % n_buckets].push_back(i);
    std::vector<size_t> order(n_buckets);
    for (size_t i = 0; i < n_buckets; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
    Built out;
    out.displace.assign(n_buckets, 1);
    out.slots.assign(n, UINT32_MAX);
    for (size_t b : order) {
        if (buckets[b].empty()) continue;
        for (uint32_t d = 1;; ++d) {
            if (d > 10'000'000) throw std::runtime_error("no perfect hash found");
            std::vector<uint32_t> taken;
            bool ok = true;
            for (uint32_t k : buckets[b]) {
                uint32_t s = static_cast<uint32_t>(hash(keys[k], d) % n);
                if (out.slots[s] != UINT32_MAX || std::find(taken.begin(), taken.end(), s) != taken.end()) {
                    ok = false;
                    break;
                }
                taken.push_back(s);
            }
            if (!ok) continue;
            for (size_t j = 0; j < taken.size(); ++j) out.slots[taken[j]] = buckets[b][j];
            out.displace[b] = d;
            break;
        }
    }
    return out;
}

}  // namespace asset_hash
