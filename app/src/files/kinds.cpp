#include "files/kinds.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/content.h"
#include "files/fileref.h"
#include "files/io_error.h"
#include "zirn/text.h"

namespace tomel {

namespace {

constexpr size_t kHead = 1024;

class FileSource : public ByteSource {
public:
    explicit FileSource(const FileRef& ref) : ref_(ref) {}
    Result<std::string> read(uint64_t start, uint64_t length) override { return read_file_capped(ref_, start, length); }
    Result<uint64_t> size() override { return file_size_of(ref_); }

private:
    const FileRef& ref_;
};

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_pdf_marker(std::string_view head) { return head.find("%PDF-") != std::string_view::npos; }

Result<DocumentKind> kind(DocumentKind k) { return Result<DocumentKind>::ok(k); }
Result<DocumentKind> refuse(std::string clause) { return Result<DocumentKind>::fail(std::move(clause)); }

// Markdown by name and text; falls through (none) when the bytes say otherwise.
bool is_markdown_text(std::string_view head) {
    if (starts_with(head, "%PDF-")) return false;
    if (head.find('\0') != std::string_view::npos) return false;
    return zirn::utf8_shape(head) != zirn::Utf8Shape::Invalid;
}

std::optional<Result<DocumentKind>> sniff_mobi(ByteSource& src, std::string_view head) {
    if (head.size() < 68 || head.substr(60, 8) != "BOOKMOBI") return std::nullopt;
    if (head.size() < 82) return refuse(kIncompleteKindle);
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
    uint32_t record0 = b(78) << 24 | b(79) << 16 | b(80) << 8 | b(81);
    auto rec = src.read(record0, 16);
    if (!rec) return refuse(kCannotRead);
    if (rec->size() < 14) return refuse(kIncompleteKindle);
    auto r = [&](size_t i) { return static_cast<unsigned char>((*rec)[i]); };
    if ((r(12) << 8 | r(13)) != 0) return refuse(kProtected);
    return kind(DocumentKind::mobi);
}

bool is_fiction_book(std::string_view head) {
    std::u32string text = zirn::utf8_decode_lossy(head);
    size_t i = 0;
    while (i < text.size() && text[i] == U'\uFEFF') ++i;
    while (i < text.size() && zirn::is_unicode_white_space(text[i])) ++i;
    std::u32string_view rest = std::u32string_view(text).substr(i);
    if (rest.empty() || rest[0] != U'<') return false;
    size_t root = rest.find(U"<FictionBook");
    if (root == std::u32string_view::npos) return false;
    std::u32string_view before = rest.substr(0, root);
    for (size_t start = 0; start <= before.size();) {
        size_t lt = before.find(U'<', start);
        std::u32string_view piece = before.substr(start, lt == std::u32string_view::npos ? std::u32string_view::npos : lt - start);
        bool blank = std::all_of(piece.begin(), piece.end(), zirn::is_unicode_white_space);
        if (!blank && !piece.starts_with(U"?") && !piece.starts_with(U"!--")) return false;
        if (lt == std::u32string_view::npos) break;
        start = lt + 1;
    }
    return true;
}

bool is_picture(std::string_view n) {
    for (const char* ext : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".avif", ".bmp"})
        if (ends_with(n, ext)) return true;
    return false;
}

}  // namespace

const char* kind_name(DocumentKind k) {
    switch (k) {
        case DocumentKind::pdf: return "pdf";
        case DocumentKind::epub: return "epub";
        case DocumentKind::fb2: return "fb2";
        case DocumentKind::mobi: return "mobi";
        case DocumentKind::cbz: return "cbz";
        case DocumentKind::xps: return "xps";
        case DocumentKind::markdown: return "markdown";
    }
    return "pdf";
}

bool is_markdown_name(std::string_view name) {
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext = ascii_lower(last.substr(dot + 1));
    return ext == "md" || ext == "mkd" || ext == "mdown" || ext == "markdown";
}

std::vector<std::string> book_entries(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (ends_with(n, "/") || starts_with(n, "__macosx/")) continue;
        size_t slash = n.rfind('/');
        if (n[slash == std::string::npos ? 0 : slash + 1] == '.') continue;
        out.push_back(n);
    }
    return out;
}

Result<DocumentKind> classify_zip(std::string_view head, const std::vector<ZipEntry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const ZipEntry& e : entries) names.push_back(ascii_lower(e.name));
    auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };

    bool epub = false;
    if (head.size() >= 28) {
        auto u16 = [&](size_t i) {
            return size_t{static_cast<unsigned char>(head[i])} | size_t{static_cast<unsigned char>(head[i + 1])} << 8;
        };
        size_t data = 30 + u16(26) + (head.size() >= 30 ? u16(28) : 0);
        epub = data + 20 <= head.size() && head.substr(data, 20) == "application/epub+zip" && head.size() >= 38 &&
               head.substr(30, 8) == "mimetype";
    }
    if (epub || has("meta-inf/container.xml")) {
        if (has("meta-inf/rights.xml")) return refuse(kProtected);
        return kind(DocumentKind::epub);
    }
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return ends_with(n, ".fdseq"); }))
        return kind(DocumentKind::xps);
    std::vector<std::string> book = book_entries(names);
    if (book.empty()) return refuse(kZipNotBook);
    if (book.size() == 1 && ends_with(book[0], ".fb2")) return kind(DocumentKind::fb2);
    bool pictures = false, others = false;
    for (const std::string& n : book) {
        if (is_picture(n))
            pictures = true;
        else if (n != "comicinfo.xml")
            others = true;
    }
    if (pictures && !others) return kind(DocumentKind::cbz);
    return refuse(kZipNotBook);
}

Result<DocumentKind> sniff_kind_of(ByteSource& src, const std::string& name) {
    auto head_read = src.read(0, kHead);
    if (!head_read) return refuse(kCannotRead);
    std::string_view head = *head_read;
    if (head.empty()) return refuse(kEmpty);
    if (is_markdown_name(name) && is_markdown_text(head)) return kind(DocumentKind::markdown);
    if (has_pdf_marker(head)) return kind(DocumentKind::pdf);
    if (auto mobi = sniff_mobi(src, head)) return *mobi;
    if (starts_with(head, "PK\x03\x04")) {
        auto entries = read_zip_container(src);
        if (!entries) return refuse(entries.error());
        return classify_zip(head, *entries);
    }
    if (is_fiction_book(head)) return kind(DocumentKind::fb2);
    return refuse(kNotReadable);
}

Result<DocumentKind> sniff_document_kind(const FileRef& ref) {
    FileSource src(ref);
    return sniff_kind_of(src, suggested_file_name(ref));
}

std::optional<std::string> sniff_pdf_header(std::string_view bytes) {
    if (has_pdf_marker(bytes)) return std::nullopt;
    return std::string(bytes.empty() ? kEmpty : "it is not a PDF");
}

std::optional<std::string> check_pdf_file(const FileRef& ref) {
    std::string buf;
    if (ref.is_content_address()) {
        auto r = read_content_range(ref.text, 0, kHead);
        if (!r) return std::string(kCannotRead);
        buf = std::move(*r);
    } else {
        int fd = open_for_reading(ref.text);
        if (fd < 0) return "it cannot be read (" + io_reason(errno) + ")";
        buf.resize(kHead);
        size_t got = 0;
        while (got < kHead) {
            ssize_t n = ::read(fd, buf.data() + got, kHead - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return "it cannot be read (" + io_reason(err) + ")";
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        buf.resize(got);
    }
    return sniff_pdf_header(buf);
}

}  // namespace tomel
