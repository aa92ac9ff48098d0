// libFuzzer target: hostile bytes through the DER/BER reader, its
// re-encoding, and the whole CMS check over a fixed signed text. No crash,
// no hang, no read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "verify/der.h"
#include "verify/verify_cms.h"

namespace {

// Every element, depth first, as far as the reader lets us.
void walk(tomel::DerReader r, tomel::DerBudget& budget) {
    while (!r.done()) {
        tomel::Result<tomel::DerElement> e = r.next();
        if (!e) return;
        (void)tomel::der_oid_text(e->content);
        if (e->constructed()) {
            tomel::Result<tomel::DerReader> in = r.enter(*e);
            if (in) walk(*in, budget);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    tomel::DerBudget budget;
    walk(tomel::DerReader(in, budget), budget);
    tomel::DerBudget again;
    if (tomel::Result<tomel::DerElement> first = tomel::der_first(in, again)) (void)tomel::der_reencode(*first, again, 0x31);
    const std::vector<std::string_view> parts{"signed ", "text"};
    (void)tomel::verify_cms_signature(in, parts);
    return 0;
}
