// Random-looking bytes for benchmark files: like a scan's compressed image
// data, nothing a reader can skip or compress away, and the same every run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

inline void append_noise(std::string& out, size_t size) {
    const size_t from = out.size();
    out.resize(from + size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = from; i + 8 <= from + size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&out[i], &x, 8);
    }
}
