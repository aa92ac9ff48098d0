// Heading ids need Unicode's full lower-casing and general categories, which
// ICU has; ids must come out the same on every system, so the root locale.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <vector>

#include "markdown/markdown.h"
#include "zirn/text.h"

namespace tomel {

// Turns "Foo & Bar!" into "foo--bar": "&" and "!" drop out and both spaces become "-". The result
// is empty when ICU fails or no character qualifies.
std::string heading_id_base(std::string_view text) {
    std::string valid = zirn::utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n16 = 0;
    // With no buffer ICU stores the needed length in n16 and reports an overflow, so status is
    // reset before the real call, which would otherwise return at once.
    u_strFromUTF8(nullptr, 0, &n16, valid.data(), static_cast<int32_t>(valid.size()), &status);
    std::vector<UChar> utf16(static_cast<size_t>(n16) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), n16 + 1, &n16, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return {};

    status = U_ZERO_ERROR;
    // Lower-casing can change the length, so it is measured again rather than taken from n16.
    int32_t nlow = u_strToLower(nullptr, 0, utf16.data(), n16, "", &status);
    std::vector<UChar> lower(static_cast<size_t>(nlow) + 1);
    status = U_ZERO_ERROR;
    nlow = u_strToLower(lower.data(), nlow + 1, utf16.data(), n16, "", &status);
    if (U_FAILURE(status)) return {};

    constexpr uint32_t keep = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK;
    std::string id;
    for (int32_t i = 0; i < nlow;) {
        UChar32 c;
        // Joins a surrogate pair into one code point and moves i past it.
        U16_NEXT(lower.data(), i, nlow, c);
        if (c == ' ') {
            id += '-';
        } else if (c == '-' || (U_GET_GC_MASK(c) & keep)) {
            zirn::append_utf8(id, static_cast<char32_t>(c));
        }
    }
    return id;
}

}  // namespace tomel
