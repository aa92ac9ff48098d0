// Signing a 200 MB PDF as sign_pdf does it, less the dialog (parse, update,
// digest, CMS, the copy written through the safe writer, then read back and
// checked) against poppler's `pdfsig -add-signature` of the same file with
// the same RSA key in an NSS database made for the run (poppler 22 writes
// adbe.pkcs7.detached only). Prints the time ratio (goal: 0.5 or less; the
// peer's process start is included).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "files/fileref_ops.h"
#include "files/writer.h"
#include "ratio_reporter.h"
#include "signing/cms.h"
#include "certs/key_policy.h"
#include "signing/pades.h"
#include "verify/verify.h"

namespace {

constexpr size_t kStreamSize = 200u * 1000 * 1000;

std::string g_dir, g_pdf;
std::string g_bytes;
tomel::UnlockedSigner g_signer;

std::string make_pdf() {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    size_t at[6] = {};
    auto obj = [&](int n, const std::string& body) {
        at[n] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources <</XObject <</Im1 5 0 R>>>> "
           "/Contents 4 0 R>>");
    obj(4, "<</Length 29>>\nstream\nq 612 0 0 792 0 0 cm /Im1 Do Q\nendstream");
    at[5] = out.size();
    out += "5 0 obj\n<</Type /XObject /Subtype /Image /Width 10000 /Height 20000 /BitsPerComponent 8 /ColorSpace "
           "/DeviceGray /Length " + std::to_string(kStreamSize) + ">>\nstream\n";
    const size_t data = out.size();
    out.resize(data + kStreamSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = data; i + 8 <= data + kStreamSize; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&out[i], &x, 8);
    }
    out += "\nendstream\nendobj\n";
    const size_t xref = out.size();
    out += "xref\n0 6\n0000000000 65535 f\r\n";
    char line[24];
    for (int n = 1; n <= 5; ++n) std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", at[n]), out += line;
    out += "trailer\n<</Size 6 /Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

bool shell(const std::string& command) { return std::system(("cd '" + g_dir + "' && " + command + " >>log.txt 2>&1").c_str()) == 0; }

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_PdfsigAddSignature(benchmark::State& state) {
    for (auto _ : state) {
        ::unlink((g_dir + "/peer.pdf").c_str());
        if (!shell("pdfsig -add-signature -nssdir sql:'" + g_dir + "/nss' -nick bench in.pdf peer.pdf")) {
            state.SkipWithError("pdfsig could not sign");
            break;
        }
    }
}

void BM_PadesSign(benchmark::State& state) {
    for (auto _ : state) {
        auto signed_file = tomel::pades_sign(g_bytes, {}, g_signer, 1'800'000'000, "Kestrune Tomel 0.8.0");
        if (!signed_file) {
            state.SkipWithError(signed_file.error().c_str());
            break;
        }
        const std::string_view pieces[] = {signed_file->head, signed_file->tail};
        auto written = tomel::write_file_atomically(g_dir + "/ours.pdf", pieces);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            break;
        }
        auto back = tomel::read_whole_file(tomel::FileRef::path(g_dir + "/ours.pdf"));
        auto check = back ? tomel::verify_all_signatures(*back, {}) : tomel::Result<tomel::SignatureCheck>::fail("");
        if (!check || check->signatures.size() != 1 || check->signatures[0].integrity != "intact") {
            state.SkipWithError("the signed copy did not check out");
            break;
        }
    }
}

BENCHMARK(BM_PdfsigAddSignature)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PadesSign)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* tmp = getenv("TMPDIR");
    g_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tomel-sign-bench-XXXXXX";
    if (!mkdtemp(g_dir.data())) return 1;
    g_bytes = make_pdf();
    std::ofstream(g_dir + "/in.pdf", std::ios::binary).write(g_bytes.data(), static_cast<std::streamsize>(g_bytes.size()));
    // One RSA key for both: a PKCS#12 file for NSS, its PKCS#8 and certificate for us.
    if (!shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj '/CN=Bench Signer' -days 2") ||
        !shell("openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.der") ||
        !shell("openssl x509 -in c.pem -outform DER -out c.der") ||
        !shell("openssl pkcs12 -export -inkey k.pem -in c.pem -name bench -out k.p12 -passout pass:pw") ||
        !shell("mkdir -p nss && certutil -N -d sql:nss --empty-password && pk12util -i k.p12 -d sql:nss -W pw")) {
        std::fprintf(stderr, "could not make the signing key (see %s/log.txt)\n", g_dir.c_str());
        return 1;
    }
    auto key = tomel::classify_signing_key(read_all(g_dir + "/k.der"));
    if (!key) return 1;
    g_signer.chain = {read_all(g_dir + "/c.der")};
    g_signer.key = *key;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.time_of("BM_PadesSign"), peer = reporter.time_of("BM_PdfsigAddSignature");
    if (ours > 0 && peer > 0) std::printf("sign a 200 MB PDF / pdfsig -add-signature, time ratio: %.3f\n", ours / peer);
    std::system(("rm -rf '" + g_dir + "'").c_str());
    benchmark::Shutdown();
    return 0;
}
