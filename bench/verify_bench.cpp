// Checking every signature of a 200 MB signed PDF (reading the file, parsing
// it, hashing both ranges, the CMS check) against `mutool sign -v` and
// `pdfsig` on the same file in the same run; prints the time ratios
// (1.0 means no slower than the peer, whose process start is included).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "noise.h"
#include "ratio_reporter.h"
#include "verify/cms_maker.h"
#include "verify/verify.h"

namespace {

constexpr size_t kStreamSize = 200u * 1000 * 1000;
constexpr size_t kHexDigits = 8192;

std::string g_dir, g_path;

// One page drawing an image of random-looking bytes, a signature field and
// its /Sig dictionary, signed over the whole file.
std::string make_signed_pdf() {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    size_t at[8] = {};
    auto obj = [&](int n, const std::string& body) {
        at[n] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [6 0 R] /SigFlags 3>>>>");
    obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources <</XObject <</Im1 5 0 R>>>> "
           "/Contents 4 0 R /Annots [6 0 R]>>");
    obj(4, "<</Length 29>>\nstream\nq 612 0 0 792 0 0 cm /Im1 Do Q\nendstream");
    at[5] = out.size();
    out += "5 0 obj\n<</Type /XObject /Subtype /Image /Width 10000 /Height 20000 /BitsPerComponent 8 /ColorSpace "
           "/DeviceGray /Length " + std::to_string(kStreamSize) + ">>\nstream\n";
    append_noise(out, kStreamSize);
    out += "\nendstream\nendobj\n";
    obj(6, "<</Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 0 0] /P 3 0 R /V 7 0 R>>");
    const std::string hole = "[0 0000000000 0000000000 0000000000]";
    obj(7, "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange " + hole +
               " /Contents <" + std::string(kHexDigits, '0') + "> /M (D:20261027113000Z)>>");
    const size_t xref = out.size();
    out += "xref\n0 8\n0000000000 65535 f\r\n";
    char line[24];
    for (int n = 1; n <= 7; ++n) std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", at[n]), out += line;
    out += "trailer\n<</Size 8 /Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";

    const size_t range_at = out.find(hole);
    const size_t b = out.find('<', range_at + hole.size()), c = b + kHexDigits + 2;
    std::string range = "[0 " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(out.size() - c) + "]";
    range.resize(hole.size(), ' ');
    out.replace(range_at, range.size(), range);
    tomel::testing::CmsSpec spec;
    spec.key = tomel::testing::rsa_key(2048);
    spec.certificate = tomel::testing::self_signed_for(spec.key, "Bench Signer");
    const std::string cms = tomel::testing::make_cms(spec, out.substr(0, b) + out.substr(c));
    static const char* hex = "0123456789ABCDEF";
    for (size_t i = 0; i < cms.size(); ++i) {
        out[b + 1 + 2 * i] = hex[static_cast<unsigned char>(cms[i]) >> 4];
        out[b + 2 + 2 * i] = hex[static_cast<unsigned char>(cms[i]) & 15];
    }
    return out;
}

void run_peer(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system((command + " '" + g_path + "' >/dev/null 2>&1").c_str()) != 0) state.SkipWithError(command.c_str());
}

void BM_MutoolSignVerify(benchmark::State& state) { run_peer(state, "mutool sign -v"); }
void BM_Pdfsig(benchmark::State& state) { run_peer(state, "pdfsig -nocert"); }

// The command's road: the file checked where it lies, read in pieces.
void BM_VerifyAllSignatures(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
        auto check = tomel::verify_signatures_of_file(fd, {});
        ::close(fd);
        if (!check || check->signatures.size() != 1 || check->signatures[0].integrity != "intact")
            state.SkipWithError("the signature did not check out");
        benchmark::DoNotOptimize(check);
    }
}

BENCHMARK(BM_MutoolSignVerify)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Pdfsig)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_VerifyAllSignatures)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* tmp = getenv("TMPDIR");
    g_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tomel-bench-XXXXXX";
    if (!mkdtemp(g_dir.data())) return 1;
    g_path = g_dir + "/signed.pdf";
    {
        const std::string pdf = make_signed_pdf();
        std::ofstream(g_path, std::ios::binary).write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.time_of("BM_VerifyAllSignatures");
    const double mutool = reporter.time_of("BM_MutoolSignVerify"), pdfsig = reporter.time_of("BM_Pdfsig");
    if (ours > 0 && mutool > 0) std::printf("check every signature / mutool sign -v, time ratio: %.3f\n", ours / mutool);
    if (ours > 0 && pdfsig > 0) std::printf("check every signature / pdfsig, time ratio: %.3f\n", ours / pdfsig);
    unlink(g_path.c_str());
    rmdir(g_dir.c_str());
    benchmark::Shutdown();
    return 0;
}
