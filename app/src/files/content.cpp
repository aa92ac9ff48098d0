/*
 * Reads and writes documents that have an address instead of a path, through the handles a
 * ContentProvider opens. Each function opens a handle of its own and drops it before returning, so
 * calls share nothing but the provider. Failures to open pass on the provider's text, while later
 * failures become sentences built here. A write is followed by a fresh whole read, and only equal
 * bytes count as success.
 */
#include "files/content.h"

#include <algorithm>
#include <vector>

namespace tomel {

namespace {

// Its failure text does not begin with "refused:", so write_content_copy makes no second attempt
// in mode "w" and returns the text at once.
class DesktopProvider : public ContentProvider {
public:
    Result<ContentAfterSave> content_address_after_save(const std::string&) override {
        return Result<ContentAfterSave>::fail(kNoContentAddress);
    }
    Result<std::unique_ptr<ContentHandle>> content_address_open(const std::string&, const std::string&) override {
        return Result<std::unique_ptr<ContentHandle>>::fail(kNoContentAddress);
    }
};

// Limits only the memory set aside before reading, not the bytes read: a length far beyond the
// content costs at most 16 MiB up front, and the string grows past that as bytes arrive.
constexpr uint64_t kReserveCap = 16u << 20;

std::string read_failure(const SystemError& e) {
    return std::string("the document cannot be read (") + io_kind_text(e.kind) + ")";
}

}  // namespace

ContentProvider& content_provider() {
    static DesktopProvider provider;
    return provider;
}

Result<std::string> read_content_range(const std::string& address, uint64_t start, uint64_t length,
                                       ContentProvider& provider) {
    auto opened = provider.content_address_open(address, "r");
    if (!opened) return Result<std::string>::fail(opened.error());
    ContentHandle& h = **opened;
    std::vector<char> chunk(64 * 1024);
    // seek answers an error or none, so this branch runs when seeking failed. With start 150000
    // the skip asks for 65536, 65536 and 18928 bytes.
    if (h.seek(start)) {
        // A content that cannot seek is skipped through by reading.
        uint64_t left = start;
        while (left > 0) {
            size_t got = 0;
            if (auto e = h.read(chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size())), got))
                return Result<std::string>::fail(read_failure(*e));
            // The content ended before start, which is an empty range and not an error.
            if (got == 0) return Result<std::string>::ok({});
            left -= got;
        }
    }
    std::string out;
    out.reserve(static_cast<size_t>(std::min(length, kReserveCap)));
    while (out.size() < length) {
        // Asking for no more than is still missing keeps out from passing length; a short read
        // just leads to another turn.
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - out.size(), chunk.size()));
        size_t got = 0;
        if (auto e = h.read(chunk.data(), want, got)) return Result<std::string>::fail(read_failure(*e));
        if (got == 0) break;
        out.append(chunk.data(), got);
    }
    return Result<std::string>::ok(std::move(out));
}

Result<std::string> read_content_whole(const std::string& address, ContentProvider& provider) {
    auto opened = provider.content_address_open(address, "r");
    if (!opened) return Result<std::string>::fail(opened.error());
    std::string out;
    if (auto e = (*opened)->read_to_end(out)) return Result<std::string>::fail(read_failure(*e));
    return Result<std::string>::ok(std::move(out));
}

std::optional<std::string> write_content_copy(const std::string& address, std::string_view bytes,
                                              ContentProvider& provider) {
    {
        auto opened = provider.content_address_open(address, "rwt");
        // Only a refused mode is tried again; another failure would hide its cause behind a second
        // one.
        if (!opened && opened.error().rfind("refused:", 0) == 0) opened = provider.content_address_open(address, "w");
        if (!opened) return opened.error();
        ContentHandle& h = **opened;
        if (auto e = h.write_all(bytes)) return write_error_message(*e);
        if (auto e = h.flush()) return write_error_message(*e);
        if (auto e = h.sync()) return write_error_message(*e);
    }
    // The block above has ended, so the writing handle is closed before the content is opened
    // again.
    auto back = read_content_whole(address, provider);
    if (!back) return back.error();
    // Length counts too: an old tail left behind by a shorter write fails here.
    if (*back != bytes) return std::string("The document did not read back as written.");
    return std::nullopt;
}

std::string write_error_message(const SystemError& e) {
    if (e.kind == IoKind::PermissionDenied) return "Tomel is not allowed to write there.";
    if (e.kind == IoKind::StorageFull) return "The storage is full.";
    return "The document could not be written (" + e.text + ").";
}

}  // namespace tomel
