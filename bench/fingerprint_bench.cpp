// Fingerprinting a 200 MB file against OpenSSL's SHA-256 over the same bytes
// in memory, measured in the same run; prints the throughput ratio (1.0 means
// the fingerprint pass costs no more than hashing alone).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "files/fingerprint.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kSize = 200u * 1000 * 1000;

std::string g_path;
std::vector<char> g_bytes;

// Random-looking bytes, like a PDF's compressed streams, with a "/ByteRange"
// every few megabytes.
void make_data() {
    g_bytes.resize(kSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= kSize; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&g_bytes[i], &x, 8);
    }
    for (size_t at = 1000; at + 10 < kSize; at += 3 * 1048576 + 7) std::memcpy(&g_bytes[at], "/ByteRange", 10);
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tomel-bench-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    g_path = dir + "/big.pdf";
    std::ofstream(g_path, std::ios::binary).write(g_bytes.data(), static_cast<std::streamsize>(kSize));
}

void BM_OpenSslSha256(benchmark::State& state) {
    unsigned char md[32];
    for (auto _ : state) {
        EVP_Digest(g_bytes.data(), g_bytes.size(), md, nullptr, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FingerprintFile(benchmark::State& state) {
    for (auto _ : state) {
        auto pass = tomel::fingerprint_file(tomel::FileRef::path(g_path));
        if (!pass) state.SkipWithError(pass.error().c_str());
        benchmark::DoNotOptimize(pass);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FingerprintFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double seconds_of(void (*fn)()) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void one_sha() {
    unsigned char md[32];
    EVP_Digest(g_bytes.data(), g_bytes.size(), md, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
}

void one_fingerprint() {
    auto pass = tomel::fingerprint_file(tomel::FileRef::path(g_path));
    if (!pass) std::abort();
    benchmark::DoNotOptimize(pass);
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

}  // namespace

// The figure that counts: the median of interleaved pairs, so load that comes
// and goes falls on both sides alike. Google Benchmark's own runs follow.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_data();
    std::vector<double> sha, fp;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    for (int i = 0; i < 11; ++i) {
        sha.push_back(seconds_of(one_sha));
        fp.push_back(seconds_of(one_fingerprint));
    }
    double begin_load = load[0];
    getloadavg(load, 3);
    std::printf("interleaved, median of 11 (load %.1f to %.1f): OpenSSL SHA-256 %.0f ms, fingerprint %.0f ms\n",
                begin_load, load[0], median(sha) * 1e3, median(fp) * 1e3);
    std::printf("fingerprint / OpenSSL SHA-256 throughput ratio: %.3f\n", median(sha) / median(fp));
    RatioReporter reporter;
    if (argc > 1) benchmark::RunSpecifiedBenchmarks(&reporter);
    unlink(g_path.c_str());
    rmdir(g_path.substr(0, g_path.rfind('/')).c_str());
    benchmark::Shutdown();
    return 0;
}
