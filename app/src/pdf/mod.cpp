/*
 * Decodes PDF text strings to UTF-8, converts dates to and from Unix seconds, and looks for a
 * certification that allows no changes. Dates meet in the middle as a signed count of seconds in
 * UTC: parsing builds it through days_from_civil, and both formatters take it apart through
 * civil_from_seconds, its inverse. The docmdp variants for bytes and for a descriptor each open a
 * QPDF of their own and hand it to the same walk over the document. No state is kept between
 * calls.
 */
#include "pdf/mod.h"

#include <sys/stat.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdio>
#include <exception>

#include "pdf/file_input.h"
#include "zirn/text.h"

namespace tomel {

namespace {

// PDFDocEncoding where it differs from ISO 8859-1; undefined codes give U+FFFD.
char16_t pdfdoc_char(unsigned char b) {
    static const char16_t low[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};  // 0x18–0x1F
    static const char16_t high[33] = {
        0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
        0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
        0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC};  // 0x80–0xA0
    // The bounds must match the table sizes: 0xA0 - 0x80 = 32 is the last index of the 33 entries.
    if (b >= 0x18 && b <= 0x1F) return low[b - 0x18];
    if (b >= 0x80 && b <= 0xA0) return high[b - 0x80];
    if (b == 0x7F || b == 0xAD) return 0xFFFD;
    return b;
}


// C++ division rounds towards zero, so times before 1970 need one less when a remainder is left:
// -1 / 86400 is 0, but the day wanted is -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years run from March here, which puts a leap day last. For 1970-01-01, y is 1969, era 4, yoe
    // 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    int64_t y = month <= 2 ? year - 1 : year;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - 400 * era;
    int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return 146097 * era + doe - 719468;
}

struct Civil {
    int64_t year, month, day, hour, minute, second;
};

Civil civil_from_seconds(int64_t seconds) {
    // Second -1 gives day -1 and sod 86399, so 1969-12-31 23:59:59.
    int64_t days = floor_div(seconds, 86400);
    int64_t sod = seconds - days * 86400;
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    // Leap days counted so far are taken out before dividing by 365; otherwise late days of the
    // 400-year cycle would land in the next year.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    return {year, month, day, sod / 3600, sod / 60 % 60, sod % 60};
}

std::string year_text(int64_t year) {
    char buf[32];
    // The sign is written apart so that it does not use up one of the four digits: -5 gives -0005.
    std::snprintf(buf, sizeof buf, "%s%04lld", year < 0 ? "-" : "", static_cast<long long>(year < 0 ? -year : year));
    return buf;
}

std::string two(int64_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
    return buf;
}

}  // namespace

std::string decode_pdf_text(std::string_view bytes) {
    // Both marks are tested first, since their bytes are also ordinary characters in
    // PDFDocEncoding.
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return zirn::utf16be_lossy(bytes.substr(2));
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return zirn::utf8_lossy(bytes.substr(3));
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) zirn::append_utf8(out, pdfdoc_char(b));
    return out;
}

std::optional<int64_t> parse_pdf_date(std::string_view text) {
    std::string_view s = zirn::trim_unicode_space(text);
    if (s.substr(0, 2) == "D:") s.remove_prefix(2);
    size_t run = 0;
    while (run < s.size() && s[run] >= '0' && s[run] <= '9') ++run;
    if (run < 4) return std::nullopt;
    auto field = [&](size_t at, int64_t missing) -> int64_t {
        // Half a field counts as missing: in 20241 the run is 5 long, so the month falls back to
        // 1.
        if (run < at + 2) return missing;
        return (s[at] - '0') * 10 + (s[at + 1] - '0');
    };
    int64_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    int64_t seconds = 86400 * days_from_civil(year, field(4, 1), field(6, 1)) + 3600 * field(8, 0) +
                      60 * field(10, 0) + field(12, 0);
    if (run < s.size() && (s[run] == '+' || s[run] == '-')) {
        std::string digits;
        for (char c : s.substr(run + 1))
            if (c >= '0' && c <= '9') digits += c;
        if (digits.size() >= 2) {
            int64_t offset = 3600 * ((digits[0] - '0') * 10 + (digits[1] - '0'));
            if (digits.size() >= 4) offset += 60 * ((digits[2] - '0') * 10 + (digits[3] - '0'));
            // Local time ahead of UTC is moved back: 12:00 with +01'00' is 11:00 UTC.
            seconds += s[run] == '+' ? -offset : offset;
        }
    }
    return seconds;
}

std::string format_unix_time(int64_t seconds) {
    Civil c = civil_from_seconds(seconds);
    return year_text(c.year) + "-" + two(c.month) + "-" + two(c.day) + "T" + two(c.hour) + ":" + two(c.minute) + ":" +
           two(c.second) + "Z";
}

std::string format_pdf_date(int64_t seconds) {
    Civil c = civil_from_seconds(seconds);
    return "D:" + year_text(c.year) + two(c.month) + two(c.day) + two(c.hour) + two(c.minute) + two(c.second) +
           "+00'00'";
}

bool docmdp_permission(QPDF& pdf) {
    try {
        QPDFObjectHandle root = pdf.getTrailer().getKey("/Root");
        if (!root.isDictionary()) return false;
        QPDFObjectHandle perms = root.getKey("/Perms");
        if (!perms.isDictionary()) return false;
        QPDFObjectHandle docmdp = perms.getKey("/DocMDP");
        if (!docmdp.isDictionary()) return false;
        QPDFObjectHandle refs = docmdp.getKey("/Reference");
        if (!refs.isArray()) return false;
        // One matching reference is enough, so an entry of the wrong shape is passed over rather
        // than ending the walk.
        for (int i = 0, n = refs.getArrayNItems(); i < n; ++i) {
            QPDFObjectHandle ref = refs.getArrayItem(i);
            if (!ref.isDictionary()) continue;
            QPDFObjectHandle params = ref.getKey("/TransformParams");
            if (!params.isDictionary()) continue;
            QPDFObjectHandle p = params.getKey("/P");
            if (p.isInteger() && p.getIntValue() == 1) return true;
        }
    } catch (const std::exception&) {
        // A damaged object met during the walk: not shown to be certified.
    }
    return false;
}

bool docmdp_permission_of_bytes(std::string_view bytes) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("document", bytes.data(), bytes.size());
        return docmdp_permission(pdf);
    } catch (const std::exception&) {
        return false;
    }
}

bool docmdp_permission_of_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
        // Declared before the QPDF so that it is destroyed after it, as the reader behind
        // qpdf_input borrows it.
        FileBytes file(fd, static_cast<uint64_t>(st.st_size));
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processInputSource(qpdf_input(file));
        return docmdp_permission(pdf);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tomel
