// libFuzzer target: a hostile PDF through the form's field walk. No crash,
// no hang however the fields point at each other.
#include <qpdf/QPDF.hh>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signing/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("fuzz", in.data(), in.size());
        for (const tomel::FormField& f : tomel::collect_signature_fields(pdf)) (void)f.name.size();
    } catch (const std::exception&) {
        // Not a PDF qpdf reads: nothing to walk.
    }
    return 0;
}
