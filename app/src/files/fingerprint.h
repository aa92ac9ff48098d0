// The fingerprint pass: one read of a file in 1 MiB pieces that yields its
// SHA-256 and length, and counts the "/ByteRange" keys (a PDF's signatures)
// in the same pass. Memory stays at one buffer whatever the file's size.
// Nothing is locked. Failures: "the file cannot be read (<reason>)", or the
// system's full description when the metadata cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/state.h"

namespace tomel {

struct FingerprintPass {
    Fingerprint fingerprint;    // of the bytes read
    uint64_t size = 0;          // from the metadata, taken before reading
    uint64_t modified_ms = 0;   // likewise; 0 for a time before 1970
    uint64_t byte_ranges = 0;   // occurrences of "/ByteRange"
};

// Reads fd from its current position to the end; size and modified are passed through.
Result<FingerprintPass> hash_file_contents(int fd, uint64_t size, uint64_t modified_ms);
Result<FingerprintPass> fingerprint_file(const FileRef& ref);

// 64 lower-case hex digits.
std::string sha256_hex(const Fingerprint& fingerprint);

// Counts "/ByteRange" over consecutive pieces of one stream, each occurrence
// once even when it straddles two pieces.
class ByteRangeCounter {
public:
    void feed(std::string_view piece);
    uint64_t count() const { return count_; }

private:
    char carry_[9];
    size_t carry_len_ = 0;
    uint64_t count_ = 0;
};

}  // namespace tomel
