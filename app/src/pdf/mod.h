// Small pure helpers for PDF strings and times that documents, saving,
// signing and sync share. None fails or logs: bad input gives U+FFFD, no
// date, or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QPDF;

namespace tomel {

// A PDF text string's raw bytes as UTF-8: UTF-16BE after FE FF, UTF-8 after
// EF BB BF, else PDFDocEncoding (its own characters at 0x18–0x1F and
// 0x80–0xA0, so 0x84 is an em dash). What cannot be decoded becomes U+FFFD.
std::string decode_pdf_text(std::string_view bytes);

// Seconds since the Unix epoch of "D:YYYYMMDDHHmmSS" with an optional
// "+HH'mm'" or "-HH'mm'"; later fields may be missing. Fields out of range
// roll over (month 13 is January of the next year). None without a
// four-digit year at the start.
std::optional<int64_t> parse_pdf_date(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; times before 1970 count back.
std::string format_unix_time(int64_t seconds);

// "D:YYYYMMDDHHmmSS+00'00'".
std::string format_pdf_date(int64_t seconds);

// True when the document is certified with no changes allowed: a /DocMDP
// signature reference whose /TransformParams has the integer /P 1.
bool docmdp_permission(QPDF& pdf);

// The same for a whole PDF in memory; false when it cannot be parsed.
bool docmdp_permission_of_bytes(std::string_view pdf_bytes);

// The same for an open regular file, read where it lies: only its cross-
// reference data and the objects on the way to the reference are read.
bool docmdp_permission_of_file(int fd);

}  // namespace tomel
