#include "zirn/file_stamp.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace zirn {

namespace {

constexpr size_t kHashBuffer = 1 << 20;

uint64_t milliseconds_of(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool FileError::not_found() const { return code == ENOENT; }

std::string FileError::text() const {
    char buf[256];
    // The GNU strerror_r may answer a static text instead of filling buf.
    const char* message = strerror_r(code, buf, sizeof buf);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

StampRead file_stamp(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        return {err == ENOENT ? StampKind::missing : StampKind::failed, {}, {err}};
    }
    return {StampKind::present, {uint64_t(st.st_size), milliseconds_of(st.st_mtim)}, {}};
}

FileRead<Sha256> hash_file(const std::string& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return {std::nullopt, {errno}};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {std::nullopt, {ENOMEM}};
    std::vector<unsigned char> buffer(kHashBuffer);
    for (;;) {
        ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, {errno}};
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(n));
    }
    Sha256 digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
    return {digest, {}};
}

Sha256 hash_bytes(std::string_view bytes) {
    Sha256 digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

Sha256 hash_pieces(std::span<const std::string_view> pieces) {
    Sha256 digest{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int size = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (std::string_view p : pieces) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) throw std::bad_alloc();
    return digest;
}

FileRead<WatchState> stamp_and_fingerprint(const std::string& path) {
    auto stamp = [&](FileStamp& out) -> std::optional<FileError> {
        StampRead s = file_stamp(path);
        if (s.kind != StampKind::present) return s.error;
        out = s.stamp;
        return std::nullopt;
    };
    WatchState result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        FileStamp before, after;
        if (auto err = stamp(before)) return {std::nullopt, *err};
        FileRead<Sha256> digest = hash_file(path);
        if (!digest) return {std::nullopt, digest.error};
        if (auto err = stamp(after)) return {std::nullopt, *err};
        result = {after, *digest.value};
        // Equal stamps on both sides: nobody wrote while it was read.
        if (before == after) break;
    }
    return {result, {}};
}

const char* file_change_text(FileChangeKind kind) {
    switch (kind) {
        case FileChangeKind::changed: return "changed";
        case FileChangeKind::removed: return "removed";
        case FileChangeKind::same: break;
    }
    return "same";
}

Comparison settle_and_compare(const std::string& path, const WatchState& stored, const SettleTimings& timings) {
    const auto t0 = std::chrono::steady_clock::now();
    StampRead a = file_stamp(path);
    if (a.kind == StampKind::failed) return {};
    std::this_thread::sleep_for(timings.step);
    StampRead b = file_stamp(path);
    if (b.kind == StampKind::failed) return {};
    // Without share modes, a writer shows only by changing the stamp, so two
    // stamps a step apart that agree are taken as settled.
    auto settled = [](const StampRead& x, const StampRead& y) {
        return x.kind == y.kind && (x.kind == StampKind::missing || x.stamp == y.stamp);
    };
    while (!settled(a, b) && std::chrono::steady_clock::now() - t0 <= timings.limit) {
        std::this_thread::sleep_for(timings.step);
        a = b;
        b = file_stamp(path);
        if (b.kind == StampKind::failed) return {};
    }
    if (b.kind == StampKind::missing) return {FileChangeKind::removed, std::nullopt};
    if (b.stamp == stored.stamp) return {};
    FileRead<WatchState> now = stamp_and_fingerprint(path);
    if (!now) return {now.error.not_found() ? FileChangeKind::removed : FileChangeKind::same, std::nullopt};
    FileChangeKind kind = now.value->sha256 == stored.sha256 ? FileChangeKind::same : FileChangeKind::changed;
    return {kind, now.value};
}

}  // namespace zirn
