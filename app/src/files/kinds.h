// Which viewer can show a file, decided from its own bytes: at most the first
// 1024 bytes, plus small bounded reads for Mobipocket's first record and a
// ZIP's end and directory (zipdir.h). Protected books are refused here.
// Every refusal is a lower-case clause returned as a value, never thrown;
// callers embed it ("<name> cannot be opened: <clause>").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/state.h"
#include "files/zipdir.h"

namespace tomel {

enum class DocumentKind { pdf, epub, fb2, mobi, cbz, xps, markdown };

// "pdf", "epub", "fb2", "mobi", "cbz", "xps", "markdown".
const char* kind_name(DocumentKind kind);

inline constexpr const char* kCannotRead = "it cannot be read";
inline constexpr const char* kEmpty = "it is empty";
inline constexpr const char* kIncompleteKindle = "it is not a complete Kindle book";
inline constexpr const char* kProtected = "it is protected (DRM), and Tomel cannot read protected books";
inline constexpr const char* kZipNotBook = "it is a ZIP file that is not a book Tomel reads";
inline constexpr const char* kNotReadable = "it is not a PDF or a book Tomel reads";

Result<DocumentKind> sniff_document_kind(const FileRef& ref);
// The same test over any source; name is the display name (it decides Markdown).
Result<DocumentKind> sniff_kind_of(ByteSource& src, const std::string& name);

// The extension of the last component is md, mkd, mdown or markdown, in any case.
bool is_markdown_name(std::string_view name);

Result<DocumentKind> classify_zip(std::string_view head, const std::vector<ZipEntry>& entries);

// The lower-cased names that count for comics and zipped FictionBooks: no
// folders, nothing under __macosx/, no names whose last part begins with ".".
std::vector<std::string> book_entries(const std::vector<std::string>& lower_names);

// The PDF-only test of a restored copy: none when it passes, else the clause.
std::optional<std::string> check_pdf_file(const FileRef& ref);
std::optional<std::string> sniff_pdf_header(std::string_view bytes);

}  // namespace tomel
