#include "files/zipdir.h"

#include <algorithm>
#include <limits>

#include "zirn/text.h"

namespace tomel {

namespace {

constexpr uint64_t kTailSpan = 65535 + 22 + 20;  // largest comment, EOCD, ZIP64 locator
constexpr uint64_t kMaxDirectory = 16u << 20;
constexpr uint64_t kMaxUnpacked = 4ull << 30;

uint16_t u16(std::string_view d, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}
uint32_t u32(std::string_view d, size_t at) { return u16(d, at) | static_cast<uint32_t>(u16(d, at + 2)) << 16; }
uint64_t u64(std::string_view d, size_t at) { return u32(d, at) | static_cast<uint64_t>(u32(d, at + 4)) << 32; }

bool signature_at(std::string_view d, size_t at, const char* sig) {
    return at <= d.size() && d.size() - at >= 4 && d.compare(at, 4, sig, 4) == 0;
}

template <class T>
Result<T> damaged() {
    return Result<T>::fail(kZipDamaged);
}

}  // namespace

Result<std::string> MemorySource::read(uint64_t start, uint64_t length) {
    if (start >= bytes_.size()) return Result<std::string>::ok({});
    uint64_t n = std::min({length, bytes_.size() - start, uint64_t{16u << 20}});
    return Result<std::string>::ok(std::string(bytes_.substr(static_cast<size_t>(start), static_cast<size_t>(n))));
}

const char* zip_damaged_error() { return kZipDamaged; }

bool has_zip64_locator(std::string_view data, size_t eocd) {
    return eocd >= 20 && signature_at(data, eocd - 20, "PK\x06\x07");
}

Result<std::vector<ZipEntry>> read_zip_directory(std::string_view dir, uint64_t count) {
    using R = Result<std::vector<ZipEntry>>;
    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, dir.size() / 46)));
    uint64_t total = 0;
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (at > dir.size() || dir.size() - at < 46 || !signature_at(dir, at, "PK\x01\x02")) return damaged<std::vector<ZipEntry>>();
        uint64_t size = u32(dir, at + 24);
        size_t name_len = u16(dir, at + 28), extra_len = u16(dir, at + 30), comment_len = u16(dir, at + 32);
        size_t name_at = at + 46;
        if (dir.size() - name_at < name_len) return damaged<std::vector<ZipEntry>>();
        size_t extra_at = name_at + name_len;
        if (size == std::numeric_limits<uint32_t>::max()) {
            if (dir.size() - extra_at < extra_len) return damaged<std::vector<ZipEntry>>();
            std::string_view extra = dir.substr(extra_at, extra_len);
            for (size_t b = 0; extra.size() - b >= 4;) {
                uint16_t id = u16(extra, b), data_len = u16(extra, b + 2);
                if (id == 1) {
                    if (extra.size() - (b + 4) < 8) return damaged<std::vector<ZipEntry>>();
                    size = u64(extra, b + 4);
                    break;
                }
                b += 4 + size_t{data_len};
                if (b > extra.size()) break;
            }
        }
        total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
        if (total > kMaxUnpacked) return R::fail(kZipTooBig);
        entries.push_back({zirn::utf8_lossy(dir.substr(name_at, name_len)), size});
        at = extra_at + extra_len + comment_len;
    }
    return R::ok(std::move(entries));
}

Result<std::vector<ZipEntry>> read_zip_container(ByteSource& src) {
    using R = Result<std::vector<ZipEntry>>;
    auto size = src.size();
    if (!size) return R::fail(size.error());
    uint64_t tail_start = *size > kTailSpan ? *size - kTailSpan : 0;
    auto tail_read = src.read(tail_start, *size - tail_start);
    if (!tail_read) return R::fail("it cannot be read");
    std::string_view tail = *tail_read;
    if (tail.size() < 4) return damaged<std::vector<ZipEntry>>();
    size_t eocd = tail.size() - 4;
    for (;; --eocd) {
        if (signature_at(tail, eocd, "PK\x05\x06")) break;
        if (eocd == 0) return damaged<std::vector<ZipEntry>>();
    }
    if (tail.size() - eocd < 20) return damaged<std::vector<ZipEntry>>();
    uint64_t count = u16(tail, eocd + 10);
    uint64_t dir_size = u32(tail, eocd + 12);
    uint64_t dir_offset = u32(tail, eocd + 16);
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        if (!has_zip64_locator(tail, eocd)) return damaged<std::vector<ZipEntry>>();
        uint64_t record_at = u64(tail, eocd - 20 + 8);
        auto record = src.read(record_at, 56);
        if (!record || record->size() < 56 || !signature_at(*record, 0, "PK\x06\x06"))
            return damaged<std::vector<ZipEntry>>();
        count = u64(*record, 32);
        dir_size = u64(*record, 40);
        dir_offset = u64(*record, 48);
    }
    if (count > kZipMaxEntries)
        return R::fail("it is a ZIP file of " + std::to_string(count) + " entries, more than any book has");
    if (dir_size > kMaxDirectory || dir_offset > std::numeric_limits<uint64_t>::max() - dir_size ||
        dir_offset + dir_size > *size)
        return damaged<std::vector<ZipEntry>>();
    auto dir = src.read(dir_offset, dir_size);
    if (!dir || dir->size() != dir_size) return damaged<std::vector<ZipEntry>>();
    return read_zip_directory(*dir, count);
}

}  // namespace tomel
