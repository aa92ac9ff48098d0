// libFuzzer target: hostile bytes through the ZIP directory reader, the ZIP
// classifier and the whole kind recogniser must neither crash nor hang.
// The first byte picks the road, so one corpus serves all three.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/kinds.h"
#include "files/zipdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            if (rest.size() < 2) return 0;
            uint64_t count = static_cast<unsigned char>(rest[0]) | static_cast<unsigned char>(rest[1]) << 8;
            auto entries = tomel::read_zip_directory(rest.substr(2), count);
            if (entries) (void)tomel::classify_zip(rest, *entries);
            break;
        }
        case 1: {
            tomel::MemorySource src(rest);
            (void)tomel::sniff_kind_of(src, "notes.md");
            break;
        }
        case 2: {
            tomel::MemorySource src(rest);
            (void)tomel::read_zip_container(src);
            break;
        }
        default: {
            tomel::MemorySource src(rest);
            (void)tomel::sniff_kind_of(src, "book.bin");
            break;
        }
    }
    return 0;
}
