// libFuzzer target: a hostile PDF through the form's field walk and the
// whole signature check (byte ranges, values, CMS, places), from memory and
// from a file read in pieces, which must agree. No crash, no hang however
// the fields point at each other.
#include <qpdf/QPDF.hh>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "verify/fields.h"
#include "verify/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("fuzz", in.data(), in.size());
        for (const tomel::FormField& f : tomel::collect_signature_fields(pdf)) (void)f.name.size();
    } catch (const std::exception&) {
        return 0;  // not a PDF qpdf reads: nothing to walk
    }
    auto check = tomel::verify_all_signatures(in, {});
    static const int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    auto on_disk = tomel::verify_signatures_of_file(fd, {});
    if (bool(check) != bool(on_disk)) std::abort();
    if (check && tomel::signature_check_json(*check) != tomel::signature_check_json(*on_disk)) std::abort();
    return 0;
}
