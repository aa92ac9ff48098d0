#include "save/save.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <future>
#include <memory>
#include <thread>

#include "files/bases.h"
#include "open/documents.h"
#include "files/files.h"
#include "files/fileref.h"
#include "files/io_error.h"
#include "base/lock.h"
#include "save/recovery.h"
#include "save/save_content.h"
#include "files/writer.h"
#include "zirn/watcher.h"

namespace tomel {

namespace {

Result<SaveResult> failed(std::string message) { return Result<SaveResult>::fail(std::move(message)); }

constexpr const char* kCannotReadToAdd = "Tomel could not read the document to add the changes to it (";

// A document behind a content address as opened, from where it now is,
// followed by the page's update. The bytes read are only its first `opened`
// bytes as they are now: the prefix check still decides.
std::optional<std::string> opened_then_update(const FileRef& ref, uint64_t opened, std::string_view update,
                                              ContentProvider& provider, std::string& out) {
    auto current = read_content_whole(ref.text, provider);
    if (!current) return kCannotReadToAdd + current.error() + ").";
    out = std::move(*current);
    if (out.size() < opened) return std::string(kSaveUnsafe);
    out.resize(opened);
    out.append(update);
    return std::nullopt;
}

// The file a save replaces keeps its blocks until its last name and
// descriptor are gone, and giving back a large file's blocks takes the
// filesystem tens of milliseconds. Held open across the rename, it is let go
// after the answer, on a thread of its own.
class ReplacedFile {
public:
    explicit ReplacedFile(const std::string& path) : fd_(open_for_reading(path)) {}
    explicit ReplacedFile(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;
    ~ReplacedFile() {
        if (fd_ < 0) return;
        try {
            std::thread([fd = fd_] { ::close(fd); }).detach();
        } catch (...) {
            ::close(fd_);
        }
    }

private:
    int fd_;
};

// SHA-256 of the first `prefix` bytes of what was written and of the whole,
// in one pass.
struct Digests {
    zirn::Sha256 prefix{};
    zirn::Sha256 whole{};
};
Digests prefix_and_whole(std::string_view written, size_t prefix, std::string_view last) {
    using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free), at_prefix(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Digests out;
    unsigned int size = 0;
    bool ok = ctx && at_prefix && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), written.data(), prefix) == 1 &&
              EVP_MD_CTX_copy_ex(at_prefix.get(), ctx.get()) == 1 &&
              EVP_DigestFinal_ex(at_prefix.get(), out.prefix.data(), &size) == 1 &&
              EVP_DigestUpdate(ctx.get(), written.data() + prefix, written.size() - prefix) == 1 &&
              EVP_DigestUpdate(ctx.get(), last.data(), last.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), out.whole.data(), &size) == 1;
    if (!ok) throw std::bad_alloc();
    return out;
}

// The page's update after the document as it was opened, in place: the
// opened bytes are copied from the file by the system, and what reached the
// new file is what is checked (it must begin with the opened bytes) and
// what the metadata update is made from.
Result<SaveResult> save_update_in_place(Watcher& watcher, const DocumentId& id, const FileRef& ref,
                                        DocumentBase& base, std::string_view update, const SaveIdentity& who) {
    // Held open, the file also keeps its blocks until after the answer.
    ReplacedFile source(open_for_reading(ref.text));
    if (source.fd() < 0)
        return failed(kCannotReadToAdd + io_reason(errno) + ").");
    const uint64_t opened = base.opened.length;
    zirn::Sha256 whole{};
    zirn::WriteOutcome written = zirn::write_watched_file(watcher, id, ref.text, [&](const std::string& path) {
        auto metadata = [&](std::string_view body) { return document_metadata_update(body, who).value_or(std::string()); };
        auto check = [&](std::string_view body, std::string_view last) -> std::optional<std::string> {
            if (body.size() < opened) return std::string(kSaveUnsafe);
            Digests d = prefix_and_whole(body, static_cast<size_t>(opened), last);
            if (d.prefix != base.opened.sha256) return std::string(kSaveUnsafe);
            whole = d.whole;
            return std::nullopt;
        };
        Result<WrittenFile> r =
            write_file_after_lead(path, source.fd(), opened, update, FileAccess::Document, metadata, check);
        if (!r) return zirn::WriteOutcome{std::nullopt, r.error()};
        return zirn::WriteOutcome{zirn::WrittenFile{r->size, r->modified_ms, whole}, {}};
    });
    if (!written) return failed(written.error);
    FileStamp stamp{written.file->size, written.file->modified};
    renew_disk_base(base, Fingerprint{*written.file->sha256, written.file->size}, stamp);
    return Result<SaveResult>::ok({stamp.length, stamp.modified_ms});
}

}  // namespace

// The digest is taken while the bytes are written, so what this process
// wrote is known without reading the file back.
namespace {

template <class Write>
zirn::WriteOutcome digesting_while(std::span<const std::string_view> pieces, const Write& write) {
    auto digest = std::async(std::launch::async, [pieces] { return zirn::hash_pieces(pieces); });
    Result<WrittenFile> written = write();
    zirn::Sha256 sha = digest.get();
    if (!written) return {std::nullopt, written.error()};
    return {zirn::WrittenFile{written->size, written->modified_ms, sha}, {}};
}

}  // namespace

zirn::WriteOutcome write_document(const std::string& path, std::span<const std::string_view> pieces,
                                  const WriteConfirm& confirm) {
    return digesting_while(pieces, [&] { return write_file_atomically(path, pieces, FileAccess::Document, confirm); });
}

zirn::WriteOutcome write_document(const std::string& path, std::span<const std::string_view> pieces,
                                  const WriterCalls& calls, const WrittenCheck& check) {
    return digesting_while(pieces,
                           [&] { return write_file_atomically(path, pieces, FileAccess::Document, calls, check); });
}

zirn::WriteOutcome write_document(const std::string& path, std::string_view bytes) {
    return write_document(path, std::span<const std::string_view>(&bytes, 1));
}

std::string DocumentBytes::joined() const {
    std::string out;
    out.reserve(size());
    out.append(body);
    out.append(update);
    return out;
}

DocumentBytes with_metadata(std::string_view body, const SaveIdentity& who) {
    return DocumentBytes(body, document_metadata_update(body, who).value_or(std::string()));
}

std::string serialize_save_result(const SaveResult& r) {
    return "{\"size\":" + std::to_string(r.size) + ",\"modified\":" + std::to_string(r.modified) + "}";
}

Result<SaveResult> save_pdf_body(Files& files, Bases& bases, Watcher& watcher, const DocumentId& id,
                                 std::string_view page_body, const SaveIdentity& who, ContentProvider& provider,
                                 std::optional<uint64_t> update_after) {
    // A whole document gets its metadata before any lock is taken; an update
    // once the opened bytes it follows are read under them.
    std::optional<std::string> metadata;
    if (!update_after) metadata = document_metadata_update(page_body, who).value_or(std::string());

    auto ref = lookup_open_file(files, id);
    if (!ref) return failed(ref.error());
    // Another process's save of this folder finishes before this one checks the disk.
    Result<FolderLock> folder = ref->is_content_address() ? Result<FolderLock>::ok(FolderLock())
                                                          : lock_folder_of(ref->text);
    if (!folder) return failed(folder.error());
    if (folder->holds()) remove_stale_temporaries(ref->text);
    auto guard = bases.mu.lock();
    if (!guard) return failed(kPoisonedLock);
    auto found = bases.map.find(id);
    if (found == bases.map.end()) return failed(kNotOpenedHere);
    DocumentBase& base = found->second;

    // A description that fails (file gone, unreadable, no longer a PDF) is
    // left to the checks and the write below.
    if (auto described = describe_file(id, *ref); described && described->read_only)
        return failed("readonly:" + *described->read_only);

    // The file's own changes are refused before anything is read from it.
    if (!ref->is_content_address()) {
        if (watch_status(watcher, id) == zirn::FileChangeKind::changed) return failed(kSaveChanged);
        if (changed_on_disk(ref->text, base) == DiskChange::Changed) return failed(kSaveChanged);
    }
    if (update_after && !ref->is_content_address()) {
        // An update built on other bytes than those opened can only be refused.
        if (*update_after != base.opened.length) return failed(kSaveUnsafe);
        return save_update_in_place(watcher, id, *ref, base, page_body, who);
    }
    std::string joined_body;
    std::string_view body = page_body;
    if (update_after) {
        // An update built on other bytes than those opened can only be refused.
        if (*update_after != base.opened.length) return failed(kSaveUnsafe);
        if (auto refused = opened_then_update(*ref, *update_after, page_body, provider, joined_body))
            return failed(*refused);
        body = joined_body;
        metadata = document_metadata_update(body, who).value_or(std::string());
    }
    const DocumentBytes bytes(body, std::move(*metadata));

    if (!ref->is_content_address()) {
        // The update only follows the page's bytes, so they alone must begin
        // with what was opened. That check reads while the file is written and
        // decides before the rename.
        ReplacedFile replaced(ref->text);
        auto intact = std::async(std::launch::async, [&] { return starts_with_opened_bytes(body, base); });
        auto confirm = [&]() -> std::optional<std::string> {
            if (intact.valid() && !intact.get()) return std::string(kSaveUnsafe);
            return std::nullopt;
        };
        zirn::WriteOutcome written = zirn::write_watched_file(watcher, id, ref->text, [&](const std::string& path) {
            return write_document(path, bytes.parts, confirm);
        });
        // A write that failed before its confirmation still waits for the check, which reads `body`.
        if (intact.valid() && !intact.get()) return failed(kSaveUnsafe);
        if (!written) return failed(written.error);
        FileStamp stamp{written.file->size, written.file->modified};
        renew_disk_base(base, Fingerprint{*written.file->sha256, bytes.size()}, stamp);
        return Result<SaveResult>::ok({stamp.length, stamp.modified_ms});
    }
    if (!starts_with_opened_bytes(body, base)) return failed(kSaveUnsafe);
    const std::string whole = bytes.joined();
    if (auto refused =
            save_over_content_address(ref->text, whole, base.disk, *ref, suggested_file_name(*ref), provider))
        return failed(*refused);
    auto after = provider.content_address_after_save(ref->text);
    if (!after) return failed(after.error());
    FileStamp stamp{whole.size(), after->modified_ms};
    renew_disk_base(base, whole, stamp);
    return Result<SaveResult>::ok({stamp.length, stamp.modified_ms});
}

}  // namespace tomel
