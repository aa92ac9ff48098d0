// Our own reader of a ZIP container's end records and central directory,
// ZIP64 included: enough to tell a book's kind from its entry names. Nothing
// is decompressed. Every read is bounded (the tail 65,577 bytes, the ZIP64
// record 56, the directory 16 MiB, 50,000 entries), so hostile archives cost
// little. Refusals are the lower-case clauses the page shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tomel {

// Where the recogniser reads from: a file, or memory in tests and the fuzzer.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes [start, start + length), fewer at the end; a failure text otherwise.
    virtual Result<std::string> read(uint64_t start, uint64_t length) = 0;
    virtual Result<uint64_t> size() = 0;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    Result<std::string> read(uint64_t start, uint64_t length) override;
    Result<uint64_t> size() override { return Result<uint64_t>::ok(bytes_.size()); }

private:
    std::string_view bytes_;
};

struct ZipEntry {
    std::string name;  // stored bytes as text, U+FFFD for invalid UTF-8
    uint64_t size = 0;  // uncompressed
    bool operator==(const ZipEntry&) const = default;
};

inline constexpr const char* kZipDamaged = "it is a damaged ZIP file";
inline constexpr const char* kZipTooBig = "it is a ZIP file that unpacks to more than any book needs";
inline constexpr uint64_t kZipMaxEntries = 50000;

const char* zip_damaged_error();

// The EOCD at eocd is at least 20 bytes in and a ZIP64 locator signature lies 20 bytes before it.
bool has_zip64_locator(std::string_view data, size_t eocd);

// Walks exactly count central-directory headers from the start of dir.
Result<std::vector<ZipEntry>> read_zip_directory(std::string_view dir, uint64_t count);

// Finds the end of the archive (ZIP64 too), checks the limits and reads its directory.
Result<std::vector<ZipEntry>> read_zip_container(ByteSource& src);

}  // namespace tomel
