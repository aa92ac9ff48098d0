// Saving a 200 MB PDF in place (the metadata update, the checks, the safe
// write with its flush, the renewed base and the watcher's acknowledgement)
// against a plain copy of the same file with a flush, measured in the same
// run; prints the time ratio (1.0 means the save costs no more than a copy).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "files/bases.h"
#include "files/files.h"
#include "files/fingerprint.h"
#include "save/save.h"
#include "zirn/watcher.h"
#include "noise.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kStreamSize = 200u * 1000 * 1000;

std::string g_dir, g_path, g_copy, g_opened, g_page;

// A page whose content refers to one image stream of random-looking bytes
// (like a scan's compressed data), with a classic table; then the page's
// own incremental update adding a note, as the window sends it.
std::string make_pdf() {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> at(7, 0);
    auto obj = [&](int n, const std::string& body) {
        at[n] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources <</XObject <</Im1 5 0 R>>>> /Contents 4 0 R>>");
    obj(4, "<</Length 29>>\nstream\nq 612 0 0 792 0 0 cm /Im1 Do Q\nendstream");
    at[5] = out.size();
    out += "5 0 obj\n<</Type /XObject /Subtype /Image /Width 10000 /Height 10000 /BitsPerComponent 8 /ColorSpace "
           "/DeviceGray /Length " +
           std::to_string(kStreamSize) + ">>\nstream\n";
    append_noise(out, kStreamSize);
    out += "\nendstream\nendobj\n";
    obj(6, "<</Title (Scan) /Producer (Scanner)>>");
    const size_t xref = out.size();
    out += "xref\n0 7\n0000000000 65535 f\r\n";
    char line[24];
    for (int n = 1; n <= 6; ++n) std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", at[n]), out += line;
    out += "trailer\n<</Size 7 /Root 1 0 R /Info 6 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string with_note(const std::string& opened) {
    const size_t prev = std::stoull(opened.substr(opened.rfind("startxref") + 10));
    std::string out = opened;
    const size_t note = out.size();
    out += "7 0 obj\n<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (A note)>>\nendobj\n";
    const size_t page = out.size();
    out += "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources <</XObject <</Im1 5 0 R>>>> "
           "/Contents 4 0 R /Annots [7 0 R]>>\nendobj\n";
    const size_t xref = out.size();
    char line[24];
    out += "xref\n3 1\n";
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", page), out += line;
    out += "7 1\n";
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", note), out += line;
    out += "trailer\n<</Size 8 /Root 1 0 R /Info 6 0 R /Prev " + std::to_string(prev) + ">>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

void make_files() {
    const char* tmp = getenv("TMPDIR");
    g_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tomel-bench-XXXXXX";
    if (!mkdtemp(g_dir.data())) std::abort();
    g_path = g_dir + "/scan.pdf";
    g_copy = g_dir + "/copy.pdf";
    g_opened = make_pdf();
    g_page = with_note(g_opened);
}

// The peer: read the file and write it elsewhere in 1 MiB pieces, then flush.
void BM_PlainCopyWithFsync(benchmark::State& state) {
    std::ofstream(g_path, std::ios::binary | std::ios::trunc)
        .write(g_page.data(), static_cast<std::streamsize>(g_page.size()));
    std::vector<char> buf(1u << 20);
    for (auto _ : state) {
        int in = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(g_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) state.SkipWithError("cannot open");
        for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;)
            if (write(out, buf.data(), static_cast<size_t>(n)) != n) state.SkipWithError("short write");
        fsync(out);
        close(out);
        close(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_page.size()));
}

// The page sends the whole document, or (update) only what follows the opened bytes.
void save_in_place(benchmark::State& state, bool update) {
    tomel::Files files;
    tomel::Bases bases;
    auto watcher = zirn::start_watcher([](const std::string&, zirn::FileChangeKind) {});
    // Each run starts from the file as opened.
    std::ofstream(g_path, std::ios::binary | std::ios::trunc)
        .write(g_opened.data(), static_cast<std::streamsize>(g_opened.size()));
    auto chosen = tomel::register_open_file(files, tomel::FileRef::path(g_path));
    auto pass = tomel::fingerprint_file(tomel::FileRef::path(g_path));
    if (!chosen || !pass) {
        state.SkipWithError("cannot open the document");
        return;
    }
    tomel::record_base(bases, chosen->id, *pass);
    zirn::watch_document(*watcher, chosen->id, g_path);
    const tomel::SaveIdentity who{"Kestrune Tomel 0.8.0", std::string("Bench Mark")};
    for (auto _ : state) {
        auto saved = update ? tomel::save_pdf_body(files, bases, *watcher, chosen->id,
                                                   std::string_view(g_page).substr(g_opened.size()), who,
                                                   tomel::content_provider(), g_opened.size())
                            : tomel::save_pdf_body(files, bases, *watcher, chosen->id, g_page, who);
        if (!saved) state.SkipWithError(saved.error().c_str());
        benchmark::DoNotOptimize(saved);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_page.size()));
}

void BM_SaveInPlace(benchmark::State& state) { save_in_place(state, false); }
void BM_SaveUpdateInPlace(benchmark::State& state) { save_in_place(state, true); }

BENCHMARK(BM_PlainCopyWithFsync)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SaveInPlace)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SaveUpdateInPlace)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_files();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double copy = reporter.time_of("BM_PlainCopyWithFsync"), save = reporter.time_of("BM_SaveInPlace");
    if (copy > 0 && save > 0) std::printf("save in place / plain copy with fsync, time ratio: %.3f\n", save / copy);
    if (double update = reporter.time_of("BM_SaveUpdateInPlace"); copy > 0 && update > 0)
        std::printf("save of the update alone in place / plain copy with fsync, time ratio: %.3f\n", update / copy);
    unlink(g_path.c_str());
    unlink(g_copy.c_str());
    rmdir(g_dir.c_str());
    benchmark::Shutdown();
    return 0;
}
