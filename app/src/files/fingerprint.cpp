#include "files/fingerprint.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <memory>
#include <vector>

#include "files/content.h"
#include "files/fileref.h"
#include "files/io_error.h"
#include "zirn/text.h"

namespace tomel {

namespace {

constexpr std::string_view kKey = "/ByteRange";
constexpr size_t kBlock = 1u << 20;

// Candidates are places where the key's first and last bytes both sit, tested
// sixteen at a time: in compressed streams a lone '/' comes every 256 bytes or
// so, a pair 1/65536 as often, so the full comparison almost never runs.
uint64_t count_in(std::string_view s) {
    uint64_t n = 0;
    const char* p = s.data();
    const size_t k = kKey.size();
    if (s.size() < k) return 0;
    const size_t last = s.size() - k;  // the last start that fits
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(kKey.front());
    const __m128i tail = _mm_set1_epi8(kKey.back());
    for (; i + 16 <= last + 1; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, tail))));
        while (mask) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(p + i + bit, kKey.data(), k) == 0) {
                ++n;
                // A match covers the next k - 1 starts; none of them can match ("/ByteRange" has one '/').
                unsigned skip = bit + static_cast<unsigned>(k);
                mask = skip >= 16 ? 0 : mask & ~((1u << skip) - 1);
            } else {
                mask &= mask - 1;
            }
        }
    }
#endif
    for (; i <= last; ++i)
        if (p[i] == kKey.front() && std::memcmp(p + i, kKey.data(), k) == 0) ++n;
    return n;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

void ByteRangeCounter::feed(std::string_view piece) {
    if (piece.empty()) return;
    // Occurrences that begin in the carry end within the first 9 bytes of the piece.
    char edge[18];
    std::memcpy(edge, carry_, carry_len_);
    size_t lead = std::min(piece.size(), kKey.size() - 1);
    std::memcpy(edge + carry_len_, piece.data(), lead);
    std::string_view window(edge, carry_len_ + lead);
    for (size_t p = 0; p < carry_len_ && p + kKey.size() <= window.size(); ++p)
        if (window.compare(p, kKey.size(), kKey) == 0) ++count_;
    count_ += count_in(piece);
    // The new carry: the last 9 bytes of carry + piece.
    size_t keep = kKey.size() - 1;
    if (piece.size() >= keep) {
        std::memcpy(carry_, piece.data() + piece.size() - keep, keep);
        carry_len_ = keep;
    } else {
        std::string_view all = window;  // carry + the whole (short) piece
        size_t n = std::min(keep, all.size());
        std::memmove(carry_, all.data() + all.size() - n, n);
        carry_len_ = n;
    }
}

Result<FingerprintPass> hash_file_contents(int fd, uint64_t size, uint64_t modified_ms) {
    using R = Result<FingerprintPass>;
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return R::fail(cannot_read(ENOMEM));
    std::vector<char> buf(kBlock);
    ByteRangeCounter counter;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return R::fail(cannot_read(errno));
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        counter.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    FingerprintPass pass;
    EVP_DigestFinal_ex(ctx.get(), pass.fingerprint.sha256.data(), nullptr);
    pass.fingerprint.length = total;
    pass.size = size;
    pass.modified_ms = modified_ms;
    pass.byte_ranges = counter.count();
    return R::ok(pass);
}

Result<FingerprintPass> fingerprint_file(const FileRef& ref) {
    using R = Result<FingerprintPass>;
    if (ref.is_content_address()) return R::fail(kNoContentAddress);
    int fd = open_for_reading(ref.text);
    if (fd < 0) return R::fail(cannot_read(errno));
    Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return R::fail(io_description(errno));
    return hash_file_contents(fd, static_cast<uint64_t>(st.st_size), millis_since_1970(st.st_mtim));
}

std::string sha256_hex(const Fingerprint& f) {
    std::string out;
    zirn::hex_lower(std::string_view(reinterpret_cast<const char*>(f.sha256.data()), f.sha256.size()), out);
    return out;
}

}  // namespace tomel
