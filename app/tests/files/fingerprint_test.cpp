/*
 * Checks the single pass over a file that yields its SHA-256, length, modification time and number
 * of /ByteRange keys. Generated letters carry keys planted at chosen offsets; each row is written
 * to disk, run through fingerprint_file and compared with a digest that OpenSSL computes in one
 * call. ByteRangeCounter is also fed directly, without a file, because it has to carry a partly
 * seen key from one feed to the next.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "files/doc_fixtures.h"
#include "files/fingerprint.h"

using namespace tomel;
using docs_test::TempDir;
using docs_test::write_file;

namespace {

constexpr size_t MiB = 1 << 20;

// The fixed start value gives the same bytes on each run, and the unsigned multiplication simply
// wraps modulo 2^32.
std::string filler(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>('a' + (x >> 16) % 26);  // letters only: never a stray key
    }
    return s;
}

// Overwrites in place, so the length is unchanged as long as the new bytes end inside the string;
// past the end, replace would make it longer.
std::string put(std::string s, size_t at, std::string_view what) { return s.replace(at, what.size(), what); }

// The digest goes through the same sha256_hex as the one under test, so this compares the hash,
// not the hex form. The literal digest of abc further down pins the form.
std::string openssl_sha256_hex(const std::string& bytes) {
    unsigned char md[32];
    EVP_Digest(bytes.data(), bytes.size(), md, nullptr, EVP_sha256(), nullptr);
    Fingerprint f;
    std::copy(md, md + 32, f.sha256.begin());
    return sha256_hex(f);
}

}  // namespace

TEST(Fingerprint, HashLengthAndByteRangeCountAcrossBlockEdges) {
    // With blocks of 1 MiB this length has two edges and a last block of 100 bytes. The key is 10
    // bytes: placed at MiB - 9 it leaves 9 bytes before the edge and 1 after it.
    std::string base = filler(2 * MiB + 100);
    struct Row {
        const char* what;
        std::string bytes;
        uint64_t count;
    } rows[] = {
        {"empty", "", 0},
        {"exactly one block", filler(MiB), 0},
        {"one block and a byte", put(filler(MiB + 1), MiB - 9, "/ByteRange"), 1},
        {"split 5 and 5 over the edge", put(base, MiB - 5, "/ByteRange"), 1},
        {"split 1 and 9 over the edge", put(base, MiB - 1, "/ByteRange"), 1},
        {"split 9 and 1 over the edge", put(base, MiB - 9, "/ByteRange"), 1},
        {"starts the second block", put(base, MiB, "/ByteRange"), 1},
        {"ends the first block", put(base, MiB - 10, "/ByteRange"), 1},
        {"two signatures side by side", put(base, 20, "/ByteRange/ByteRange"), 2},
        {"over both edges", put(put(base, MiB - 3, "/ByteRange"), 2 * MiB - 7, "/ByteRange"), 2},
        {"file ends with 9 bytes of the key", filler(300) + "/ByteRang", 0},
        {"near misses", put(base, 10, "/ByteRangE /Byte Range /BYTERANGE"), 0},
    };
    TempDir dir;
    for (const Row& r : rows) {
        write_file(dir / "f.pdf", r.bytes);
        auto pass = fingerprint_file(FileRef::path(dir / "f.pdf"));
        ASSERT_TRUE(pass) << r.what << ": " << pass.error();
        EXPECT_EQ(pass->byte_ranges, r.count) << r.what;
        EXPECT_EQ(pass->fingerprint.length, r.bytes.size()) << r.what;
        EXPECT_EQ(pass->size, r.bytes.size()) << r.what;
        EXPECT_EQ(sha256_hex(pass->fingerprint), openssl_sha256_hex(r.bytes)) << r.what;
    }
}

TEST(Fingerprint, CounterAgreesWhateverThePieces) {
    std::string text = filler(400);
    // The keys at 37 and 47 touch, and the last one ends at 395, five bytes before the end.
    for (size_t at : {0, 37, 47, 120, 385}) text.replace(at, 10, "/ByteRange");
    for (size_t piece = 1; piece <= 23; ++piece) {
        // A fresh counter for each size, since it keeps state between feeds. With pieces of 1 a
        // key arrives over ten feeds.
        ByteRangeCounter c;
        for (size_t i = 0; i < text.size(); i += piece) c.feed(std::string_view(text).substr(i, piece));
        EXPECT_EQ(c.count(), 5u) << "pieces of " << piece;
    }
}

// The counter tests sixteen starts at once: a key in every lane, ending in
// the bytes after the last full group, beside a decoy with its first and last
// bytes, and two keys in one group.
TEST(Fingerprint, CounterFindsTheKeyInEveryLane) {
    for (size_t at = 0; at + 10 <= 70; ++at) {
        std::string text(70, 'e');
        text.replace(at, 10, "/ByteRange");
        // The decoy ends one byte before the key: for a key at 11 it fills bytes 0 to 9.
        if (at >= 11) text.replace(at - 11, 10, "/BytxRange");
        ByteRangeCounter c;
        c.feed(text);
        EXPECT_EQ(c.count(), 1u) << "at " << at;
    }
    // The keys start at 3 and 13, both among the first sixteen starts, behind three slashes that
    // begin nothing.
    std::string two = std::string(3, '/') + "/ByteRange/ByteRange" + std::string(40, 'e');
    ByteRangeCounter c;
    c.feed(two);
    EXPECT_EQ(c.count(), 2u);
}

TEST(Fingerprint, MetadataIsTakenFromTheOpenedFile) {
    TempDir dir;
    write_file(dir / "a.pdf", "abc");
    // UTIME_OMIT leaves the access time alone. The 123456789 ns are cut to 123 ms.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.pdf").c_str(), times, 0), 0);
    auto pass = fingerprint_file(FileRef::path(dir / "a.pdf"));
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->modified_ms, 1700000000123u);
    EXPECT_EQ(sha256_hex(pass->fingerprint), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // One day before the epoch: the unsigned result cannot hold it and has to be 0, not a huge
    // wrapped number.
    times[1] = {-86400, 0};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.pdf").c_str(), times, 0), 0);
    EXPECT_EQ(fingerprint_file(FileRef::path(dir / "a.pdf"))->modified_ms, 0u);

    EXPECT_EQ(fingerprint_file(FileRef::path(dir / "gone.pdf")).error(), "the file cannot be read (entity not found)");
    EXPECT_EQ(fingerprint_file(FileRef::content_address("content://a/1")).error(),
              "this system does not open documents by content address");
    mkdir((dir / "folder").c_str(), 0755);
    EXPECT_EQ(fingerprint_file(FileRef::path(dir / "folder")).error(), "the file cannot be read (is a directory)");
}
