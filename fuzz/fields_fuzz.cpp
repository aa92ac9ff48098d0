// libFuzzer target: a hostile PDF through the form's field walk and the
// whole signature check (byte ranges, values, CMS, places). No crash, no
// hang however the fields point at each other.
#include <qpdf/QPDF.hh>

#include <cstddef>
#include <cstdint>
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
    if (auto check = tomel::verify_all_signatures(in, {})) (void)tomel::signature_check_json(*check);
    return 0;
}
